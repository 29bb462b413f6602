"""Revision 4 against a stand-in server that plays the bytes: the acknowledged opening, sessions
taken back (with what each side had not acknowledged sent again), lost and taken over, the
server's reasons, Goodbye with a graceful close, and the fall-backs to older servers."""

from __future__ import annotations

import select
import socket
import struct
import threading
from typing import Iterator, Optional, Tuple

import pytest

import ostavin
from ostavin import ChannelId, DisconnectReason, PeerId, Result, ServerReason
from support import Peer

KEY = bytes(range(0xA0, 0xB0))
NO_KEY = bytes(16)
HANDSHAKE = b"\x00\x00\x0b\x00revision 4"
GOODBYE = b"\x00\x01\x05"


def frame(kind: int, payload: bytes) -> bytes:
    if len(payload) <= 253:
        return bytes([kind, len(payload)]) + payload
    return bytes([kind, 254]) + struct.pack("<H", len(payload)) + payload


def answer(status: int, peer: int, taken: Optional[int] = 0) -> bytes:
    """The Connect answer of revision 4: status 1 a new session, 2 taken back; `taken` None is the
    layout of servers without the acknowledged stream."""
    position = b"" if taken is None else struct.pack("<Q", taken)
    return frame(0x00, bytes([0, status]) + struct.pack("<H", peer) + KEY + position + b"b4")


def closing(reason: int, text: bytes) -> bytes:
    return frame(0xC0, bytes([reason]) + text)


def heartbeat(taken: int) -> bytes:
    return frame(0xB0, struct.pack("<Q", taken))


def keep_alive(received: int) -> bytes:
    return frame(0x90, struct.pack("<Q", received))


def created(name: bytes, channel: int) -> bytes:
    return frame(0x00, bytes([2, 1, 1, len(name)]) + name + struct.pack("<H", channel))


def name_set(name: bytes) -> bytes:
    return frame(0x00, bytes([1, 1, len(name)]) + name)


def channel_state(name: bytes, channel: int, *members: Tuple[int, bool, bytes]) -> bytes:
    entries = b"".join(struct.pack("<HBB", peer, master, len(n)) + n for peer, master, n in members)
    return frame(0x00, bytes([2, 3, len(name)]) + name + struct.pack("<H", channel) + entries)


def channel_message(channel: int, data: bytes) -> bytes:
    """As this client sends it, tag 0."""
    return frame(0x20, bytes([0]) + struct.pack("<H", channel) + data)


class Clock:
    """The client's clock, moved by the test."""

    def __init__(self) -> None:
        self.now = 1000.0

    def __call__(self) -> float:
        return self.now


class StandIn:
    """A loopback listener that sends what the test gives it and shows what the client sent."""

    def __init__(self) -> None:
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = int(self.listener.getsockname()[1])
        self.connection: Optional[socket.socket] = None

    def opening(self, peer: Peer, acknowledged: bool = True) -> Tuple[bytes, int]:
        """Takes the client's next connection; the key its opening presents and, acknowledged,
        what it says it has received."""
        self.accept(peer)
        if not acknowledged:
            received = self.receive(33)
            assert received[:17] == HANDSHAKE + b"\x00\x11\x00"
            return received[17:], 0
        received = self.receive(41)
        assert received[:17] == HANDSHAKE + b"\x00\x19\x00"
        return received[17:33], struct.unpack("<Q", received[33:])[0]

    def accept(self, peer: Peer) -> None:
        """Takes the client's next connection."""
        for _ in range(200):  # the client connects inside its polls
            peer.unread.extend(e for e in peer.client.poll() if not isinstance(e, ostavin.Heartbeat))
            ready, _, _ = select.select([self.listener], [], [], 0.01)
            if ready:
                break
        assert ready, "no connection came"
        self.close_connection()
        self.connection, _ = self.listener.accept()
        self.connection.settimeout(2.0)
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # each send at once
        assert peer.quiet(0.03)  # the client sends its opening meanwhile

    def receive(self, size: int) -> bytes:
        assert self.connection is not None
        received = b""
        while len(received) < size:
            more = self.connection.recv(size - len(received))
            assert more, f"the client closed after {received!r}"
            received += more
        return received

    def closed_by_client(self) -> bool:
        """True when the client's next bytes are its close (a FIN, not a reset)."""
        assert self.connection is not None
        return self.connection.recv(1) == b""

    def send(self, data: bytes) -> None:
        assert self.connection is not None
        self.connection.sendall(data)

    def close_connection(self) -> None:
        if self.connection is not None:
            self.connection.close()
            self.connection = None


@pytest.fixture
def stand_in() -> Iterator[StandIn]:
    server = StandIn()
    yield server
    server.close_connection()
    server.listener.close()


@pytest.fixture
def peers(stand_in: StandIn) -> Iterator[list[Peer]]:
    """Clients, each closed at the end of the test once the stand-in has closed its side (a
    client's close waits for the server's)."""
    made: list[Peer] = []
    yield made
    stand_in.close_connection()
    for peer in made:
        peer.client.close()


def admitted(stand_in: StandIn, peers: list[Peer], **settings: object) -> Peer:
    """A client the stand-in admitted as peer 2, named ann, in lobby (channel 4)."""
    peer = Peer(ostavin.Settings(**settings))  # type: ignore[arg-type]
    peers.append(peer)
    assert peer.client.connect("127.0.0.1", stand_in.port) is Result.OK
    assert stand_in.opening(peer) == (NO_KEY, 0)
    stand_in.send(answer(1, 2) + name_set(b"ann") + created(b"lobby", 4))
    assert peer.next() == ostavin.Connected(PeerId(2), "b4")
    assert peer.next() == ostavin.NameSet("ann")
    assert isinstance(peer.next(), ostavin.ChannelJoined)
    return peer


COUNTED_AT_ADMISSION = len(name_set(b"ann") + created(b"lobby", 4))


def test_settings_of_revision_and_reconnection_are_checked() -> None:
    with pytest.raises(ValueError, match="revision"):
        ostavin.Client(ostavin.Settings(revision=5))
    with pytest.raises(ValueError, match="reconnect"):
        ostavin.Client(ostavin.Settings(reconnect=1))  # type: ignore[arg-type]


def test_a_session_taken_back_then_lost_then_taken_over(stand_in: StandIn, peers: list[Peer]) -> None:
    peer = admitted(stand_in, peers, reconnect=True)
    client = peer.client
    assert client.revision == 4
    assert isinstance(client.channels[0], ostavin.Roster) and client.channels[0].master == PeerId(2)

    stand_in.close_connection()
    assert peer.next() == ostavin.Reconnecting(1, ostavin.Disconnected(DisconnectReason.CLOSED_BY_SERVER, 0))
    assert client.state is ostavin.State.RECONNECTING
    assert client.set_name("x") is Result.RECONNECTING
    assert client.channel("lobby") is not None  # kept while reconnecting
    assert stand_in.opening(peer) == (KEY, COUNTED_AT_ADMISSION)
    # bob joined and became master meanwhile (the stand-in kept nothing else for the client).
    stand_in.send(answer(2, 2) + channel_state(b"lobby", 4, (7, True, b"bob"), (2, False, b"ann")))
    assert peer.next() == ostavin.Resumed(PeerId(2), "ann")
    assert peer.next() == ostavin.ChannelState(
        ChannelId(4), "lobby", (ostavin.Member(PeerId(7), "bob", True), ostavin.Member(PeerId(2), "ann", False))
    )
    assert peer.next() == ostavin.MasterChanged(ChannelId(4), PeerId(7), "bob")
    assert client.state is ostavin.State.CONNECTED
    lobby = client.channel(ChannelId(4))
    assert lobby is not None and [m.name for m in lobby.members] == ["bob", "ann"] and lobby.master == PeerId(7)

    stand_in.send(closing(3, b"Slow receiver"))
    reconnecting = peer.next()
    assert isinstance(reconnecting, ostavin.Reconnecting)
    assert (reconnecting.cause.server_reason, reconnecting.cause.server_text) == (
        ServerReason.SLOW_RECEIVER,
        "Slow receiver",
    )
    assert stand_in.opening(peer) == (NO_KEY, 0)  # the session is gone: a new one
    stand_in.send(answer(1, 3))
    assert peer.next() == ostavin.SessionLost(ServerReason.SLOW_RECEIVER)
    assert peer.next() == ostavin.Connected(PeerId(3), "b4")
    assert client.channels == () and client.name == ""

    stand_in.send(closing(6, b"Taken over"))
    end = peer.next()
    assert isinstance(end, ostavin.Disconnected)
    assert (end.reason, end.server_reason, end.server_text) == (
        DisconnectReason.CLOSED_BY_SERVER,
        ServerReason.TAKEN_OVER,
        "Taken over",
    )
    assert end.server_reason.text == "taken over"
    assert client.state is ostavin.State.IDLE


def test_keep_alives_acknowledge_what_arrived_and_heartbeats_what_was_taken(
    stand_in: StandIn, peers: list[Peer]
) -> None:
    clock = Clock()
    peer = admitted(stand_in, peers, clock=clock)
    received = COUNTED_AT_ADMISSION
    clock.now += 2.0  # the keep-alive is due
    peer.client.poll()
    assert stand_in.receive(10) == keep_alive(received)

    # Past 64 KiB since the last acknowledgement one goes out before it is due, so that the
    # server can let go of what it keeps: not after the first of these, after the second.
    bulk = frame(0x20, bytes(5) + bytes(65000))
    stand_in.send(bulk + bulk)
    assert isinstance(peer.next(), ostavin.ChannelMessage)
    assert isinstance(peer.next(), ostavin.ChannelMessage)
    assert stand_in.receive(10) == keep_alive(received + 2 * len(bulk))
    # A heartbeat's acknowledgement lets the client drop what it kept; nothing is sent for it.
    assert peer.client.send_channel_message(ChannelId(4), b"x") is Result.OK
    peer.client.flush()
    assert stand_in.receive(6) == channel_message(4, b"x")
    # Every message counts, keep-alives included: two of 10 bytes, then x.
    stand_in.send(heartbeat(20))
    assert peer.quiet(0.02)
    assert peer.client._retained_bytes == 6  # type: ignore[attr-defined]
    stand_in.send(heartbeat(26) + heartbeat(20))  # and a later, smaller one moves nothing back
    assert peer.quiet(0.02)
    assert peer.client._retained_bytes == 0  # type: ignore[attr-defined]


def test_a_session_taken_back_sends_again_what_the_server_had_not_taken(
    stand_in: StandIn, peers: list[Peer]
) -> None:
    clock = Clock()  # no keep-alive in between but the one the test asks for
    peer = admitted(stand_in, peers, reconnect=True, clock=clock)
    client = peer.client
    sent = [channel_message(4, data) for data in (b"a", b"b", b"c")]
    for data in (b"a", b"b", b"c"):
        assert client.send_channel_message(ChannelId(4), data) is Result.OK
    client.flush()
    assert stand_in.receive(18) == b"".join(sent)
    stand_in.send(heartbeat(6))  # a taken: the client lets it go
    assert peer.quiet(0.02)

    stand_in.close_connection()
    assert isinstance(peer.next(), ostavin.Reconnecting)
    assert stand_in.opening(peer) == (KEY, COUNTED_AT_ADMISSION + 10)  # the heartbeat is counted
    # The server had taken b as well; what it kept for the client comes first (a relayed message),
    # then the channel restated. The replayed heartbeat's older acknowledgement moves nothing back.
    relayed = frame(0x21, bytes([9]) + struct.pack("<HH", 4, 7) + b"hi")
    state = channel_state(b"lobby", 4, (2, True, b"ann"), (7, False, b"bob"))
    stand_in.send(answer(2, 2, taken=12) + relayed + heartbeat(0) + state)
    assert peer.next() == ostavin.Resumed(PeerId(2), "ann")
    assert peer.next() == ostavin.ChannelMessage(
        ChannelId(4), PeerId(7), b"hi", ostavin.Tag(9), ostavin.Transport.TCP, 1
    )
    assert isinstance(peer.next(), ostavin.ChannelState)
    assert client.send_channel_message(ChannelId(4), b"d") is Result.OK
    client.flush()
    # c again, before anything new, then d; and nothing of a or b.
    assert stand_in.receive(12) == sent[2] + channel_message(4, b"d")
    # What was replayed counts as received (the answer itself does not).
    clock.now += 2.0
    client.poll()
    assert stand_in.receive(10) == keep_alive(COUNTED_AT_ADMISSION + 10 + len(relayed + heartbeat(0) + state))


def test_a_resume_says_what_may_be_missing(stand_in: StandIn, peers: list[Peer]) -> None:
    clock = Clock()
    peer = admitted(stand_in, peers, reconnect=True, clock=clock)
    client = peer.client
    # More than the client keeps (256 KiB) and nothing acknowledged: the oldest are dropped.
    data = bytes(1000)
    for _ in range(300):
        assert client.send_channel_message(ChannelId(4), data) is Result.OK
    message = channel_message(4, data)
    assert len(message) == 1007
    for _ in range(100):
        client.flush()
        stand_in.receive(3 * 1007)
    stand_in.close_connection()
    assert isinstance(peer.next(), ostavin.Reconnecting)
    stand_in.opening(peer)
    # The server lost 3 messages (40 bytes) it had for the client, and took nothing.
    stand_in.send(answer(2, 2, taken=0) + frame(0xD0, struct.pack("<IQ", 3, 40)))
    resumed = peer.next()
    assert resumed == ostavin.Resumed(PeerId(2), "ann", missed_messages=3, missed_bytes=40, sends_lost=True)
    assert isinstance(resumed, ostavin.Resumed) and not resumed.complete
    kept = (256 << 10) // 1007  # whole messages within 256 KiB: the newest
    client.flush()
    assert stand_in.receive(kept * 1007) == message * kept
    # Then nothing more but the keep-alive, which does not count the Missed report.
    clock.now += 2.0
    client.poll()
    assert stand_in.receive(10) == keep_alive(COUNTED_AT_ADMISSION)
    stand_in.connection.settimeout(0.05)  # type: ignore[union-attr]
    with pytest.raises(socket.timeout):
        stand_in.connection.recv(1)  # type: ignore[union-attr]


def test_disconnect_says_goodbye_and_reads_on_until_the_server_closes(stand_in: StandIn, peers: list[Peer]) -> None:
    peer = admitted(stand_in, peers, reconnect=True)
    assert peer.client.send_channel_message(ChannelId(4), b"dropped") is Result.OK
    peer.client.disconnect()
    assert peer.next() == ostavin.Disconnected(DisconnectReason.DISCONNECTED, 0)
    assert stand_in.receive(3) == GOODBYE
    assert stand_in.closed_by_client()
    # The server's last bytes are read and dropped: the client's close is no reset.
    stand_in.send(closing(9, b"Goodbye"))
    stand_in.connection.shutdown(socket.SHUT_WR)  # type: ignore[union-attr]
    assert peer.quiet(0.05)
    assert stand_in.closed_by_client()


def test_finish_says_goodbye_behind_what_is_queued(stand_in: StandIn, peers: list[Peer]) -> None:
    peer = admitted(stand_in, peers, reconnect=True)
    assert peer.client.send_channel_message(ChannelId(4), b"last") is Result.OK
    assert peer.client.finish() is Result.OK
    assert stand_in.receive(len(channel_message(4, b"last")) + 3) == channel_message(4, b"last") + GOODBYE
    assert stand_in.closed_by_client()
    stand_in.send(frame(0x20, bytes([0]) + struct.pack("<HH", 4, 7) + b"late") + closing(9, b"Goodbye"))
    assert isinstance(peer.next(), ostavin.ChannelMessage)  # what came before the answer is read
    end = peer.next()
    assert end == ostavin.Disconnected(DisconnectReason.FINISHED, 0)
    stand_in.connection.shutdown(socket.SHUT_WR)  # type: ignore[union-attr]
    assert peer.quiet(0.05)
    assert stand_in.closed_by_client()


def test_closing_the_client_says_goodbye_and_waits_for_the_server_s_close(stand_in: StandIn, peers: list[Peer]) -> None:
    peer = admitted(stand_in, peers)

    def server_side() -> None:
        assert stand_in.receive(3) == GOODBYE
        stand_in.send(closing(9, b"Goodbye"))
        stand_in.connection.shutdown(socket.SHUT_WR)  # type: ignore[union-attr]

    answering = threading.Thread(target=server_side)
    answering.start()
    peer.client.close()
    answering.join(2.0)
    # The client read the server's last bytes before it closed: a FIN, no reset.
    assert stand_in.closed_by_client()


def test_a_server_without_the_acknowledged_stream_gets_the_short_opening(
    stand_in: StandIn, peers: list[Peer]
) -> None:
    clock = Clock()
    peer = Peer(ostavin.Settings(clock=clock))
    peers.append(peer)
    client = peer.client
    client.connect("127.0.0.1", stand_in.port)
    assert client.set_name("ann") is Result.OK  # waits for the answer, and survives the fall-back
    stand_in.opening(peer)
    stand_in.send(closing(5, b"Protocol error"))
    stand_in.close_connection()
    assert stand_in.opening(peer, acknowledged=False) == (NO_KEY, 0)  # no event meanwhile
    stand_in.send(answer(1, 2, taken=None))
    assert peer.next() == ostavin.Connected(PeerId(2), "b4")
    assert stand_in.receive(6) == frame(0x00, b"\x01ann")
    clock.now += 2.0
    client.poll()
    assert stand_in.receive(2) == b"\x90\x00"  # no acknowledgement in that form


def test_the_short_opening_by_setting(stand_in: StandIn, peers: list[Peer]) -> None:
    peer = Peer(ostavin.Settings(_acknowledged=False, reconnect=True))
    peers.append(peer)
    peer.client.connect("127.0.0.1", stand_in.port)
    assert stand_in.opening(peer, acknowledged=False) == (NO_KEY, 0)
    stand_in.send(answer(1, 2, taken=None))
    assert peer.next() == ostavin.Connected(PeerId(2), "b4")
    stand_in.close_connection()
    assert isinstance(peer.next(), ostavin.Reconnecting)
    assert stand_in.opening(peer, acknowledged=False) == (KEY, 0)
    stand_in.send(answer(2, 2, taken=None))
    resumed = peer.next()
    assert resumed == ostavin.Resumed(PeerId(2), "", acknowledged=False)
    assert isinstance(resumed, ostavin.Resumed) and not resumed.complete  # no replay: anything may be missing


def test_a_server_of_revision_3_alone_gets_revision_3(stand_in: StandIn, peers: list[Peer]) -> None:
    peer = Peer()
    peers.append(peer)
    peer.client.connect("127.0.0.1", stand_in.port)
    assert peer.client.set_name("ann") is Result.OK
    stand_in.opening(peer)
    stand_in.close_connection()  # such a server closes a revision-4 opening without a word
    stand_in.accept(peer)
    # The revision-3 handshake, the request right behind it; no event meanwhile.
    assert stand_in.receive(20) == b"\x00\x00\x0b\x00revision 3" + frame(0x00, b"\x01ann")
    stand_in.send(frame(0x00, b"\x00\x01\x05\x00b3"))
    assert peer.next() == ostavin.Connected(PeerId(5), "b3")
    assert peer.client.revision == 3
