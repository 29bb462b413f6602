"""The protocol's numbers as Python types: IDs, results, states and reasons, and the framing."""

from __future__ import annotations

import enum
import struct
from typing import NewType, Optional, Tuple

# Distinct types for a type checker, plain integers at run time: PeerId(3), ChannelId(0), Tag(7).
PeerId = NewType("PeerId", int)  # the server's number for a client, below 128
ChannelId = NewType("ChannelId", int)  # the server's number for a channel, below 32
Tag = NewType("Tag", int)  # the sender's byte in front of relayed data, 0 to 255

DEFAULT_PORT = 6123  # TCP; the server receives UDP on the same port number
# The server cuts messages out of a 65536-byte buffer per peer: a longer framed message can never
# complete there, so the client refuses it. Datagrams are bounded by IPv4 (65507 bytes).
LARGEST_FRAMED_TO_SERVER = 65536
LARGEST_DATAGRAM = 65507
# The most data bytes a message or datagram may carry.
MAX_CHANNEL_MESSAGE = 65529
MAX_PEER_MESSAGE = 65527
MAX_CHANNEL_DATAGRAM = 65501
MAX_PEER_DATAGRAM = 65499


class Result(enum.Enum):
    """What a call did. Everything but OK means nothing was queued or sent."""

    OK = 0
    NOT_CONNECTED = 1  # no connection (never connected, or it has ended)
    ALREADY_CONNECTED = 2  # connect() while a connection is open: disconnect() or finish() first
    FINISHING = 3  # finish() was called: no more sends on this connection
    TOO_LARGE = 4  # the server could never receive it whole
    QUEUE_FULL = 5  # max_queued_bytes wait for a server that does not read
    UDP_NOT_REGISTERED = 6  # datagrams need register_udp() and its UdpRegistered first
    UNKNOWN_HOST = 7  # the host name could not be resolved to an IPv4 address
    SYSTEM_ERROR = 8  # the operating system refused (no socket, a datagram not taken...)
    RECONNECTING = 9  # a lost connection is being made again: wait for Resumed or SessionLost
    NOT_IN_CHANNEL = 10  # the client is not in that channel (as far as the server has told it)
    UNKNOWN = -1  # kept for code written against a library that could return later numbers

    @classmethod
    def _missing_(cls, value: object) -> Result:
        return cls.UNKNOWN

    @property
    def text(self) -> str:
        """A short English text, e.g. "too large"."""
        return _RESULT_TEXTS.get(self, "unknown")


_RESULT_TEXTS = {
    Result.OK: "ok",
    Result.NOT_CONNECTED: "not connected",
    Result.ALREADY_CONNECTED: "already connected",
    Result.FINISHING: "finishing",
    Result.TOO_LARGE: "too large",
    Result.QUEUE_FULL: "queue full",
    Result.UDP_NOT_REGISTERED: "UDP not registered",
    Result.UNKNOWN_HOST: "unknown host",
    Result.SYSTEM_ERROR: "system error",
    Result.RECONNECTING: "reconnecting",
    Result.NOT_IN_CHANNEL: "not in channel",
}


class State(enum.Enum):
    IDLE = 0  # no connection
    CONNECTING = 1  # TCP connection being opened
    HANDSHAKING = 2  # handshake sent, waiting for the server's answer
    CONNECTED = 3  # admitted: peer_id is valid
    FINISHING = 4  # finish() called: queued bytes drain, then the connection closes
    RECONNECTING = 5  # Settings.reconnect: a lost connection is being made again
    UNKNOWN = -1

    @classmethod
    def _missing_(cls, value: object) -> State:
        return cls.UNKNOWN


class Transport(enum.Enum):
    TCP = 0
    UDP = 1


class Request(enum.Enum):
    """The request a RequestRefused answers."""

    SET_NAME = 1
    JOIN_CHANNEL = 2


class DisconnectReason(enum.Enum):
    CONNECTION_REFUSED = 0  # nothing accepts connections on that port
    CONNECT_FAILED = 1  # the TCP connection could not be opened (no route...)
    CONNECT_TIMED_OUT = 2  # not established within Settings.connect_timeout
    HANDSHAKE_TIMED_OUT = 3  # no answer to the handshake within Settings.handshake_timeout
    REFUSED = 4  # the server refused the handshake (ConnectRefused says why)
    SERVER_SILENT = 5  # nothing from the server for Settings.server_silence_timeout
    CLOSED_BY_SERVER = 6  # the server closed or reset the connection
    PROTOCOL_ERROR = 7  # the server sent what no server of this protocol sends
    SOCKET_ERROR = 8  # the system reported another error on the connection
    DISCONNECTED = 9  # the client's own disconnect()
    FINISHED = 10  # the client's own finish() completed
    UNKNOWN = -1

    @classmethod
    def _missing_(cls, value: object) -> DisconnectReason:
        return cls.UNKNOWN

    @property
    def text(self) -> str:
        """A short English text, e.g. "handshake timed out"."""
        return _DISCONNECT_TEXTS.get(self, "unknown")


_DISCONNECT_TEXTS = {
    DisconnectReason.CONNECTION_REFUSED: "connection refused",
    DisconnectReason.CONNECT_FAILED: "connection failed",
    DisconnectReason.CONNECT_TIMED_OUT: "connection timed out",
    DisconnectReason.HANDSHAKE_TIMED_OUT: "handshake timed out",
    DisconnectReason.REFUSED: "refused by the server",
    DisconnectReason.SERVER_SILENT: "server silent",
    DisconnectReason.CLOSED_BY_SERVER: "closed by the server",
    DisconnectReason.PROTOCOL_ERROR: "protocol error",
    DisconnectReason.SOCKET_ERROR: "socket error",
    DisconnectReason.DISCONNECTED: "disconnected by the client",
    DisconnectReason.FINISHED: "finished",
}


class ServerReason(enum.Enum):
    """The reason a revision-4 server gives before it closes a connection."""

    NONE = 0  # none given: a revision-3 server, a reset, or the client's own end
    TIMED_OUT = 1  # no keep-alive in time; the session waits to be taken back
    SERVER_FULL = 2  # with a refused connection
    SLOW_RECEIVER = 3  # the client did not read what the server sent it
    MESSAGE_TOO_LARGE = 4  # the client sent what the server cannot receive whole
    PROTOCOL_ERROR = 5  # the client broke the protocol
    TAKEN_OVER = 6  # another connection took the session back with its key
    SHUTTING_DOWN = 7  # the server is stopping
    NO_SUCH_SESSION = 8  # with a refused connection: the key matches no session
    GOODBYE = 9  # the answer to the client's own Goodbye: the session has ended
    UNKNOWN = -1  # a reason that a later server added

    @classmethod
    def _missing_(cls, value: object) -> ServerReason:
        return cls.UNKNOWN

    @property
    def text(self) -> str:
        """A short English text, e.g. "slow receiver"."""
        return _SERVER_REASON_TEXTS.get(self, "unknown")


_SERVER_REASON_TEXTS = {
    ServerReason.NONE: "none",
    ServerReason.TIMED_OUT: "timed out",
    ServerReason.SERVER_FULL: "server full",
    ServerReason.SLOW_RECEIVER: "slow receiver",
    ServerReason.MESSAGE_TOO_LARGE: "message too large",
    ServerReason.PROTOCOL_ERROR: "protocol error",
    ServerReason.TAKEN_OVER: "taken over",
    ServerReason.SHUTTING_DOWN: "shutting down",
    ServerReason.NO_SUCH_SESSION: "no such session",
    ServerReason.GOODBYE: "goodbye",
}


# --- The wire: type bytes, request codes and the framing (all integers little-endian). ---

HANDSHAKE_3 = b"\x00\x00\x0b\x00revision 3"
HANDSHAKE_4 = b"\x00\x00\x0b\x00revision 4"
SESSION_KEY_SIZE = 16

TYPE_REQUEST = 0x00
TYPE_CHANNEL_MESSAGE = 0x20
TYPE_PEER_MESSAGE = 0x30
TYPE_UDP_REGISTRATION = 0x70
TYPE_KEEP_ALIVE = 0x90  # from the client; from the server 0x90 is a member notification
TYPE_NOTIFICATION = 0x90
TYPE_REGISTRATION_REPLY = 0xA0
TYPE_HEARTBEAT = 0xB0
TYPE_CLOSING = 0xC0
TYPE_MISSED = 0xD0

CODE_CONNECT = 0
CODE_SET_NAME = 1
CODE_JOIN_CHANNEL = 2
CODE_LEAVE_CHANNEL = 3
CODE_CHANNEL_LIST = 4
CODE_GOODBYE = 5

STATUS_REFUSED = 0
STATUS_DONE = 1  # also "a new session" in a revision-4 Connect answer
STATUS_RESUMED = 2  # a revision-4 Connect answer: the session was taken back
STATUS_CHANNEL_STATE = 3  # with code 2: a channel restated after a session was taken back

HIDDEN_FLAG = 1
CLOSED_ON_LEAVE_FLAG = 2


def header(type_byte: int, size: int) -> bytes:
    """The shortest header for a payload of `size` bytes."""
    if size <= 253:
        return bytes((type_byte, size))
    if size <= 65534:
        return bytes((type_byte, 254)) + struct.pack("<H", size)
    return bytes((type_byte, 255)) + struct.pack("<I", size)


def frame(type_byte: int, payload: bytes = b"") -> bytes:
    return header(type_byte, len(payload)) + payload


def framed_size(payload_size: int) -> int:
    return len(header(0, payload_size)) + payload_size


def cut(buffer: bytearray, start: int) -> Optional[Tuple[int, int, int]]:
    """The message at `start`: (type byte, payload start, payload end), or None when it is not
    complete yet. The caller checks the end against what it is willing to hold."""
    available = len(buffer) - start
    if available < 2:
        return None
    size = buffer[start + 1]
    head = 2
    if size == 254:
        if available < 4:
            return None
        size = buffer[start + 2] | buffer[start + 3] << 8
        head = 4
    elif size == 255:
        if available < 6:
            return None
        size = struct.unpack_from("<I", buffer, start + 2)[0]
        head = 6
    return buffer[start], start + head, start + head + size
