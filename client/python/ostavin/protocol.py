"""The protocol's numbers as Python types: IDs, results, states and reasons."""

from __future__ import annotations

import enum
from typing import NewType

from . import _native

# Distinct types for a type checker, plain integers at run time: PeerId(3), ChannelId(0), Tag(7).
PeerId = NewType("PeerId", int)  # the server's number for a client, below 128
ChannelId = NewType("ChannelId", int)  # the server's number for a channel, below 32
Tag = NewType("Tag", int)  # the sender's byte in front of relayed data, 0 to 255

DEFAULT_PORT = 6123  # TCP; the server receives UDP on the same port number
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
    UNKNOWN = -1  # a result that a later library added

    @classmethod
    def _missing_(cls, value: object) -> Result:
        return cls.UNKNOWN

    @property
    def text(self) -> str:
        """A short English text, e.g. "too large"."""
        name: bytes = _native.library().ostavin_result_name(self.value)
        return name.decode()


class State(enum.Enum):
    IDLE = 0  # no connection
    CONNECTING = 1  # TCP connection being opened
    HANDSHAKING = 2  # handshake sent, waiting for the server's answer
    CONNECTED = 3  # admitted: peer_id is valid
    FINISHING = 4  # finish() called: queued bytes drain, then the connection closes
    RECONNECTING = 5  # Settings.reconnect: a lost connection is being made again
    UNKNOWN = -1  # a state that a later library added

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
    UNKNOWN = -1  # a reason that a later library added

    @classmethod
    def _missing_(cls, value: object) -> DisconnectReason:
        return cls.UNKNOWN

    @property
    def text(self) -> str:
        """A short English text, e.g. "handshake timed out"."""
        name: bytes = _native.library().ostavin_disconnect_reason_name(self.value)
        return name.decode()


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
    UNKNOWN = -1  # a reason that a later server added

    @classmethod
    def _missing_(cls, value: object) -> ServerReason:
        return cls.UNKNOWN

    @property
    def text(self) -> str:
        """A short English text, e.g. "slow receiver"."""
        name: bytes = _native.library().ostavin_server_reason_name(self.value)
        return name.decode()
