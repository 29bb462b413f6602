"""Channel and peer messages over TCP and UDP through the Python binding."""

from __future__ import annotations

import socket
import time

import ostavin
from ostavin import ChannelId, PeerId, Result, Tag, Transport
from support import Peer, Server, connect


def pair(peers: list[Peer], server: Server) -> tuple[Peer, Peer]:
    ann = connect(peers, server, "ann", "lobby")
    bob = connect(peers, server, "bob", "lobby")
    ann.wait_for(ostavin.MemberUpdate)
    return ann, bob


def test_messages_over_tcp_carry_tag_sender_and_bytes(server: Server, peers: list[Peer]) -> None:
    ann, bob = pair(peers, server)
    assert ann.client.send_channel_message(ChannelId(0), "hello bob", tag=Tag(7)) is Result.OK
    ann.client.flush()
    message = bob.next()
    assert message == ostavin.ChannelMessage(ChannelId(0), PeerId(0), b"hello bob", Tag(7), Transport.TCP, 0)
    assert isinstance(message, ostavin.ChannelMessage) and message.text == "hello bob"

    binary = bytes([0, 1, 0xFF, 0, ord("x")])
    assert bob.client.send_peer_message(ChannelId(0), PeerId(0), bytearray(binary), tag=Tag(3)) is Result.OK
    assert bob.client.send_channel_message(ChannelId(0), b"") is Result.OK
    bob.client.flush()
    assert ann.next() == ostavin.PeerMessage(ChannelId(0), PeerId(1), binary, Tag(3), Transport.TCP, 0)
    assert ann.next() == ostavin.ChannelMessage(ChannelId(0), PeerId(1), b"", Tag(0), Transport.TCP, 0)


def waiting(connection: socket.socket, most: int) -> int:
    """Bytes that wait in the connection, up to `most`, left there."""
    try:
        return len(connection.recv(most, socket.MSG_PEEK | socket.MSG_DONTWAIT))
    except BlockingIOError:
        return 0


def test_one_poll_returns_every_event_in_order(server: Server, peers: list[Peer]) -> None:
    ann, bob = pair(peers, server)
    sent = [f"m{i}".encode() for i in range(300)]  # more than the binding takes per call of the library
    for data in sent:
        assert bob.client.send_channel_message(ChannelId(0), data) is Result.OK
    bob.client.flush()
    # Once every relayed message (a 2-byte header, 5 bytes of tag, channel and sender, the data) is
    # in ann's socket, one poll reads them all.
    relayed = sum(2 + 5 + len(data) for data in sent)
    tcp_descriptor = ann.client.tcp_descriptor
    assert tcp_descriptor is not None
    with socket.fromfd(tcp_descriptor, socket.AF_INET, socket.SOCK_STREAM) as connection:
        deadline = time.monotonic() + 3.0
        while waiting(connection, relayed) < relayed:
            assert time.monotonic() < deadline, "the messages did not arrive"
            time.sleep(0.001)
    received = [e.data for e in ann.client.poll() if isinstance(e, ostavin.ChannelMessage)]
    assert received == sent


def test_datagrams_once_registered(server: Server, peers: list[Peer]) -> None:
    ann, bob = pair(peers, server)
    assert ann.client.send_channel_datagram(ChannelId(0), b"early") is Result.UDP_NOT_REGISTERED
    assert ann.client.udp_descriptor is None
    assert ann.client.register_udp() is Result.OK
    assert bob.client.register_udp() is Result.OK
    registered = ann.next()
    assert isinstance(registered, ostavin.UdpRegistered)
    assert registered.peer_id == PeerId(0) and len(registered.token) == 4
    assert ann.client.udp_registered and ann.client.udp_descriptor is not None
    bob.wait_for(ostavin.UdpRegistered)

    assert ann.client.send_channel_datagram(ChannelId(0), b"at 1,2", tag=Tag(5)) is Result.OK
    assert bob.next() == ostavin.ChannelMessage(ChannelId(0), PeerId(0), b"at 1,2", Tag(5), Transport.UDP, 0)
    assert bob.client.send_peer_datagram(ChannelId(0), PeerId(0), "psst") is Result.OK
    assert ann.next() == ostavin.PeerMessage(ChannelId(0), PeerId(1), b"psst", Tag(0), Transport.UDP, 0)

    largest = bytes(range(256)) * (ostavin.MAX_CHANNEL_DATAGRAM // 256) + b"z" * (ostavin.MAX_CHANNEL_DATAGRAM % 256)
    assert ann.client.send_channel_datagram(ChannelId(0), largest) is Result.OK
    message = bob.next()
    assert isinstance(message, ostavin.ChannelMessage) and message.data == largest
