"""The C interface (ostavin/ostavin.h) as ctypes sees it: its structs and its functions.

The layouts follow the header field for field; the sizes it promises are checked when the library
is loaded, so that a mismatch shows at once rather than as wrong values later.
"""

from __future__ import annotations

import ctypes
import functools
import os
from ctypes import (
    POINTER,
    Structure,
    Union,
    c_char_p,
    c_int,
    c_int32,
    c_int64,
    c_size_t,
    c_uint8,
    c_uint16,
    c_uint32,
    c_uint64,
    c_void_p,
)

# The library's file: the SONAME, found as the system finds libraries, unless this names another.
LIBRARY_VARIABLE = "OSTAVIN_LIBRARY"
LIBRARY_NAME = "libostavin.so.1"

EVENT_SIZE = 72  # OSTAVIN_EVENT_SIZE: the same on every platform


class Text(Structure):
    _fields_ = [("data", c_void_p), ("length", c_size_t)]

    def value(self) -> bytes:
        return ctypes.string_at(self.data, self.length) if self.length else b""


class Settings(Structure):
    _fields_ = [
        ("size", c_uint32),
        ("keep_alive_interval_ms", c_uint32),
        ("connect_timeout_ms", c_uint32),
        ("handshake_timeout_ms", c_uint32),
        ("server_silence_timeout_ms", c_uint32),
        ("udp_retry_interval_ms", c_uint32),
        ("udp_attempts", c_uint32),
        ("reserved", c_uint32),
        ("max_queued_bytes", c_uint64),
        ("revision", c_uint32),
        ("reconnect", c_uint32),
        ("reconnect_attempts", c_uint32),
        ("reconnect_delay_ms", c_uint32),
    ]


class Member(Structure):
    _fields_ = [("name", Text), ("peer_id", c_uint16), ("master", c_uint8), ("reserved", c_uint8 * 5)]


class ChannelSummary(Structure):
    _fields_ = [("name", Text), ("member_count", c_uint16), ("reserved", c_uint8 * 6)]


class ConnectedEvent(Structure):
    _fields_ = [("peer_id", c_uint16), ("reserved", c_uint8 * 6), ("banner", Text), ("session_key", Text)]


class ConnectRefusedEvent(Structure):
    _fields_ = [("reason", Text)]


class NameSetEvent(Structure):
    _fields_ = [("name", Text)]


class ChannelJoinedEvent(Structure):
    _fields_ = [
        ("channel_id", c_uint16),
        ("created", c_uint8),
        ("reserved", c_uint8 * 5),
        ("channel_name", Text),
        ("members", POINTER(Member)),
        ("member_count", c_size_t),
    ]


class ChannelLeftEvent(Structure):
    _fields_ = [("channel_id", c_uint16)]


class ChannelListEvent(Structure):
    _fields_ = [("channels", POINTER(ChannelSummary)), ("channel_count", c_size_t)]


class RequestRefusedEvent(Structure):
    _fields_ = [("request", c_int32), ("reserved", c_uint8 * 4), ("subject", Text), ("error", Text)]


class MemberUpdateEvent(Structure):
    _fields_ = [
        ("channel_id", c_uint16),
        ("peer_id", c_uint16),
        ("master", c_uint8),
        ("joined", c_uint8),
        ("reserved", c_uint8 * 2),
        ("name", Text),
    ]


class MemberLeftEvent(Structure):
    _fields_ = [("channel_id", c_uint16), ("peer_id", c_uint16)]


class MessageEvent(Structure):
    _fields_ = [
        ("transport", c_uint8),
        ("low_bits", c_uint8),
        ("tag", c_uint8),
        ("reserved", c_uint8),
        ("channel_id", c_uint16),
        ("sender_id", c_uint16),
        ("data", Text),
    ]


class UdpRegisteredEvent(Structure):
    _fields_ = [("peer_id", c_uint16), ("reserved", c_uint8 * 6), ("token", Text)]


class UnknownEvent(Structure):
    _fields_ = [("transport", c_uint8), ("type", c_uint8), ("reserved", c_uint8 * 6), ("payload", Text)]


class DisconnectedEvent(Structure):
    _fields_ = [
        ("reason", c_int32),
        ("system_error", c_int32),
        ("server_reason", c_int32),
        ("reserved", c_uint32),
        ("server_text", Text),
    ]


class ReconnectingEvent(Structure):
    _fields_ = [("attempt", c_int32), ("reserved", c_uint32), ("cause", DisconnectedEvent)]


class ResumedEvent(Structure):
    _fields_ = [("peer_id", c_uint16), ("reserved", c_uint8 * 6), ("name", Text)]


class SessionLostEvent(Structure):
    _fields_ = [("reason", c_int32)]


class ChannelStateEvent(Structure):
    _fields_ = [
        ("channel_id", c_uint16),
        ("reserved", c_uint8 * 6),
        ("channel_name", Text),
        ("members", POINTER(Member)),
        ("member_count", c_size_t),
    ]


class EventFields(Union):
    _fields_ = [
        ("connected", ConnectedEvent),
        ("connect_refused", ConnectRefusedEvent),
        ("name_set", NameSetEvent),
        ("channel_joined", ChannelJoinedEvent),
        ("channel_left", ChannelLeftEvent),
        ("channel_list", ChannelListEvent),
        ("request_refused", RequestRefusedEvent),
        ("member_update", MemberUpdateEvent),
        ("member_left", MemberLeftEvent),
        ("message", MessageEvent),
        ("udp_registered", UdpRegisteredEvent),
        ("unknown", UnknownEvent),
        ("disconnected", DisconnectedEvent),
        ("reconnecting", ReconnectingEvent),
        ("resumed", ResumedEvent),
        ("session_lost", SessionLostEvent),
        ("channel_state", ChannelStateEvent),
        ("padding", c_uint64 * 8),
    ]


class Event(Structure):
    _anonymous_ = ("fields",)
    _fields_ = [("kind", c_int32), ("reserved", c_uint32), ("fields", EventFields)]


ClientHandle = c_void_p

# name: (result type, argument types); every function of the header.
_FUNCTIONS = {
    "ostavin_version": (c_uint32, []),
    "ostavin_result_name": (c_char_p, [c_int]),
    "ostavin_disconnect_reason_name": (c_char_p, [c_int]),
    "ostavin_server_reason_name": (c_char_p, [c_int]),
    "ostavin_event_kind_name": (c_char_p, [c_int]),
    "ostavin_settings_default": (None, [POINTER(Settings), c_size_t]),
    "ostavin_client_create": (c_int, [POINTER(Settings), POINTER(ClientHandle)]),
    "ostavin_client_destroy": (None, [ClientHandle]),
    "ostavin_client_state": (c_int, [ClientHandle]),
    "ostavin_client_peer_id": (c_uint16, [ClientHandle]),
    "ostavin_client_revision": (c_int, [ClientHandle]),
    "ostavin_connect": (c_int, [ClientHandle, c_char_p, c_uint16]),
    "ostavin_disconnect": (None, [ClientHandle]),
    "ostavin_finish": (c_int, [ClientHandle]),
    "ostavin_flush": (None, [ClientHandle]),
    "ostavin_keep_alive": (None, [ClientHandle]),
    "ostavin_set_name": (c_int, [ClientHandle, c_char_p, c_size_t]),
    "ostavin_join_channel": (c_int, [ClientHandle, c_char_p, c_size_t, c_uint32]),
    "ostavin_leave_channel": (c_int, [ClientHandle, c_uint16]),
    "ostavin_request_channel_list": (c_int, [ClientHandle]),
    "ostavin_send_channel_message": (c_int, [ClientHandle, c_uint16, c_uint8, c_char_p, c_size_t]),
    "ostavin_send_peer_message": (c_int, [ClientHandle, c_uint16, c_uint16, c_uint8, c_char_p, c_size_t]),
    "ostavin_send_keep_alive": (c_int, [ClientHandle]),
    "ostavin_register_udp": (c_int, [ClientHandle]),
    "ostavin_udp_registered": (c_int, [ClientHandle]),
    "ostavin_send_channel_datagram": (c_int, [ClientHandle, c_uint16, c_uint8, c_char_p, c_size_t]),
    "ostavin_send_peer_datagram": (c_int, [ClientHandle, c_uint16, c_uint16, c_uint8, c_char_p, c_size_t]),
    "ostavin_tcp_descriptor": (c_int, [ClientHandle]),
    "ostavin_udp_descriptor": (c_int, [ClientHandle]),
    "ostavin_wants_to_write": (c_int, [ClientHandle]),
    "ostavin_time_until_due_ms": (c_int64, [ClientHandle]),
    "ostavin_queued_bytes": (c_uint64, [ClientHandle]),
    "ostavin_poll": (c_int, [ClientHandle, POINTER(Event), c_size_t, POINTER(c_size_t)]),
}


@functools.lru_cache(maxsize=None)
def library() -> ctypes.CDLL:
    """Loads the shared library once, on first use, and declares its functions."""
    if ctypes.sizeof(Event) != EVENT_SIZE:
        raise ImportError(f"ostavin: the event struct takes {ctypes.sizeof(Event)} bytes here, not {EVENT_SIZE}")
    path = os.environ.get(LIBRARY_VARIABLE) or LIBRARY_NAME
    try:
        native = ctypes.CDLL(path)
    except OSError as error:
        raise ImportError(
            f"ostavin: cannot load the C library {path!r} ({error}); install libostavin1, "
            f"or set {LIBRARY_VARIABLE} to the library's file"
        ) from error
    for name, (result, arguments) in _FUNCTIONS.items():
        function = getattr(native, name)
        function.restype = result
        function.argtypes = arguments
    return native
