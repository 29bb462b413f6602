"""The client: one connection to an Ostavin server, driven by poll() from a game or bot loop.

Plain sockets, non-blocking, no thread: poll() sends what is queued, reads what has arrived, runs
the timers and returns the events, and never waits.
"""

from __future__ import annotations

import errno
import os
import select
import socket
import struct
import time
from collections import deque
from dataclasses import dataclass, field, fields
from typing import Callable, Deque, Dict, List, Optional, Set, Tuple, Union

from . import protocol as wire
from .events import (
    ChannelClosed,
    ChannelJoined,
    ChannelLeft,
    ChannelList,
    ChannelMessage,
    ChannelState,
    ChannelSummary,
    ConnectRefused,
    Connected,
    Disconnected,
    Event,
    Heartbeat,
    MasterChanged,
    Member,
    MemberLeft,
    MemberUpdate,
    NameSet,
    PeerMessage,
    Reconnecting,
    RequestRefused,
    Resumed,
    SessionLost,
    UdpRegistered,
    UdpUnavailable,
    UnknownMessage,
    text_of,
)
from .protocol import (
    DEFAULT_PORT,
    ChannelId,
    DisconnectReason,
    PeerId,
    Request,
    Result,
    ServerReason,
    State,
    Tag,
    Transport,
)

Bytes = Union[bytes, bytearray, memoryview]
Name = Union[str, bytes]

# Twice the largest message the server relays (65538 bytes framed): a whole message always fits
# behind what is buffered; a server that announces more is not one of this protocol.
_RECEIVE_CAPACITY = 1 << 17
# Messages decoded per poll at most; the rest wait in the buffer for the next poll.
_MAX_EVENTS_PER_POLL = 1024
# What the client keeps of its own sends until the server has acknowledged them.
_RETENTION = 256 << 10
# An early keep-alive (with its acknowledgement) once this much has arrived since the last one,
# so that the server can let go of what it keeps for the client.
_ACKNOWLEDGE_EVERY = 64 << 10
# After a Goodbye, how long the client reads on (discarding) for the server's close.
_GOODBYE_LINGER = 1.0
# UDP registration: [0x70][peer u16], under revision 4 the key, then a token of 4 bytes.
_TOKEN_SIZE = 4

_IN_PROGRESS = {errno.EINPROGRESS, errno.EWOULDBLOCK, errno.EAGAIN, getattr(errno, "WSAEWOULDBLOCK", -1)}
_REFUSED = {errno.ECONNREFUSED, getattr(errno, "WSAECONNREFUSED", -1)}
# A server that closes with our bytes unread resets the connection: still its close.
_CLOSED = {0, errno.ECONNRESET, errno.EPIPE, getattr(errno, "WSAECONNRESET", -1), getattr(errno, "WSAECONNABORTED", -1)}


@dataclass
class Settings:
    """How a client behaves; None takes the default. Times in seconds; 0 turns a time-out off."""

    keep_alive_interval: Optional[float] = None  # 2 s: the server drops a peer after 6 s without one
    connect_timeout: Optional[float] = None  # 5 s
    handshake_timeout: Optional[float] = None  # 5 s
    server_silence_timeout: Optional[float] = None  # 10 s: the server's heartbeat comes every 3 s
    udp_retry_interval: Optional[float] = None  # 0.25 s between UDP registration attempts
    udp_attempts: Optional[int] = None  # 20
    max_queued_bytes: Optional[int] = None  # 1 MiB may wait for a server that does not read
    revision: Optional[int] = None  # 4: sessions, falling back to 3 against an older server; 3: only 3
    # Connect again by itself after a lost connection and take the session back (Reconnecting,
    # then Resumed, or SessionLost and Connected, or Disconnected after the last attempt).
    reconnect: Optional[bool] = None  # off
    reconnect_attempts: Optional[int] = None  # 10
    reconnect_delay: Optional[float] = None  # 1 s after a failed attempt: about the server's 10 s grace in all
    # The clock every time-out, keep-alive and attempt is measured on, in seconds; None:
    # time.monotonic. Tests pass a clock they move by hand.
    clock: Optional[Callable[[], float]] = None
    # Revision 4 opens with the acknowledged Connect request (a resume that loses nothing). False
    # sends the short form of earlier clients; for tests against such servers, not for games.
    _acknowledged: Optional[bool] = field(default=None, repr=False, compare=False)

    @classmethod
    def defaults(cls) -> Settings:
        """The library's defaults, every field filled (but the clock)."""
        return cls(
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
            _acknowledged=True,
        )

    def _filled(self) -> Settings:
        """These settings checked, with every None replaced by its default."""
        filled = Settings.defaults()
        for item in fields(self):
            value = getattr(self, item.name)
            if value is None:
                continue
            if item.name in ("reconnect", "_acknowledged"):
                if not isinstance(value, bool):
                    raise ValueError(f"Settings.{item.name.lstrip('_')} must be True or False, not {value!r}")
            elif item.name == "clock":
                if not callable(value):
                    raise ValueError(f"Settings.clock must be callable, not {value!r}")
            elif item.name == "revision" and value not in (3, 4):
                raise ValueError(f"Settings.revision must be 3 or 4, not {value!r}")
            elif not isinstance(value, (int, float)) or isinstance(value, bool) or value < 0:
                raise ValueError(f"Settings.{item.name} must be a number of at least 0, not {value!r}")
            setattr(filled, item.name, value)
        return filled


@dataclass(frozen=True)
class Roster:
    """A channel the client is in, as it has followed it from the server's messages."""

    channel_id: ChannelId
    channel_name: str
    # Every member in the order they joined, this client included: the first is the
    # longest-standing one, who becomes master when the master leaves. Member.master marks the master.
    members: Tuple[Member, ...]
    master: Optional[PeerId]  # None only when the server told of none

    def member(self, who: Union[PeerId, str]) -> Optional[Member]:
        """The member with that peer ID (an int) or that name (a str), or None."""
        for member in self.members:
            if (member.name if isinstance(who, str) else member.peer_id) == who:
                return member
        return None


class _Channel:
    """The client's own, changing record of a channel it is in."""

    def __init__(self, channel_id: int, name: str) -> None:
        self.id = channel_id
        self.name = name
        self.members: List[list] = []  # [peer, name] in join order
        self.master: Optional[int] = None

    def index(self, peer: int) -> int:
        for position, member in enumerate(self.members):
            if member[0] == peer:
                return position
        return -1

    def name_of(self, peer: int) -> str:
        position = self.index(peer)
        return str(self.members[position][1]) if position >= 0 else ""

    def snapshot(self) -> Roster:
        members = tuple(Member(PeerId(peer), name, peer == self.master) for peer, name in self.members)
        return Roster(ChannelId(self.id), self.name, members, None if self.master is None else PeerId(self.master))


class _Lingering:
    """A connection the game is done with: its last bytes (the Goodbye) go out, the sending side is
    shut, and what still arrives is read and dropped until the server's close or a short bound, so
    that no unread byte turns the close into a reset."""

    def __init__(self, connection: socket.socket, unsent: bytes, deadline: float) -> None:
        self.connection = connection
        self.unsent = unsent
        self.deadline = deadline
        self.shut = False

    def run(self, now: float) -> bool:
        """False once it is done with (and closed)."""
        try:
            while self.unsent:
                sent = self.connection.send(self.unsent)
                self.unsent = self.unsent[sent:]
            if not self.shut:
                self.connection.shutdown(socket.SHUT_WR)
                self.shut = True
            while True:
                if not self.connection.recv(1 << 16):
                    break  # the server's close
        except (BlockingIOError, InterruptedError):
            if now < self.deadline:
                return True
        except OSError:
            pass
        self.connection.close()
        return False


def _encode(value: Name, what: str) -> bytes:
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")


def _data(value: Union[Bytes, str]) -> bytes:
    if isinstance(value, str):
        return value.encode("utf-8")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"data must be bytes or str, not {type(value).__name__}")


def _number(value: int, bits: int, what: str) -> int:
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not 0 <= value < 1 << bits:
        raise ValueError(f"{what} must be from 0 to {(1 << bits) - 1}, not {value}")
    return value


def _ended(reason: DisconnectReason, system_error: int = 0) -> Disconnected:
    return Disconnected(reason, system_error)


def _writable(connection: socket.socket) -> bool:
    """Whether a connection being opened has finished (or failed), without waiting."""
    if hasattr(select, "poll"):
        watch = select.poll()
        watch.register(connection, select.POLLOUT)
        return bool(watch.poll(0))
    _, writable, failed = select.select([], [connection], [connection], 0)
    return bool(writable or failed)


# What a reason the server gave means for the session behind the connection.
_RESUME, _START_AGAIN, _STOP = range(3)


def _after_close(reason: ServerReason) -> int:
    if reason in (ServerReason.TAKEN_OVER, ServerReason.MESSAGE_TOO_LARGE, ServerReason.PROTOCOL_ERROR, ServerReason.GOODBYE):
        return _STOP  # another connection holds the key, or this client would repeat its fault
    if reason in (ServerReason.SLOW_RECEIVER, ServerReason.SHUTTING_DOWN, ServerReason.NO_SUCH_SESSION):
        return _START_AGAIN  # the session is gone
    return _RESUME  # none given, timed out (graced), or a reason a later server added


def _link_lost(reason: DisconnectReason) -> bool:
    """Ends the game did not ask for, which reconnection may repair."""
    return reason in (DisconnectReason.CLOSED_BY_SERVER, DisconnectReason.SERVER_SILENT, DisconnectReason.SOCKET_ERROR)


class Client:
    """A client of an Ostavin server for a game or bot loop: call poll() once per frame.

    Nothing blocks (apart from resolving a host name that is not a numeric address) and no thread
    is started. Keep-alives go out only inside poll(), flush() and keep_alive(): the server drops a
    client that sends none for 6 seconds. Sends over TCP are queued and leave at the next poll()
    or flush(); datagrams leave at once.

    Revision 4 (sessions) unless Settings.revision says 3; a server that speaks only revision 3
    closes the revision-4 opening unanswered, and the client then connects again with revision 3
    at once, without an event, and keeps to it for that server. The opening asks for the
    acknowledged stream (each side keeps what the other has not acknowledged, so a session taken
    back loses nothing); a revision-4 server without it refuses that opening as a protocol error,
    and the client then opens as earlier clients did, again once per server.

    With Settings.reconnect a lost connection is made again by itself (see Reconnecting, Resumed
    and SessionLost). disconnect(), finish() and close() tell a revision-4 server Goodbye, so the
    session ends at once rather than waiting to be taken back.

    Results are values (Result.TOO_LARGE, a Disconnected event...); exceptions mean misuse: a
    closed client, an argument of the wrong type or out of range. A client is used by one thread
    at a time. Use it as a context manager, or call close().
    """

    def __init__(self, settings: Optional[Settings] = None) -> None:
        self._settings = (settings or Settings())._filled()
        self._clock: Callable[[], float] = self._settings.clock or time.monotonic
        self._closed = False
        self._state = State.IDLE
        self._finishing = False
        self._sending_shut = False
        self._server_closed = False
        self._socket_error = 0
        self._peer_id = 0
        self._revision = int(self._settings.revision or 4)
        self._received_any = False
        self._refused = False
        self._closing_reason = ServerReason.NONE
        self._closing_text = ""
        self._tcp: Optional[socket.socket] = None
        self._outgoing = bytearray()
        self._partial_left = 0  # bytes left of the first queued message when the socket took part of it
        self._opening_left = 0  # revision 4: opening bytes not yet sent; requests wait behind
        self._holding = False
        self._incoming = bytearray()
        self._incoming_start = 0
        self._events: List[Event] = []
        self._pending_ends: List[Disconnected] = []
        self._keep_alive_due = 0.0
        self._stage_deadline = 0.0
        self._last_received = 0.0
        self._lingering: List[_Lingering] = []

        # The server, resolved once by connect(): attempts made again never wait on a name lookup.
        self._server: Optional[Tuple[str, int]] = None
        self._only_revision_3 = False  # that server closed a revision-4 opening unanswered
        self._only_short_connect = False  # that server refused the acknowledged Connect request

        # The session (revision 4) and automatic reconnection.
        self._key = bytes(wire.SESSION_KEY_SIZE)
        self._has_session = False
        self._reconnecting = False
        self._resuming = False
        self._attempt = 0
        self._reopen_at: Optional[float] = None
        self._reopen_counts = False
        self._last_cause = _ended(DisconnectReason.CLOSED_BY_SERVER)
        self._lost_because = ServerReason.NONE
        self._udp_wanted = False
        self._resumed: Optional[Resumed] = None  # taken back: reported once the answer is read through
        self._restating: Optional[List[int]] = None  # channels no ChannelState of this round named yet

        # The acknowledged stream: positions count framed bytes over all connections of a session.
        self._acknowledged = False  # this connection opened with the acknowledged Connect request
        self._received = 0  # bytes of counted messages read from the server
        self._reported = 0  # `received` as the last keep-alive told it
        self._sent = 0  # bytes of messages queued for the server
        self._taken = 0  # what the server said it took
        self._retained: Deque[Tuple[int, bytes]] = deque()  # (end position, message) not yet taken
        self._retained_bytes = 0
        self._dropped_to = 0  # end of the last message dropped from the retained ones

        self._name = ""
        self._channels: Dict[int, _Channel] = {}  # in the order they were joined
        self._leaving: Set[int] = set()  # channels with a leave request unanswered

        self._udp: Optional[socket.socket] = None
        self._udp_state = "off"  # off, registering, registered
        self._registration = b""
        self._udp_attempts_left = 0
        self._udp_retry_due = 0.0

    def __enter__(self) -> Client:
        self._live()
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __del__(self) -> None:
        if not getattr(self, "_closed", True):
            try:
                self._close(wait=False)  # no waiting in the collector
            except Exception:  # an interpreter that is shutting down may have torn the sockets down
                pass

    def close(self) -> None:
        """Ends the connection without an event and frees the client. Idempotent. A revision-4
        session is told Goodbye, so that it ends at once, and the close waits for the server's
        (about one round trip; one second at most) so that it is no reset."""
        self._close(wait=True)

    def _close(self, wait: bool) -> None:
        if self._closed:
            return
        self._closed = True
        connection = self._tcp
        if connection is not None and self._goodbye_wanted():
            self._tcp = None
            self._lingering.append(_Lingering(connection, self._goodbye_bytes(), 0.0))
        # Measured on the real clock: a test's clock does not move while this waits.
        deadline = time.monotonic() + _GOODBYE_LINGER
        while self._lingering:
            now = time.monotonic()
            for lingering in self._lingering:
                lingering.deadline = deadline if wait else 0.0
            self._lingering = [lingering for lingering in self._lingering if lingering.run(now)]
            if self._lingering:
                sockets = [lingering.connection for lingering in self._lingering]
                select.select(sockets, [], [], max(min(deadline - now, 0.05), 0.0))
        self._close_sockets()
        self._forget_session()
        self._pending_ends.clear()

    @property
    def closed(self) -> bool:
        return self._closed

    def _live(self) -> None:
        if self._closed:
            raise ValueError("the client is closed")

    def _now(self) -> float:
        return self._clock()

    # --- The connection ---

    def connect(self, host: str = "127.0.0.1", port: int = DEFAULT_PORT) -> Result:
        """Starts connecting over IPv4; poll() reports Connected, or Disconnected with the reason
        when it was refused, failed or timed out. An open connection is not replaced
        (ALREADY_CONNECTED)."""
        self._live()
        if not isinstance(host, str):
            raise TypeError(f"host must be str, not {type(host).__name__}")
        _number(port, 16, "port")
        if self._state is not State.IDLE or self._reconnecting:
            return Result.ALREADY_CONNECTED
        try:
            found = socket.getaddrinfo(host, port, socket.AF_INET, socket.SOCK_STREAM) if host else []
        except (OSError, UnicodeError):
            found = []
        if not found:
            return Result.UNKNOWN_HOST
        server = (str(found[0][4][0]), port)
        if server != self._server:  # what a server taught about its revision holds for it alone
            self._only_revision_3 = self._only_short_connect = False
        self._server = server
        self._forget_session()
        self._outgoing.clear()
        if int(self._settings.max_queued_bytes or 0) < len(self._opening()):
            return Result.QUEUE_FULL
        failed = self._open_connection(self._now())
        if failed is not None:
            if failed.reason is DisconnectReason.SOCKET_ERROR:
                return Result.SYSTEM_ERROR  # no socket
            self._pending_ends.append(failed)
        return Result.OK

    def _opening(self) -> bytes:
        """The opening of the next connection. Revision 3: the handshake, the requests go right
        behind it. Revision 4: the handshake and the Connect request with the key to take back
        (zeros for a new session) and, acknowledged, what the client has received of it."""
        if self._settings.revision == 3 or self._only_revision_3:
            return wire.HANDSHAKE_3
        key = self._key if self._resuming else bytes(wire.SESSION_KEY_SIZE)
        if self._settings._acknowledged and not self._only_short_connect:
            received = self._received if self._resuming else 0
            return wire.HANDSHAKE_4 + wire.frame(wire.TYPE_REQUEST, b"\x00" + key + struct.pack("<Q", received))
        return wire.HANDSHAKE_4 + wire.frame(wire.TYPE_REQUEST, b"\x00" + key)

    def _open_connection(self, now: float) -> Optional[Disconnected]:
        """Opens a connection to the server connect() resolved, its opening in front of what waits.
        A failure that comes at once is returned: the callers report it in their own ways."""
        opening = self._opening()
        self._revision = 3 if opening == wire.HANDSHAKE_3 else 4
        self._acknowledged = self._revision == 4 and len(opening) > len(wire.HANDSHAKE_4) + 19
        self._received_any = self._refused = False
        self._closing_reason = ServerReason.NONE
        try:
            connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        except OSError as error:
            return _ended(DisconnectReason.SOCKET_ERROR, error.errno or 0)
        connection.setblocking(False)
        try:  # game messages are small and should leave at once rather than wait to be coalesced
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        self._tcp = connection
        # Revision 4: requests wait for the answer, so that a fall-back sends them again.
        self._holding = self._revision == 4
        self._opening_left = len(opening)
        self._outgoing[0:0] = opening
        self._keep_alive_due = now + float(self._settings.keep_alive_interval or 0)
        self._last_received = now
        assert self._server is not None
        code = connection.connect_ex(self._server)
        if code == 0:
            self._state = State.HANDSHAKING
            self._stage_deadline = now + float(self._settings.handshake_timeout or 0)
        elif code in _IN_PROGRESS:
            self._state = State.CONNECTING
            self._stage_deadline = now + float(self._settings.connect_timeout or 0)
        else:
            self._close_sockets()
            reason = DisconnectReason.CONNECTION_REFUSED if code in _REFUSED else DisconnectReason.CONNECT_FAILED
            return _ended(reason, code)
        return None

    def disconnect(self) -> None:
        """Closes at once, dropping queued bytes (a revision-4 server is told Goodbye); the next
        poll() reports Disconnected(DISCONNECTED). Also stops reconnecting."""
        self._live()
        if self._state is State.IDLE and not self._reconnecting:
            return
        self._leave_gracefully()
        self._close_sockets()
        self._forget_session()
        self._pending_ends.append(_ended(DisconnectReason.DISCONNECTED))

    def finish(self) -> Result:
        """Lets queued bytes go out (then, under revision 4, a Goodbye), closes the sending side;
        poll() reports Disconnected(FINISHED) once the server has closed its side."""
        self._live()
        if self._reconnecting:  # nothing waits to go out: the end is at once
            self._close_sockets()
            self._forget_session()
            self._pending_ends.append(_ended(DisconnectReason.FINISHED))
            return Result.OK
        result = self._sendable()
        if result is not Result.OK:
            return result
        if self._revision == 4:  # behind what is queued; a revision-3 server ignores it after a fall-back
            self._push(wire.frame(wire.TYPE_REQUEST, bytes((wire.CODE_GOODBYE,))), force=True)
        self._finishing = True
        self.flush()  # shuts the sending side at once when nothing is queued
        return Result.OK

    def _goodbye_wanted(self) -> bool:
        """Whether the connection, about to close, should tell Goodbye first: a revision-4 session
        that the server has admitted or is about to (its whole opening has gone out)."""
        if self._tcp is None or self._revision != 4 or self._finishing:
            return False
        return self._state is State.CONNECTED or (self._state is State.HANDSHAKING and self._opening_left == 0)

    def _goodbye_bytes(self) -> bytes:
        """What must still go out before the Goodbye: the rest of a message the socket took in part
        (cutting it would break the stream), then the Goodbye."""
        unsent = b""
        if self._partial_left:
            unsent = bytes(self._outgoing[: self._partial_left])
        return unsent + wire.frame(wire.TYPE_REQUEST, bytes((wire.CODE_GOODBYE,)))

    def _leave_gracefully(self) -> None:
        """disconnect(): a revision-4 session is told Goodbye, and the connection lingers inside
        later polls until the server closes it; otherwise it closes at once."""
        connection = self._tcp
        if connection is None:
            return
        if self._goodbye_wanted():
            self._tcp = None
            self._lingering.append(_Lingering(connection, self._goodbye_bytes(), self._now() + _GOODBYE_LINGER))
            self._run_lingering()

    def _run_lingering(self) -> None:
        if self._lingering:
            now = self._now()
            self._lingering = [lingering for lingering in self._lingering if lingering.run(now)]

    def _close_sockets(self, keep_queue: bool = False) -> None:
        """Ends the connection; what the session holds (ID, name, channels, key) stays for an
        attempt to take back. `keep_queue` keeps the requests for the connection that replaces it."""
        if self._tcp is not None:
            self._tcp.close()
            self._tcp = None
        if self._udp is not None:
            self._udp.close()
            self._udp = None
        self._state = State.IDLE
        self._udp_state = "off"
        self._finishing = self._sending_shut = self._server_closed = False
        self._socket_error = 0
        self._incoming = bytearray()
        self._incoming_start = 0
        if keep_queue:
            del self._outgoing[: self._opening_left]  # what is left of the old opening
        else:
            self._outgoing.clear()
        self._partial_left = 0
        self._holding = False
        self._opening_left = 0
        self._resumed = None  # a connection lost before its Resumed was reported: the next attempt tells
        self._restating = None

    def _forget_session(self) -> None:
        self._peer_id = 0
        self._name = ""
        self._channels.clear()
        self._leaving.clear()
        self._has_session = self._reconnecting = self._resuming = self._udp_wanted = False
        self._resumed = None
        self._restating = None
        self._reopen_at = None
        self._attempt = 0
        self._forget_stream()

    def _forget_stream(self) -> None:
        self._received = self._reported = self._sent = self._taken = 0
        self._retained.clear()
        self._retained_bytes = 0
        self._dropped_to = 0

    def _report(self, cause: Disconnected) -> None:
        self._close_sockets()
        self._forget_session()
        self._events.append(cause)

    def flush(self) -> None:
        """Sends what is queued without waiting; errors are reported by the next poll()."""
        self._live()
        self._run_lingering()
        self._flush()

    def _sendable_bytes(self) -> int:
        """While a revision-4 opening waits for its answer, only the opening goes out."""
        return min(len(self._outgoing), self._opening_left) if self._holding else len(self._outgoing)

    def _flush(self) -> None:
        connection = self._tcp
        if connection is None or self._state is State.CONNECTING:
            return
        while self._sendable_bytes() > 0:
            try:
                # The view is released before the queue is cut (a bytearray with a view cannot shrink).
                with memoryview(self._outgoing) as queued:
                    sent = connection.send(queued[: self._sendable_bytes()])
            except (BlockingIOError, InterruptedError):
                return
            except OSError as error:
                self._socket_error = error.errno or errno.EIO
                return
            if sent <= 0:
                return
            self._advance(sent)
        if self._finishing and not self._sending_shut and not self._outgoing:
            try:
                connection.shutdown(socket.SHUT_WR)
            except OSError as error:
                self._socket_error = error.errno or errno.EIO
            self._sending_shut = True

    def _advance(self, sent: int) -> None:
        """Drops `sent` bytes from the front of the queue, following where its messages start."""
        taken_from_opening = min(self._opening_left, sent)
        self._opening_left -= taken_from_opening
        rest = sent - taken_from_opening
        position = taken_from_opening
        left = self._partial_left
        while rest > 0:
            if left == 0:
                cut = wire.cut(self._outgoing, position)
                left = cut[2] - position if cut is not None else rest
            step = min(left, rest)
            left -= step
            rest -= step
            position += step
        self._partial_left = left
        del self._outgoing[:sent]

    def keep_alive(self) -> None:
        """For loops that cannot poll for a while: sends a keep-alive when one is due; reads nothing."""
        self._live()
        if self._state not in (State.HANDSHAKING, State.CONNECTED):
            return
        now = self._now()
        if not self._finishing and now >= self._keep_alive_due:
            self._queue_keep_alive(now)
        self._flush()

    def _queue_keep_alive(self, now: float) -> None:
        if self._acknowledged and self._state is State.CONNECTED:
            self._push(wire.frame(wire.TYPE_KEEP_ALIVE, struct.pack("<Q", self._received)), force=True)
            self._reported = self._received
        else:
            self._push(wire.frame(wire.TYPE_KEEP_ALIVE), force=True)
        self._keep_alive_due = now + float(self._settings.keep_alive_interval or 0)

    @property
    def state(self) -> State:
        self._live()
        if self._reconnecting:
            return State.RECONNECTING
        if self._finishing and self._state is not State.IDLE:
            return State.FINISHING
        return self._state

    @property
    def peer_id(self) -> PeerId:
        """This client's ID, once Connected."""
        return PeerId(self._peer_id)

    @property
    def revision(self) -> int:
        """The protocol revision of the current connection (or the last, or the next): 3 or 4."""
        return self._revision

    @property
    def name(self) -> str:
        """The name the server last confirmed (NameSet); empty before that."""
        return self._name

    # --- The room model ---

    @property
    def channels(self) -> Tuple[Roster, ...]:
        """The channels the client is in, in the order it joined them, with their members and
        master, kept up to date by poll(). Cleared when the connection ends or a session is lost;
        kept while reconnecting."""
        return tuple(channel.snapshot() for channel in self._channels.values())

    def channel(self, which: Union[ChannelId, str]) -> Optional[Roster]:
        """The channel with that ID (an int) or name (a str), when the client is in it."""
        for channel in self._channels.values():
            if (channel.name if isinstance(which, str) else channel.id) == which:
                return channel.snapshot()
        return None

    # --- Requests and sends ---

    def _sendable(self) -> Result:
        if self._reconnecting:
            return Result.RECONNECTING
        if self._state is State.IDLE:
            return Result.NOT_CONNECTED
        if self._finishing:
            return Result.FINISHING
        return Result.OK

    def _push(self, message: bytes, force: bool = False) -> Result:
        """Queues one framed message (and keeps it until the server has taken it, in the
        acknowledged stream). Past max_queued_bytes it is refused, unless the client itself needs
        it out (keep-alives, the Goodbye)."""
        if not force and len(self._outgoing) + len(message) > int(self._settings.max_queued_bytes or 0):
            return Result.QUEUE_FULL
        self._outgoing += message
        if self._acknowledged:
            self._sent += len(message)
            self._retained.append((self._sent, message))
            self._retained_bytes += len(message)
            while self._retained_bytes > _RETENTION:
                end, oldest = self._retained.popleft()
                self._retained_bytes -= len(oldest)
                self._dropped_to = end
        return Result.OK

    def _queue(self, type_byte: int, payload: bytes) -> Result:
        result = self._sendable()
        if result is not Result.OK:
            return result
        if wire.framed_size(len(payload)) > wire.LARGEST_FRAMED_TO_SERVER:
            return Result.TOO_LARGE
        return self._push(wire.frame(type_byte, payload))

    def _member_of(self, channel: int) -> Result:
        """Sends to a channel the client is not in are refused: the server would drop them."""
        result = self._sendable()
        if result is Result.OK and channel not in self._channels:
            return Result.NOT_IN_CHANNEL
        return result

    def set_name(self, name: Name) -> Result:
        data = _encode(name, "name")
        self._live()
        return self._queue(wire.TYPE_REQUEST, bytes((wire.CODE_SET_NAME,)) + data)

    def join_channel(self, name: Name, *, hidden: bool = False, closed_on_leave: bool = False) -> Result:
        """Joins the channel, or creates it; the flags count only when it is created."""
        data = _encode(name, "channel name")
        self._live()
        flags = (wire.HIDDEN_FLAG if hidden else 0) | (wire.CLOSED_ON_LEAVE_FLAG if closed_on_leave else 0)
        return self._queue(wire.TYPE_REQUEST, bytes((wire.CODE_JOIN_CHANNEL, flags)) + data)

    def leave_channel(self, channel: ChannelId) -> Result:
        """Leaves a channel the client is in; ChannelLeft answers it."""
        _number(channel, 16, "channel")
        self._live()
        result = self._member_of(channel)
        if result is Result.OK:
            result = self._queue(wire.TYPE_REQUEST, bytes((wire.CODE_LEAVE_CHANNEL,)) + struct.pack("<H", channel))
            if result is Result.OK:
                self._leaving.add(channel)
        return result

    def request_channel_list(self) -> Result:
        self._live()
        return self._queue(wire.TYPE_REQUEST, bytes((wire.CODE_CHANNEL_LIST,)))

    def send_channel_message(
        self, channel: ChannelId, data: Union[Bytes, str], tag: Tag = Tag(0), low_bits: int = 0
    ) -> Result:
        """To every other member of the channel, over TCP. A str is sent as UTF-8."""
        payload = _data(data)
        head = bytes((_number(tag, 8, "tag"),)) + struct.pack("<H", _number(channel, 16, "channel"))
        type_byte = wire.TYPE_CHANNEL_MESSAGE | _number(low_bits, 4, "low_bits")
        self._live()
        result = self._member_of(channel)
        return self._queue(type_byte, head + payload) if result is Result.OK else result

    def send_peer_message(
        self, channel: ChannelId, target: PeerId, data: Union[Bytes, str], tag: Tag = Tag(0), low_bits: int = 0
    ) -> Result:
        """To one member of a channel both are in, over TCP."""
        payload = _data(data)
        head = bytes((_number(tag, 8, "tag"),)) + struct.pack(
            "<HH", _number(channel, 16, "channel"), _number(target, 16, "target")
        )
        type_byte = wire.TYPE_PEER_MESSAGE | _number(low_bits, 4, "low_bits")
        self._live()
        result = self._member_of(channel)
        return self._queue(type_byte, head + payload) if result is Result.OK else result

    def send_keep_alive(self) -> Result:
        """Keep-alives go out by themselves; this queues one more."""
        self._live()
        result = self._sendable()
        if result is Result.OK:
            self._queue_keep_alive(self._now())
        return result

    # --- UDP ---

    def register_udp(self) -> Result:
        """Once connected: poll() reports UdpRegistered, or UdpUnavailable after the last attempt."""
        self._live()
        if self._reconnecting:
            return Result.RECONNECTING
        if self._state is not State.CONNECTED:
            return Result.NOT_CONNECTED
        if self._finishing:
            return Result.FINISHING
        if self._udp_state in ("registering", "registered"):
            return Result.OK
        return self._start_udp()

    def _start_udp(self) -> Result:
        assert self._tcp is not None
        try:
            # The server takes datagrams only from the address of the TCP connection: send from it.
            local = self._tcp.getsockname()[0]
            server = self._tcp.getpeername()
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                udp.setblocking(False)
                udp.bind((local, 0))
                udp.connect(server)  # the kernel then delivers only the server's datagrams
            except OSError:
                udp.close()
                raise
        except OSError:
            return Result.SYSTEM_ERROR
        self._udp = udp
        self._udp_state = "registering"
        self._udp_attempts_left = int(self._settings.udp_attempts or 0)
        # [0x70][peer u16], under revision 4 the session key, then a token that tells our reply
        # from anything else on the port.
        key = self._key if self._revision == 4 else b""
        self._registration = bytes((wire.TYPE_UDP_REGISTRATION,)) + struct.pack("<H", self._peer_id) + key + os.urandom(_TOKEN_SIZE)
        self._send_registration()
        return Result.OK

    def _send_registration(self) -> None:
        self._udp_attempts_left -= 1
        self._udp_retry_due = self._now() + float(self._settings.udp_retry_interval or 0)
        try:
            assert self._udp is not None
            self._udp.send(self._registration)
        except OSError:
            pass  # a loss is retried

    @property
    def udp_registered(self) -> bool:
        return self._udp_state == "registered"

    def _send_datagram(self, channel: int, datagram: bytes) -> Result:
        self._live()
        if self._reconnecting:
            return Result.RECONNECTING
        if self._state is State.IDLE:
            return Result.NOT_CONNECTED
        if channel not in self._channels:
            return Result.NOT_IN_CHANNEL
        if self._udp_state != "registered" or self._udp is None:
            return Result.UDP_NOT_REGISTERED
        if len(datagram) > wire.LARGEST_DATAGRAM:
            return Result.TOO_LARGE
        try:
            sent = self._udp.send(datagram)
        except OSError:
            return Result.SYSTEM_ERROR
        return Result.OK if sent == len(datagram) else Result.SYSTEM_ERROR

    def send_channel_datagram(
        self, channel: ChannelId, data: Union[Bytes, str], tag: Tag = Tag(0), low_bits: int = 0
    ) -> Result:
        """To every other registered member of the channel, over UDP, at once."""
        payload = _data(data)
        head = bytes((wire.TYPE_CHANNEL_MESSAGE | _number(low_bits, 4, "low_bits"),)) + struct.pack(
            "<HBH", self._peer_id, _number(tag, 8, "tag"), _number(channel, 16, "channel")
        )
        return self._send_datagram(channel, head + payload)

    def send_peer_datagram(
        self, channel: ChannelId, target: PeerId, data: Union[Bytes, str], tag: Tag = Tag(0), low_bits: int = 0
    ) -> Result:
        payload = _data(data)
        head = bytes((wire.TYPE_PEER_MESSAGE | _number(low_bits, 4, "low_bits"),)) + struct.pack(
            "<HBHH", self._peer_id, _number(tag, 8, "tag"), _number(channel, 16, "channel"), _number(target, 16, "target")
        )
        return self._send_datagram(channel, head + payload)

    # --- For a loop that waits on the client's sockets (select, selectors, asyncio) ---

    @property
    def tcp_descriptor(self) -> Optional[int]:
        return self._tcp.fileno() if self._tcp is not None else None

    @property
    def udp_descriptor(self) -> Optional[int]:
        return self._udp.fileno() if self._udp is not None else None

    @property
    def wants_to_write(self) -> bool:
        return self._state is State.CONNECTING or (self._tcp is not None and self._sendable_bytes() > 0)

    @property
    def time_until_due(self) -> Optional[float]:
        """Seconds until a keep-alive, a time-out, a UDP retry or an attempt is due; None when
        nothing is."""
        settings = self._settings
        due: List[float] = []
        if self._reopen_at is not None:
            due.append(self._reopen_at)
        if self._lingering:
            due.extend(lingering.deadline for lingering in self._lingering)
        if self._state is State.CONNECTING:
            if settings.connect_timeout:
                due.append(self._stage_deadline)
        elif self._state is not State.IDLE:
            if not self._finishing:
                due.append(self._keep_alive_due)
            if self._state is State.HANDSHAKING and settings.handshake_timeout:
                due.append(self._stage_deadline)
            if self._state is State.CONNECTED and settings.server_silence_timeout:
                due.append(self._last_received + float(settings.server_silence_timeout))
            if self._udp_state == "registering":
                due.append(self._udp_retry_due)
        if not due:
            return None
        return max(min(due) - self._now(), 0.0)

    @property
    def queued_bytes(self) -> int:
        return len(self._outgoing)

    # --- Events ---

    def poll(self) -> List[Event]:
        """Sends what is queued, receives, runs the timers and returns what happened since the last
        call. Never blocks."""
        self._live()
        events = self._events = []
        events.extend(self._pending_ends)
        self._pending_ends.clear()
        self._run_lingering()
        now = self._now()
        self._open_due_connection(now)
        if self._state is State.CONNECTING:
            self._finish_connecting(now)
        if self._state in (State.IDLE, State.CONNECTING):
            self._open_due_connection(now)  # an attempt after one that failed at once
            return events

        self._flush()
        self._receive_stream(now)
        capped = self._cut_messages(now)
        if self._state is State.IDLE:
            self._open_due_connection(now)
            return events
        self._receive_datagrams()
        self._run_timers(now)
        self._flush()

        # Messages that arrived before the close or the error are reported first; when the event
        # limit left some in the buffer, the end waits for the next poll.
        if not capped:
            if self._socket_error != 0:
                self._connection_ended(self._closed_cause(self._socket_error), now)
            elif self._server_closed:
                self._connection_ended(
                    _ended(DisconnectReason.FINISHED) if self._finishing else self._closed_cause(0), now
                )
            else:
                self._check_time_outs(now)
        self._open_due_connection(now)
        return events

    def _closed_cause(self, system_error: int) -> Disconnected:
        if system_error not in _CLOSED:
            return _ended(DisconnectReason.SOCKET_ERROR, system_error)
        return self._server_cause(DisconnectReason.REFUSED if self._refused else DisconnectReason.CLOSED_BY_SERVER, system_error)

    def _server_cause(self, reason: DisconnectReason, system_error: int = 0) -> Disconnected:
        if self._closing_reason is ServerReason.NONE:
            return _ended(reason, system_error)
        return Disconnected(reason, system_error, self._closing_reason, self._closing_text)

    def _check_time_outs(self, now: float) -> None:
        settings = self._settings
        if self._state is State.HANDSHAKING and settings.handshake_timeout and now >= self._stage_deadline:
            self._connection_ended(_ended(DisconnectReason.HANDSHAKE_TIMED_OUT), now)
        elif (
            self._state is State.CONNECTED
            and settings.server_silence_timeout
            and now >= self._last_received + float(settings.server_silence_timeout)
        ):
            self._connection_ended(_ended(DisconnectReason.SERVER_SILENT), now)

    def _connection_ended(self, cause: Disconnected, now: float) -> None:
        """Every end of a connection comes here: it is reported, or another connection follows."""
        admitted = self._state is State.CONNECTED
        finishing = self._finishing
        had_udp = self._udp_state in ("registering", "registered")
        unanswered = (
            self._revision == 4 and self._state is State.HANDSHAKING and not self._reconnecting
        )
        # A revision-3 server closes a revision-4 opening without a word (sometimes with a reset).
        # While reconnecting, the server spoke revision 4 a moment ago: such a close is a failed
        # attempt (a server that is stopping, say), not a sign of its revision.
        only_revision_3 = unanswered and not self._received_any and cause.reason is DisconnectReason.CLOSED_BY_SERVER
        # A revision-4 server that predates the acknowledged stream calls that opening a protocol error.
        short_connect = (
            unanswered and self._acknowledged and cause.server_reason is ServerReason.PROTOCOL_ERROR
        )
        if only_revision_3 or short_connect:
            self._close_sockets(keep_queue=True)  # the game's first requests go out on the next connection
            self._finishing = finishing
            if only_revision_3:
                self._only_revision_3 = True
            else:
                self._only_short_connect = True
            self._forget_stream()
            self._reopen_at = now
            self._reopen_counts = False
            return
        if self._reconnecting:
            self._close_sockets()
            self._attempt_failed(cause, now)
            return
        after = _after_close(cause.server_reason)
        if not admitted or finishing or not self._settings.reconnect or not _link_lost(cause.reason) or after == _STOP:
            self._report(cause)
            return
        self._close_sockets()
        self._reconnecting = True
        self._attempt = 0
        self._last_cause = cause
        self._udp_wanted = had_udp
        self._resuming = self._has_session and after == _RESUME
        self._lost_because = cause.server_reason
        self._reopen_at = now
        self._reopen_counts = True

    def _attempt_failed(self, cause: Disconnected, now: float) -> None:
        self._last_cause = cause
        # Refused with the key, for another reason than a full server: the session is gone.
        key_refused = cause.reason is DisconnectReason.REFUSED and cause.server_reason is not ServerReason.SERVER_FULL
        after = _after_close(cause.server_reason)
        if after == _STOP:
            self._report(cause)
            return
        if self._resuming and (key_refused or after == _START_AGAIN):
            self._resuming = False
            self._lost_because = ServerReason.NO_SUCH_SESSION if key_refused else cause.server_reason
            if key_refused:  # the server is there and answering: connect as new at once
                self._reopen_at = now
                self._reopen_counts = False
                return
        if self._attempt >= max(int(self._settings.reconnect_attempts or 0), 1):
            self._report(cause)
            return
        self._reopen_at = now + float(self._settings.reconnect_delay or 0)
        self._reopen_counts = True

    def _open_due_connection(self, now: float) -> None:
        if self._reopen_at is None or now < self._reopen_at or self._tcp is not None:
            return
        self._reopen_at = None
        if self._reopen_counts:
            self._attempt += 1
            self._events.append(Reconnecting(self._attempt, self._last_cause))
        failed = self._open_connection(now)
        if failed is not None:
            self._connection_ended(failed, now)

    def _finish_connecting(self, now: float) -> None:
        assert self._tcp is not None
        if not _writable(self._tcp):
            if self._settings.connect_timeout and now >= self._stage_deadline:
                self._connection_ended(_ended(DisconnectReason.CONNECT_TIMED_OUT, errno.ETIMEDOUT), now)
            return
        error = self._tcp.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if error != 0:
            reason = DisconnectReason.CONNECTION_REFUSED if error in _REFUSED else DisconnectReason.CONNECT_FAILED
            self._connection_ended(_ended(reason, error), now)
            return
        self._state = State.HANDSHAKING
        self._stage_deadline = now + float(self._settings.handshake_timeout or 0)
        self._last_received = now

    def _receive_stream(self, now: float) -> None:
        connection = self._tcp
        while connection is not None and not self._server_closed and self._socket_error == 0:
            room = _RECEIVE_CAPACITY - (len(self._incoming) - self._incoming_start)
            if room <= 0:
                return  # read the rest once the buffered messages are consumed
            try:
                data = connection.recv(room)
            except (BlockingIOError, InterruptedError):
                return
            except OSError as error:
                self._socket_error = error.errno or errno.EIO
                return
            if not data:
                self._server_closed = True
                return
            if self._incoming_start and self._incoming_start == len(self._incoming):
                self._incoming = bytearray()
                self._incoming_start = 0
            self._incoming += data
            self._last_received = now
            self._received_any = True

    def _cut_messages(self, now: float) -> bool:
        """Handles the whole messages in the buffer; True when it stopped at the event limit."""
        while self._state is not State.IDLE:
            if len(self._events) >= _MAX_EVENTS_PER_POLL:
                return True
            found = wire.cut(self._incoming, self._incoming_start)
            if found is not None and found[2] - self._incoming_start > _RECEIVE_CAPACITY:
                self._connection_ended(_ended(DisconnectReason.PROTOCOL_ERROR), now)
                return False
            if found is None or found[2] > len(self._incoming):
                break
            type_byte, start, end = found
            framed = end - self._incoming_start
            payload = bytes(self._incoming[start:end])
            self._incoming_start = end
            self._handle_message(type_byte, payload, framed, now)
        if self._incoming_start > _RECEIVE_CAPACITY // 2:
            del self._incoming[: self._incoming_start]
            self._incoming_start = 0
        if self._resumed is not None and self._state is State.CONNECTED:
            self._report_resumed()
        return False

    def _handle_message(self, type_byte: int, payload: bytes, framed: int, now: float) -> None:
        if self._revision == 4 and type_byte == wire.TYPE_CLOSING and payload:
            # The server's last word: the close it announces ends the connection now.
            self._closing_reason = ServerReason(payload[0])
            self._closing_text = text_of(payload[1:256])
            if self._finishing and self._closing_reason is ServerReason.GOODBYE:
                self._linger_after_goodbye()
                self._report(_ended(DisconnectReason.FINISHED))
                return
            reason = DisconnectReason.REFUSED if self._refused else DisconnectReason.CLOSED_BY_SERVER
            self._connection_ended(self._server_cause(reason), now)
            return
        if self._state is State.HANDSHAKING:
            self._handle_answer(type_byte, payload, now)
            return
        if self._acknowledged and type_byte == wire.TYPE_MISSED:
            if len(payload) >= 12 and self._resumed is not None:
                messages, missed = struct.unpack_from("<IQ", payload)
                resumed = self._resumed
                self._resumed = Resumed(
                    resumed.peer_id, resumed.name, resumed.missed_messages + messages, resumed.missed_bytes + missed,
                    resumed.sends_lost, resumed.acknowledged,
                )
            else:
                self._events.append(UnknownMessage(Transport.TCP, type_byte, payload))
            return
        if self._acknowledged:
            self._received += framed
        if self._resumed is not None:
            self._report_resumed()
        event = self._decode(type_byte, payload)
        if isinstance(event, ChannelState):
            self._restate(event)
            return
        if self._restating is not None:
            self._end_restating()
        if isinstance(event, (Connected, ConnectRefused, Resumed)):
            event = UnknownMessage(Transport.TCP, type_byte, payload)  # a second answer
        self._follow(event)

    def _linger_after_goodbye(self) -> None:
        """The server said Goodbye back: its close follows, read on for it outside the game's view."""
        if self._tcp is not None:
            self._lingering.append(_Lingering(self._tcp, b"", self._now() + _GOODBYE_LINGER))
            self._tcp = None

    def _handle_answer(self, type_byte: int, payload: bytes, now: float) -> None:
        """A server of this protocol answers the handshake before anything else."""
        if type_byte != wire.TYPE_REQUEST or len(payload) < 2 or payload[0] != wire.CODE_CONNECT:
            self._connection_ended(_ended(DisconnectReason.PROTOCOL_ERROR), now)
            return
        status = payload[1]
        if status == wire.STATUS_REFUSED:
            if not self._reconnecting:
                self._events.append(ConnectRefused(text_of(payload[2:])))
            self._refused = True
            # Revision 4 names the reason in the Closing that follows; revision 3 closes at once.
            if self._revision == 3:
                self._connection_ended(_ended(DisconnectReason.REFUSED), now)
            return
        fixed = 4 + (wire.SESSION_KEY_SIZE if self._revision == 4 else 0) + (8 if self._acknowledged else 0)
        if len(payload) < fixed or status not in (wire.STATUS_DONE, wire.STATUS_RESUMED) or (
            status == wire.STATUS_RESUMED and self._revision == 3
        ):
            self._connection_ended(_ended(DisconnectReason.PROTOCOL_ERROR), now)
            return
        peer = struct.unpack_from("<H", payload, 2)[0]
        taken = struct.unpack_from("<Q", payload, 20)[0] if self._acknowledged else 0
        if status == wire.STATUS_RESUMED:
            if not self._reconnecting or not self._resuming:
                self._connection_ended(_ended(DisconnectReason.PROTOCOL_ERROR), now)
                return
            self._admitted(peer)
            sends_lost = self._take_back_stream(taken) if self._acknowledged else False
            self._resumed = Resumed(PeerId(peer), self._name, 0, 0, sends_lost, self._acknowledged)
            if not self._acknowledged:  # no replay: the restated channels come next
                self._restating = list(self._channels) or None
            return
        if self._reconnecting:  # a new session in place of the lost one
            why = ServerReason.NO_SUCH_SESSION if self._resuming else self._lost_because
            udp = self._udp_wanted
            self._forget_session()
            self._events.append(SessionLost(why))
            self._udp_wanted = udp
        self._admitted(peer)
        if self._revision == 4:
            self._key = bytes(payload[4:20])
            self._has_session = True
        if self._acknowledged and taken:
            self._drop_taken(taken)
        self._events.append(Connected(PeerId(peer), text_of(payload[fixed:]), self._key if self._revision == 4 else b""))
        if self._udp_wanted:
            self._udp_wanted = False
            self._start_udp()

    def _admitted(self, peer: int) -> None:
        self._peer_id = peer
        self._state = State.CONNECTED
        self._holding = False
        self._opening_left = 0

    def _take_back_stream(self, taken: int) -> bool:
        """A session taken back: what the server took is dropped, the rest goes out again, in
        order, before anything new. True when some of it had to be dropped unacknowledged."""
        lost = taken < self._dropped_to
        self._drop_taken(taken)
        self._outgoing = bytearray(b"".join(message for _, message in self._retained))
        self._partial_left = 0
        return lost

    def _drop_taken(self, taken: int) -> None:
        """Acknowledgements only move forward: a replayed heartbeat carries an older one."""
        if taken <= self._taken:
            return
        self._taken = taken
        while self._retained and self._retained[0][0] <= taken:
            _, message = self._retained.popleft()
            self._retained_bytes -= len(message)

    def _report_resumed(self) -> None:
        resumed, self._resumed = self._resumed, None
        assert resumed is not None
        self._reconnecting = False
        self._events.append(resumed)
        if self._udp_wanted:
            self._udp_wanted = False
            self._start_udp()

    def _restate(self, state: ChannelState) -> None:
        """A ChannelState replaces what the client knew of that channel. The server restates the
        channels in the order the session joined them, one after another, so the ones before it
        that it skipped are gone, and so are those left when something else follows."""
        if self._restating is None:
            self._restating = list(self._channels)
        if state.channel_id in self._restating:
            position = self._restating.index(state.channel_id)
            for gone in self._restating[:position]:
                self._drop_channel(gone)
            del self._restating[: position + 1]
        channel = self._channels.get(state.channel_id)
        old_master = channel.master if channel is not None else None
        if channel is None:
            channel = self._channels[state.channel_id] = _Channel(state.channel_id, state.channel_name)
        channel.name = state.channel_name
        channel.members = [[member.peer_id, member.name] for member in state.members]
        channel.master = None
        for member in state.members:
            if member.master:
                channel.master = member.peer_id
            if member.peer_id == self._peer_id:
                self._name = member.name  # a rename the lost connection never confirmed shows here
        self._events.append(state)
        if channel.master is not None and old_master is not None and channel.master != old_master:
            self._events.append(MasterChanged(ChannelId(channel.id), PeerId(channel.master), channel.name_of(channel.master)))

    def _end_restating(self) -> None:
        for gone in self._restating or ():
            self._drop_channel(gone)
        self._restating = None

    def _drop_channel(self, channel_id: int) -> None:
        channel = self._channels.pop(channel_id, None)
        if channel is not None:
            self._leaving.discard(channel_id)
            self._events.append(ChannelClosed(ChannelId(channel_id), channel.name))

    def _decode(self, type_byte: int, payload: bytes) -> Event:
        unknown = UnknownMessage(Transport.TCP, type_byte, payload)
        if type_byte == wire.TYPE_REQUEST:
            return self._decode_response(payload) or unknown
        if type_byte == wire.TYPE_NOTIFICATION:
            if len(payload) < 4:
                return unknown
            channel, peer = struct.unpack_from("<HH", payload)
            if len(payload) == 4:
                return MemberLeft(ChannelId(channel), PeerId(peer))
            return MemberUpdate(ChannelId(channel), PeerId(peer), text_of(payload[5:]), payload[4] != 0, True)
        if type_byte == wire.TYPE_HEARTBEAT and len(payload) in (0, 8):
            if len(payload) == 8 and self._acknowledged:
                self._drop_taken(struct.unpack("<Q", payload)[0])
            return Heartbeat()
        category = type_byte & 0xF0
        if len(payload) >= 5 and category in (wire.TYPE_CHANNEL_MESSAGE, wire.TYPE_PEER_MESSAGE):
            return _relayed(Transport.TCP, type_byte, payload)
        return unknown

    def _decode_response(self, payload: bytes) -> Optional[Event]:
        if len(payload) < 2:
            return None
        code, status = payload[0], payload[1]
        if code == wire.CODE_JOIN_CHANNEL and status == wire.STATUS_CHANNEL_STATE and self._revision == 4:
            if len(payload) < 3 or len(payload) < 5 + payload[2]:
                return None
            length = payload[2]
            members = _members(payload[5 + length :])
            if members is None:
                return None
            channel = struct.unpack_from("<H", payload, 3 + length)[0]
            return ChannelState(ChannelId(channel), text_of(payload[3 : 3 + length]), members)
        if status == wire.STATUS_REFUSED and code in (wire.CODE_SET_NAME, wire.CODE_JOIN_CHANNEL):
            if len(payload) < 3 or len(payload) < 3 + payload[2]:
                return None
            length = payload[2]
            return RequestRefused(Request(code), text_of(payload[3 : 3 + length]), text_of(payload[3 + length :]))
        if status != wire.STATUS_DONE:
            return None
        if code == wire.CODE_SET_NAME:
            if len(payload) < 3 or len(payload) != 3 + payload[2]:
                return None
            return NameSet(text_of(payload[3:]))
        if code == wire.CODE_JOIN_CHANNEL:
            if len(payload) < 4 or len(payload) < 6 + payload[3] or payload[2] > 1:
                return None
            length = payload[3]
            created = payload[2] == 1
            members = _members(payload[6 + length :])
            if members is None or (created and members):
                return None
            channel = struct.unpack_from("<H", payload, 4 + length)[0]
            return ChannelJoined(ChannelId(channel), text_of(payload[4 : 4 + length]), created, members)
        if code == wire.CODE_LEAVE_CHANNEL:
            if len(payload) != 4:
                return None
            return ChannelLeft(ChannelId(struct.unpack_from("<H", payload, 2)[0]))
        if code == wire.CODE_CHANNEL_LIST:
            summaries = []
            position = 2
            while position < len(payload):
                if position + 3 > len(payload) or position + 3 + payload[position + 2] > len(payload):
                    return None
                count = struct.unpack_from("<H", payload, position)[0]
                length = payload[position + 2]
                summaries.append(ChannelSummary(text_of(payload[position + 3 : position + 3 + length]), count))
                position += 3 + length
            return ChannelList(tuple(summaries))
        return None

    def _follow(self, event: Event) -> None:
        """Follows the server's own bookkeeping in the room model, then reports the event: members
        in join order, the master byte of join answers and MemberUpdates, and on a master's leave
        the longest-standing member takes over."""
        events = self._events
        if isinstance(event, NameSet):
            self._name = event.name
            for channel in self._channels.values():
                for member in channel.members:
                    if member[0] == self._peer_id:
                        member[1] = event.name
        elif isinstance(event, ChannelJoined):
            channel = _Channel(event.channel_id, event.channel_name)
            self._channels.pop(event.channel_id, None)
            self._channels[event.channel_id] = channel
            if event.created:
                channel.master = self._peer_id
            for member in event.members:
                channel.members.append([member.peer_id, member.name])
                if member.master:
                    channel.master = member.peer_id
            channel.members.append([self._peer_id, self._name])
        elif isinstance(event, ChannelLeft):
            channel = self._channels.pop(event.channel_id, None)
            name = channel.name if channel is not None else ""
            if event.channel_id in self._leaving or channel is None:
                self._leaving.discard(event.channel_id)
                event = ChannelLeft(event.channel_id, name)
            else:  # an answer the client did not ask for: a closed-on-leave channel lost its master
                event = ChannelClosed(event.channel_id, name)
        elif isinstance(event, MemberUpdate):
            channel = self._channels.get(event.channel_id)
            if channel is not None:
                position = channel.index(event.peer_id)
                if position < 0:
                    channel.members.append([event.peer_id, event.name])
                else:
                    channel.members[position][1] = event.name
                    event = MemberUpdate(event.channel_id, event.peer_id, event.name, event.master, False)
                events.append(event)
                if event.master and channel.master != event.peer_id:
                    channel.master = event.peer_id
                    events.append(MasterChanged(event.channel_id, event.peer_id, event.name))
                return
        elif isinstance(event, MemberLeft):
            channel = self._channels.get(event.channel_id)
            if channel is not None:
                position = channel.index(event.peer_id)
                name = channel.name_of(event.peer_id)
                if position >= 0:
                    del channel.members[position]
                events.append(MemberLeft(event.channel_id, event.peer_id, name))
                if channel.master == event.peer_id and channel.members:
                    successor = channel.members[0]
                    channel.master = successor[0]
                    events.append(MasterChanged(event.channel_id, PeerId(channel.master), str(successor[1])))
                return
        events.append(event)

    def _receive_datagrams(self) -> None:
        udp = self._udp
        if udp is None:
            return
        for _ in range(_MAX_EVENTS_PER_POLL):
            try:
                datagram = udp.recv(1 << 16)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                continue  # refusals echo earlier sends
            self._handle_datagram(datagram)

    def _handle_datagram(self, datagram: bytes) -> None:
        if not datagram:
            self._events.append(UnknownMessage(Transport.UDP, 0, datagram))
            return
        type_byte = datagram[0]
        if type_byte == wire.TYPE_REGISTRATION_REPLY and len(datagram) >= 3:
            # The reply echoes the registration with byte 0 changed; anything else is not ours.
            ours = datagram[1:] == self._registration[1:]
            if ours and self._udp_state == "registering":
                self._udp_state = "registered"
                token = self._registration[-_TOKEN_SIZE:]
                self._events.append(UdpRegistered(PeerId(struct.unpack_from("<H", datagram, 1)[0]), token))
            elif not ours:
                self._events.append(UnknownMessage(Transport.UDP, type_byte, datagram))
            return  # late echoes of earlier attempts are dropped
        category = type_byte & 0xF0
        if len(datagram) >= 6 and category in (wire.TYPE_CHANNEL_MESSAGE, wire.TYPE_PEER_MESSAGE):
            self._events.append(_relayed(Transport.UDP, type_byte, datagram[1:]))
            return
        self._events.append(UnknownMessage(Transport.UDP, type_byte, datagram))

    def _run_timers(self, now: float) -> None:
        # A revision-4 opening holds everything behind it until the answer, and the server's
        # clock starts at the admission: the keep-alive that is due goes out after the answer.
        if self._holding:
            return
        if not self._finishing and now >= self._keep_alive_due:
            self._queue_keep_alive(now)
        elif self._acknowledged and not self._finishing and self._received - self._reported >= _ACKNOWLEDGE_EVERY:
            self._queue_keep_alive(now)
        if self._udp_state == "registering" and now >= self._udp_retry_due:
            if self._udp_attempts_left > 0:
                self._send_registration()
            else:
                self._udp_state = "off"
                if self._udp is not None:
                    self._udp.close()
                    self._udp = None
                self._events.append(UdpUnavailable())


def _relayed(transport: Transport, type_byte: int, body: bytes) -> Event:
    """[tag][channel u16][sender u16][data], the same for TCP payloads and UDP after the type byte."""
    channel, sender = struct.unpack_from("<HH", body, 1)
    kind = ChannelMessage if type_byte & 0xF0 == wire.TYPE_CHANNEL_MESSAGE else PeerMessage
    return kind(ChannelId(channel), PeerId(sender), bytes(body[5:]), Tag(body[0]), transport, type_byte & 0x0F)


def _members(entries: bytes) -> Optional[Tuple[Member, ...]]:
    """[peer u16][master u8][K u8][name K] until the end; None when they do not fit."""
    members = []
    position = 0
    while position < len(entries):
        if position + 4 > len(entries) or position + 4 + entries[position + 3] > len(entries):
            return None
        peer = struct.unpack_from("<H", entries, position)[0]
        length = entries[position + 3]
        members.append(Member(PeerId(peer), text_of(entries[position + 4 : position + 4 + length]), entries[position + 2] != 0))
        position += 4 + length
    return tuple(members)
