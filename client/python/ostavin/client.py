"""The client: one connection to an Ostavin server, driven by poll() from a game or bot loop."""

from __future__ import annotations

import ctypes
from dataclasses import dataclass, fields
from typing import Optional, Union

from . import _native
from .events import (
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

_OK = 0
_INVALID_ARGUMENT = 100
_OUT_OF_MEMORY = 101

# Events taken per call of the C library; poll() calls it until it has them all.
_BATCH = 64


@dataclass
class Settings:
    """How a client behaves; None takes the library's default. Times in seconds; 0 turns a
    time-out off."""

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

    @classmethod
    def defaults(cls) -> Settings:
        """The library's defaults, every field filled."""
        native = _default_settings()
        return cls(
            keep_alive_interval=native.keep_alive_interval_ms / 1000,
            connect_timeout=native.connect_timeout_ms / 1000,
            handshake_timeout=native.handshake_timeout_ms / 1000,
            server_silence_timeout=native.server_silence_timeout_ms / 1000,
            udp_retry_interval=native.udp_retry_interval_ms / 1000,
            udp_attempts=native.udp_attempts,
            max_queued_bytes=native.max_queued_bytes,
            revision=native.revision,
            reconnect=bool(native.reconnect),
            reconnect_attempts=native.reconnect_attempts,
            reconnect_delay=native.reconnect_delay_ms / 1000,
        )

    def _native(self) -> _native.Settings:
        native = _default_settings()
        for field in fields(self):
            value = getattr(self, field.name)
            if value is None:
                continue
            if field.name == "reconnect":
                if not isinstance(value, bool):
                    raise ValueError(f"Settings.reconnect must be True or False, not {value!r}")
                native.reconnect = int(value)
                continue
            if field.name == "revision" and value not in (3, 4):
                raise ValueError(f"Settings.revision must be 3 or 4, not {value!r}")
            if not isinstance(value, (int, float)) or isinstance(value, bool) or value < 0:
                raise ValueError(f"Settings.{field.name} must be a number of at least 0, not {value!r}")
            if field.name in ("udp_attempts", "max_queued_bytes", "revision", "reconnect_attempts"):
                setattr(native, field.name, int(value))
            else:
                setattr(native, field.name + "_ms", round(value * 1000))
        return native


def _default_settings() -> _native.Settings:
    native = _native.Settings()
    _native.library().ostavin_settings_default(ctypes.byref(native), ctypes.sizeof(native))
    return native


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


def _result(code: int) -> Result:
    if code == _OUT_OF_MEMORY:
        raise MemoryError("the ostavin library could not allocate")
    if code == _INVALID_ARGUMENT:  # the checks here come first: this is a fault of the binding
        raise RuntimeError("the ostavin library refused an argument of its Python binding")
    return Result(code)


class Client:
    """A client of an Ostavin server for a game or bot loop: call poll() once per frame.

    Nothing blocks (apart from resolving a host name that is not a numeric address) and no thread
    is started. Keep-alives go out only inside poll(), flush() and keep_alive(): the server drops a
    client that sends none for 6 seconds. Sends over TCP are queued and leave at the next poll()
    or flush(); datagrams leave at once.

    Results are values (Result.TOO_LARGE, a Disconnected event...); exceptions mean misuse: a
    closed client, an argument of the wrong type or out of range. A client is used by one thread
    at a time. Use it as a context manager, or call close().
    """

    def __init__(self, settings: Optional[Settings] = None) -> None:
        library = _native.library()
        native = (settings or Settings())._native()
        handle = _native.ClientHandle()
        _result(library.ostavin_client_create(ctypes.byref(native), ctypes.byref(handle)))
        self._library = library
        self._handle: Optional[int] = handle.value
        self._events = (_native.Event * _BATCH)()
        self._count = ctypes.c_size_t()

    def __enter__(self) -> Client:
        self._live()
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None):
            self.close()

    def close(self) -> None:
        """Closes the connection at once, without an event, and frees the client. Idempotent."""
        handle, self._handle = self._handle, None
        if handle:
            self._library.ostavin_client_destroy(handle)

    @property
    def closed(self) -> bool:
        return self._handle is None

    def _live(self) -> int:
        if self._handle is None:
            raise ValueError("the client is closed")
        return self._handle

    # --- The connection ---

    def connect(self, host: str = "127.0.0.1", port: int = DEFAULT_PORT) -> Result:
        """Starts connecting over IPv4; poll() reports Connected, or Disconnected with the reason
        when it was refused, failed or timed out. An open connection is not replaced
        (ALREADY_CONNECTED)."""
        if not isinstance(host, str):
            raise TypeError(f"host must be str, not {type(host).__name__}")
        return _result(self._library.ostavin_connect(self._live(), host.encode(), _number(port, 16, "port")))

    def disconnect(self) -> None:
        """Closes at once, dropping queued bytes; the next poll() reports Disconnected(DISCONNECTED)."""
        self._library.ostavin_disconnect(self._live())

    def finish(self) -> Result:
        """Lets queued bytes go out, then closes; poll() reports Disconnected(FINISHED) at the end."""
        return _result(self._library.ostavin_finish(self._live()))

    def flush(self) -> None:
        """Sends what is queued without waiting."""
        self._library.ostavin_flush(self._live())

    def keep_alive(self) -> None:
        """For loops that cannot poll for a while: sends a keep-alive when one is due; reads nothing."""
        self._library.ostavin_keep_alive(self._live())

    @property
    def state(self) -> State:
        return State(self._library.ostavin_client_state(self._live()))

    @property
    def peer_id(self) -> PeerId:
        """This client's ID, once Connected."""
        return PeerId(self._library.ostavin_client_peer_id(self._live()))

    @property
    def revision(self) -> int:
        """The protocol revision of the current connection (or the last, or the next): 3 or 4."""
        return int(self._library.ostavin_client_revision(self._live()))

    # --- Requests and sends ---

    def set_name(self, name: Name) -> Result:
        data = _encode(name, "name")
        return _result(self._library.ostavin_set_name(self._live(), data, len(data)))

    def join_channel(self, name: Name, *, hidden: bool = False, closed_on_leave: bool = False) -> Result:
        """Joins the channel, or creates it; the flags count only when it is created."""
        data = _encode(name, "channel name")
        flags = (1 if hidden else 0) | (2 if closed_on_leave else 0)
        return _result(self._library.ostavin_join_channel(self._live(), data, len(data), flags))

    def leave_channel(self, channel: ChannelId) -> Result:
        return _result(self._library.ostavin_leave_channel(self._live(), _number(channel, 16, "channel")))

    def request_channel_list(self) -> Result:
        return _result(self._library.ostavin_request_channel_list(self._live()))

    def send_channel_message(self, channel: ChannelId, data: Union[Bytes, str], tag: Tag = Tag(0)) -> Result:
        """To every other member of the channel, over TCP. A str is sent as UTF-8."""
        payload = _data(data)
        return _result(
            self._library.ostavin_send_channel_message(
                self._live(), _number(channel, 16, "channel"), _number(tag, 8, "tag"), payload, len(payload)
            )
        )

    def send_peer_message(
        self, channel: ChannelId, target: PeerId, data: Union[Bytes, str], tag: Tag = Tag(0)
    ) -> Result:
        """To one member of a channel both are in, over TCP."""
        payload = _data(data)
        return _result(
            self._library.ostavin_send_peer_message(
                self._live(),
                _number(channel, 16, "channel"),
                _number(target, 16, "target"),
                _number(tag, 8, "tag"),
                payload,
                len(payload),
            )
        )

    def send_keep_alive(self) -> Result:
        return _result(self._library.ostavin_send_keep_alive(self._live()))

    # --- UDP ---

    def register_udp(self) -> Result:
        """Once connected: poll() reports UdpRegistered, or UdpUnavailable after the last attempt."""
        return _result(self._library.ostavin_register_udp(self._live()))

    @property
    def udp_registered(self) -> bool:
        return bool(self._library.ostavin_udp_registered(self._live()))

    def send_channel_datagram(self, channel: ChannelId, data: Union[Bytes, str], tag: Tag = Tag(0)) -> Result:
        """To every other registered member of the channel, over UDP, at once."""
        payload = _data(data)
        return _result(
            self._library.ostavin_send_channel_datagram(
                self._live(), _number(channel, 16, "channel"), _number(tag, 8, "tag"), payload, len(payload)
            )
        )

    def send_peer_datagram(
        self, channel: ChannelId, target: PeerId, data: Union[Bytes, str], tag: Tag = Tag(0)
    ) -> Result:
        payload = _data(data)
        return _result(
            self._library.ostavin_send_peer_datagram(
                self._live(),
                _number(channel, 16, "channel"),
                _number(target, 16, "target"),
                _number(tag, 8, "tag"),
                payload,
                len(payload),
            )
        )

    # --- For a loop that waits on the client's sockets (select, selectors, asyncio) ---

    @property
    def tcp_descriptor(self) -> Optional[int]:
        descriptor = self._library.ostavin_tcp_descriptor(self._live())
        return descriptor if descriptor >= 0 else None

    @property
    def udp_descriptor(self) -> Optional[int]:
        descriptor = self._library.ostavin_udp_descriptor(self._live())
        return descriptor if descriptor >= 0 else None

    @property
    def wants_to_write(self) -> bool:
        return bool(self._library.ostavin_wants_to_write(self._live()))

    @property
    def time_until_due(self) -> Optional[float]:
        """Seconds until a keep-alive, a time-out or a UDP retry is due; None when nothing is."""
        milliseconds = self._library.ostavin_time_until_due_ms(self._live())
        return milliseconds / 1000 if milliseconds >= 0 else None

    @property
    def queued_bytes(self) -> int:
        return int(self._library.ostavin_queued_bytes(self._live()))

    # --- Events ---

    def poll(self) -> list[Event]:
        """Sends what is queued, receives, runs the timers and returns what happened since the last
        call. Never blocks."""
        handle = self._live()
        events: list[Event] = []
        while True:
            _result(self._library.ostavin_poll(handle, self._events, _BATCH, ctypes.byref(self._count)))
            count = self._count.value
            # Copied before the next call, which may reuse the buffers the texts point into.
            for native in self._events[:count]:
                event = _event(native)
                if event is not None:
                    events.append(event)
            if count < _BATCH:
                return events


def _event(native: _native.Event) -> Optional[Event]:
    kind = native.kind
    if kind == 1:
        connected = native.connected
        return Connected(PeerId(connected.peer_id), text_of(connected.banner.value()), connected.session_key.value())
    if kind == 2:
        return ConnectRefused(text_of(native.connect_refused.reason.value()))
    if kind == 3:
        return NameSet(text_of(native.name_set.name.value()))
    if kind == 4:
        joined = native.channel_joined
        members = _members(joined.members, joined.member_count)
        return ChannelJoined(ChannelId(joined.channel_id), text_of(joined.channel_name.value()), bool(joined.created), members)
    if kind == 5:
        return ChannelLeft(ChannelId(native.channel_left.channel_id))
    if kind == 6:
        listed = native.channel_list
        return ChannelList(
            tuple(
                ChannelSummary(text_of(summary.name.value()), summary.member_count)
                for summary in listed.channels[: listed.channel_count]
            )
        )
    if kind == 7:
        refused = native.request_refused
        return RequestRefused(Request(refused.request), text_of(refused.subject.value()), text_of(refused.error.value()))
    if kind == 8:
        update = native.member_update
        return MemberUpdate(
            ChannelId(update.channel_id),
            PeerId(update.peer_id),
            text_of(update.name.value()),
            bool(update.master),
            bool(update.joined),
        )
    if kind == 9:
        return MemberLeft(ChannelId(native.member_left.channel_id), PeerId(native.member_left.peer_id))
    if kind in (10, 11):
        message = native.message
        fields = (
            ChannelId(message.channel_id),
            PeerId(message.sender_id),
            message.data.value(),
            Tag(message.tag),
            Transport(message.transport),
            message.low_bits,
        )
        return ChannelMessage(*fields) if kind == 10 else PeerMessage(*fields)
    if kind == 12:
        return Heartbeat()
    if kind == 13:
        return UdpRegistered(PeerId(native.udp_registered.peer_id), native.udp_registered.token.value())
    if kind == 14:
        return UdpUnavailable()
    if kind == 15:
        unknown = native.unknown
        return UnknownMessage(Transport(unknown.transport), unknown.type, unknown.payload.value())
    if kind == 16:
        return _disconnected(native.disconnected)
    if kind == 17:
        return Reconnecting(native.reconnecting.attempt, _disconnected(native.reconnecting.cause))
    if kind == 18:
        return Resumed(PeerId(native.resumed.peer_id), text_of(native.resumed.name.value()))
    if kind == 19:
        return SessionLost(ServerReason(native.session_lost.reason))
    if kind == 20:
        state = native.channel_state
        return ChannelState(
            ChannelId(state.channel_id), text_of(state.channel_name.value()), _members(state.members, state.member_count)
        )
    return None  # a kind added by a later library: skipped, as the C interface asks


def _members(members: "ctypes._Pointer[_native.Member]", count: int) -> tuple[Member, ...]:
    return tuple(
        Member(PeerId(member.peer_id), text_of(member.name.value()), bool(member.master)) for member in members[:count]
    )


def _disconnected(native: _native.DisconnectedEvent) -> Disconnected:
    return Disconnected(
        DisconnectReason(native.reason),
        native.system_error,
        ServerReason(native.server_reason),
        text_of(native.server_text.value()),
    )
