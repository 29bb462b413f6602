"""Error paths of the client: each gives its result or its event; exceptions are kept
for misuse."""

from __future__ import annotations

import errno
from typing import Any, Callable

import pytest

import ostavin
from ostavin import ChannelId, DisconnectReason, PeerId, Result
from support import Peer, Server, closed_port, connect


def test_connect_refused(peers: list[Peer]) -> None:
    client = Peer()
    peers.append(client)
    assert client.client.connect("127.0.0.1", closed_port()) is Result.OK
    assert client.next() == ostavin.Disconnected(DisconnectReason.CONNECTION_REFUSED, errno.ECONNREFUSED)
    assert client.client.state is ostavin.State.IDLE


def test_a_full_server_refuses_the_handshake(full_server: Server, peers: list[Peer]) -> None:
    connect(peers, full_server)
    late = Peer()
    peers.append(late)
    late.client.connect("127.0.0.1", full_server.port)
    assert late.next() == ostavin.ConnectRefused("Server is full")
    assert late.next() == ostavin.Disconnected(DisconnectReason.REFUSED, 0)


def test_handshake_time_out(server: Server, peers: list[Peer]) -> None:
    server.command("pause")  # the kernel still accepts the connection; nothing answers
    client = Peer(ostavin.Settings(handshake_timeout=0.3))
    peers.append(client)
    client.client.connect("127.0.0.1", server.port)
    assert client.next(timeout=5.0) == ostavin.Disconnected(DisconnectReason.HANDSHAKE_TIMED_OUT, 0)
    server.command("resume")


def test_name_taken(server: Server, peers: list[Peer]) -> None:
    connect(peers, server, "ann", "lobby")
    other = connect(peers, server, "ann")
    other.client.join_channel("lobby")
    assert other.next() == ostavin.RequestRefused(ostavin.Request.JOIN_CHANNEL, "lobby", "Name already taken")


def test_message_too_large(server: Server, peers: list[Peer]) -> None:
    ann = connect(peers, server, "ann", "lobby")
    bob = connect(peers, server, "bob", "lobby")
    ann.wait_for(ostavin.MemberUpdate)
    largest = bytes(ostavin.MAX_CHANNEL_MESSAGE)
    client = ann.client
    assert client.send_channel_message(ChannelId(0), largest + b"x") is Result.TOO_LARGE
    assert client.send_peer_message(ChannelId(0), PeerId(1), bytes(ostavin.MAX_PEER_MESSAGE + 1)) is Result.TOO_LARGE
    assert client.queued_bytes == 0
    assert Result.TOO_LARGE.text == "too large"
    assert client.send_channel_message(ChannelId(0), largest) is Result.OK
    for _ in range(300):  # the message may take several sends to leave
        client.flush()
        message = bob.next(timeout=0.01)
        if message is not None:
            break
    assert isinstance(message, ostavin.ChannelMessage) and len(message.data) == ostavin.MAX_CHANNEL_MESSAGE


def test_udp_before_registration(server: Server, peers: list[Peer]) -> None:
    ann = connect(peers, server, "ann", "lobby")
    assert ann.client.send_channel_datagram(ChannelId(0), b"pos") is Result.UDP_NOT_REGISTERED
    assert ann.client.send_peer_datagram(ChannelId(0), PeerId(0), b"pos") is Result.UDP_NOT_REGISTERED
    assert ann.client.register_udp() is Result.OK
    assert ann.client.send_channel_datagram(ChannelId(0), b"pos") is Result.UDP_NOT_REGISTERED  # no reply yet
    ann.wait_for(ostavin.UdpRegistered)
    assert ann.client.send_channel_datagram(ChannelId(0), b"pos") is Result.OK


def test_a_full_queue_and_an_unknown_host_are_results() -> None:
    with ostavin.Client(ostavin.Settings(max_queued_bytes=100)) as client:
        assert client.connect("", 1) is Result.UNKNOWN_HOST
        # Nothing listens, but the opening (41 bytes) and what follows queue up until the
        # connection fails: a name request of 43 bytes fits, a second does not.
        assert client.connect("127.0.0.1", closed_port()) is Result.OK
        assert client.set_name("n" * 40) is Result.OK
        assert client.queued_bytes == 41 + 43
        assert client.set_name("n" * 40) is Result.QUEUE_FULL
        # Nothing is sent to a channel the client is not in (as far as the server has told it).
        assert client.send_channel_message(ChannelId(0), b"x") is Result.NOT_IN_CHANNEL


def closed_client() -> ostavin.Client:
    client = ostavin.Client()
    client.close()
    return client


MISUSE: list[tuple[str, Callable[[], Any], type[Exception]]] = [
    ("poll on a closed client", lambda: closed_client().poll(), ValueError),
    ("connect on a closed client", lambda: closed_client().connect("127.0.0.1", 1), ValueError),
    ("a closed client as context manager", lambda: closed_client().__enter__(), ValueError),
    ("a host that is not a str", lambda: ostavin.Client().connect(b"127.0.0.1", 1), TypeError),  # type: ignore[arg-type]
    ("a port past 65535", lambda: ostavin.Client().connect("127.0.0.1", 70000), ValueError),
    ("a name that is an int", lambda: ostavin.Client().set_name(7), TypeError),  # type: ignore[arg-type]
    ("a channel below 0", lambda: ostavin.Client().leave_channel(ChannelId(-1)), ValueError),
    ("a tag past 255", lambda: ostavin.Client().send_channel_message(ChannelId(0), b"", ostavin.Tag(256)), ValueError),
    ("a target that is a str", lambda: ostavin.Client().send_peer_message(ChannelId(0), "ann", b""), TypeError),  # type: ignore[arg-type]
    ("data that is a list", lambda: ostavin.Client().send_channel_datagram(ChannelId(0), [1, 2]), TypeError),  # type: ignore[arg-type]
    ("a negative time-out", lambda: ostavin.Client(ostavin.Settings(connect_timeout=-1)), ValueError),
    ("a time-out that is a str", lambda: ostavin.Client(ostavin.Settings(connect_timeout="5")), ValueError),  # type: ignore[arg-type]
]


@pytest.mark.parametrize("case, call, error", MISUSE, ids=[case for case, _, _ in MISUSE])
def test_misuse_raises(case: str, call: Callable[[], Any], error: type[Exception]) -> None:
    with pytest.raises(error):
        call()


def test_settings_defaults() -> None:
    assert ostavin.Settings.defaults() == ostavin.Settings(
        keep_alive_interval=2.0,
        connect_timeout=5.0,
        handshake_timeout=5.0,
        server_silence_timeout=10.0,
        udp_retry_interval=0.25,
        udp_attempts=20,
        max_queued_bytes=1 << 20,
        revision=4,
        reconnect=False,
        reconnect_attempts=10,
        reconnect_delay=1.0,
    )
    assert DisconnectReason.HANDSHAKE_TIMED_OUT.text == "handshake timed out"
    assert DisconnectReason(99) is DisconnectReason.UNKNOWN  # a reason a later library may add
