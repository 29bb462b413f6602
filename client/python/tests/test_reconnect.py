"""Revision 4 and automatic reconnection through the Python binding, against a stand-in server
that plays the bytes: the session key, a session taken back, one lost, and the server's reason."""

from __future__ import annotations

import select
import socket
import struct
from typing import Iterator

import pytest

import ostavin
from ostavin import ChannelId, DisconnectReason, PeerId, Result, ServerReason
from support import Peer

KEY = bytes(range(0xA0, 0xB0))
NO_KEY = bytes(16)


def frame(kind: int, payload: bytes) -> bytes:
    return bytes([kind, len(payload)]) + payload


def answer(status: int, peer: int) -> bytes:
    """The Connect answer of revision 4: status 1 a new session, 2 taken back."""
    return frame(0x00, bytes([0, status]) + struct.pack("<H", peer) + KEY + b"b4")


def closing(reason: int, text: bytes) -> bytes:
    return frame(0xC0, bytes([reason]) + text)


class StandIn:
    """A loopback listener that sends what the test gives it."""

    def __init__(self) -> None:
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = int(self.listener.getsockname()[1])
        self.connection: socket.socket | None = None

    def opening(self, peer: Peer) -> bytes:
        """Takes the client's next connection and returns the key its opening presents."""
        ready, _, _ = select.select([self.listener], [], [], 2.0)
        assert ready, "no connection came"
        self.close_connection()
        self.connection, _ = self.listener.accept()
        self.connection.settimeout(2.0)
        assert peer.quiet(0.03)  # the client sends its opening meanwhile
        received = b""
        while len(received) < 33:
            received += self.connection.recv(33 - len(received))
        assert received[:17] == b"\x00\x00\x0b\x00revision 4\x00\x11\x00"
        return received[17:]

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


def test_settings_of_revision_and_reconnection_are_checked() -> None:
    with pytest.raises(ValueError, match="revision"):
        ostavin.Client(ostavin.Settings(revision=5))
    with pytest.raises(ValueError, match="reconnect"):
        ostavin.Client(ostavin.Settings(reconnect=1))  # type: ignore[arg-type]


def test_a_session_taken_back_then_lost_then_taken_over(stand_in: StandIn, peers: list[Peer]) -> None:
    peer = Peer(ostavin.Settings(reconnect=True))
    peers.append(peer)
    client = peer.client
    assert client.connect("127.0.0.1", stand_in.port) is Result.OK
    assert stand_in.opening(peer) == NO_KEY
    stand_in.send(answer(1, 2) + frame(0x00, bytes([2, 1, 1, 5]) + b"lobby" + struct.pack("<H", 4)))
    connected = peer.next()
    assert connected == ostavin.Connected(PeerId(2), "b4")
    assert isinstance(connected, ostavin.Connected) and connected.session_key == KEY
    assert client.revision == 4
    assert peer.next() == ostavin.ChannelJoined(ChannelId(4), "lobby", created=True, members=())

    stand_in.close_connection()
    assert peer.next() == ostavin.Reconnecting(1, ostavin.Disconnected(DisconnectReason.CLOSED_BY_SERVER, 0))
    assert client.state is ostavin.State.RECONNECTING
    assert client.set_name("x") is Result.RECONNECTING
    assert stand_in.opening(peer) == KEY
    state = frame(0x00, bytes([2, 3, 5]) + b"lobby" + struct.pack("<HHBB", 4, 2, 1, 3) + b"ann")
    stand_in.send(answer(2, 2) + state)
    assert peer.next() == ostavin.ChannelState(ChannelId(4), "lobby", (ostavin.Member(PeerId(2), "ann", True),))
    assert peer.next() == ostavin.Resumed(PeerId(2), "ann")
    assert client.state is ostavin.State.CONNECTED

    stand_in.send(closing(3, b"Slow receiver"))
    reconnecting = peer.next()
    assert isinstance(reconnecting, ostavin.Reconnecting)
    assert (reconnecting.cause.server_reason, reconnecting.cause.server_text) == (
        ServerReason.SLOW_RECEIVER,
        "Slow receiver",
    )
    assert stand_in.opening(peer) == NO_KEY  # the session is gone: a new one
    stand_in.send(answer(1, 3))
    assert peer.next() == ostavin.SessionLost(ServerReason.SLOW_RECEIVER)
    assert peer.next() == ostavin.Connected(PeerId(3), "b4")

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
