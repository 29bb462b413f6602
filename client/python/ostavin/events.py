"""What Client.poll() reports: one frozen dataclass per kind of event.

Names and texts are the server's raw bytes decoded as UTF-8; bytes that are not UTF-8 come out as
lone surrogates ("surrogateescape"), so that a name always goes back to the server byte for byte.
Data are bytes. Events own their values: they stay valid after the next poll.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Tuple, Union

from .protocol import ChannelId, DisconnectReason, PeerId, Request, ServerReason, Tag, Transport


def text_of(raw: bytes) -> str:
    return raw.decode("utf-8", "surrogateescape")


@dataclass(frozen=True)
class Connected:
    """The server admitted the client."""

    peer_id: PeerId  # this client's ID
    banner: str  # e.g. "Ostavin server build 7 (Linux/ARMv6)"
    # Revision 4: the 16 random bytes that take the session back; empty under revision 3. Left out
    # of comparisons: two answers that admit the same peer with the same banner are alike.
    session_key: bytes = field(default=b"", compare=False)


@dataclass(frozen=True)
class ConnectRefused:
    """The server refused the handshake; Disconnected follows."""

    reason: str  # e.g. "Server is full"


@dataclass(frozen=True)
class NameSet:
    name: str  # the name now in force


@dataclass(frozen=True)
class Member:
    peer_id: PeerId
    name: str
    master: bool


@dataclass(frozen=True)
class ChannelJoined:
    channel_id: ChannelId
    channel_name: str
    created: bool  # the client created it and is its master and only member
    members: Tuple[Member, ...]  # members before the client, in join order


@dataclass(frozen=True)
class ChannelLeft:
    """The client is no longer in the channel: it left (the answer to leave_channel), or, as the
    subclass ChannelClosed, the channel was destroyed under it."""

    channel_id: ChannelId
    # The channel's name as the client knew it. Left out of comparisons, as the server's answer
    # names only the ID.
    channel_name: str = field(default="", compare=False)


@dataclass(frozen=True)
class ChannelClosed(ChannelLeft):
    """The channel was destroyed under the client without its asking: a closed-on-leave channel
    whose master left (or, after a session was taken back, a channel the server no longer
    restated). A ChannelLeft too, so that code written for ChannelLeft alone still sees it."""


@dataclass(frozen=True)
class ChannelSummary:
    name: str  # join a listed channel by its name
    member_count: int


@dataclass(frozen=True)
class ChannelList:
    channels: Tuple[ChannelSummary, ...]  # the visible channels, in creation order


@dataclass(frozen=True)
class RequestRefused:
    request: Request
    subject: str  # the name or channel name asked for (cut to 255 bytes)
    error: str  # the server's text, e.g. "Name already taken"


@dataclass(frozen=True)
class MemberUpdate:
    """A member joined one of the client's channels, or took a new name."""

    channel_id: ChannelId
    peer_id: PeerId
    name: str
    master: bool
    joined: bool  # new in the channel; False: a member the client knew took a new name


@dataclass(frozen=True)
class MemberLeft:
    """A member left one of the client's channels, which lives on. When it was the master,
    MasterChanged follows."""

    channel_id: ChannelId
    peer_id: PeerId
    name: str = field(default="", compare=False)  # its name as the client knew it


@dataclass(frozen=True)
class MasterChanged:
    """A channel has a new master: by the server's rule, the member that joined earliest when the
    master left (the client itself, maybe), or as a restated channel names it."""

    channel_id: ChannelId
    peer_id: PeerId
    name: str = field(default="", compare=False)


@dataclass(frozen=True)
class ChannelMessage:
    """Relayed to the whole channel, over TCP or UDP."""

    channel_id: ChannelId
    sender_id: PeerId
    data: bytes
    tag: Tag
    transport: Transport
    low_bits: int  # low four bits of the type byte, as the sender chose them

    @property
    def text(self) -> str:
        return text_of(self.data)


@dataclass(frozen=True)
class PeerMessage:
    """Relayed to this client alone, over TCP or UDP."""

    channel_id: ChannelId  # the channel the sender named, which both share
    sender_id: PeerId
    data: bytes
    tag: Tag
    transport: Transport
    low_bits: int

    @property
    def text(self) -> str:
        return text_of(self.data)


@dataclass(frozen=True)
class Heartbeat:
    """The server's sign of life, every 3 seconds."""


@dataclass(frozen=True)
class UdpRegistered:
    """Datagrams can now be sent and received."""

    peer_id: PeerId
    token: bytes


@dataclass(frozen=True)
class UdpUnavailable:
    """No registration reply came after every attempt."""


@dataclass(frozen=True)
class UnknownMessage:
    """Something the client cannot read; never fatal."""

    transport: Transport
    type: int  # the type byte
    payload: bytes  # for TCP the payload, for UDP the whole datagram


@dataclass(frozen=True)
class Disconnected:
    """The last event of every connection."""

    reason: DisconnectReason
    system_error: int  # errno value when the system reported one, else 0
    # What a revision-4 server said as it closed (CLOSED_BY_SERVER, REFUSED), else NONE and "".
    # Left out of comparisons, so that Disconnected(REFUSED, 0) matches the end of a refused
    # connection whichever revision the server speaks; read them to know what it said.
    server_reason: ServerReason = field(default=ServerReason.NONE, compare=False)
    server_text: str = field(default="", compare=False)

    @property
    def text(self) -> str:
        return self.reason.text


@dataclass(frozen=True)
class Reconnecting:
    """Settings.reconnect: the connection was lost and an attempt to make it again starts."""

    attempt: int  # 1 for the first attempt after the loss
    cause: Disconnected  # why the lost connection, or the attempt before this one, ended


@dataclass(frozen=True)
class Resumed:
    """Settings.reconnect: the server took the session back; the peer ID, name and channels are
    what they were. What the server would have sent meanwhile follows, in order (it kept it), then
    a ChannelState for each channel (a ChannelClosed for each destroyed meanwhile); what this
    client sent and the server had not taken goes out again by itself.

    `complete` says whether anything may have been lost on the way: False when the server no
    longer held all it had for the client (`missed_messages`, `missed_bytes`), when this client
    had to drop unacknowledged sends past its 256 KiB (`sends_lost`), or when the server keeps no
    stream for the session (one that does not take the acknowledged Connect request)."""

    peer_id: PeerId
    name: str  # the name the session kept; empty when it had none
    missed_messages: int = 0
    missed_bytes: int = 0
    sends_lost: bool = False
    acknowledged: bool = True  # the server replays and acknowledges (the acknowledged Connect request)

    @property
    def complete(self) -> bool:
        return self.acknowledged and not self.sends_lost and self.missed_messages == 0 and self.missed_bytes == 0


@dataclass(frozen=True)
class SessionLost:
    """Settings.reconnect: the session is gone and Connected (as new) follows: set the name and
    join the channels again."""

    reason: ServerReason  # NO_SUCH_SESSION, SHUTTING_DOWN, SLOW_RECEIVER; NONE from a revision-3 server


@dataclass(frozen=True)
class ChannelState:
    """After Resumed (and the traffic the server kept), a channel as it stands now; it replaces
    what the client knew of it."""

    channel_id: ChannelId
    channel_name: str
    members: Tuple[Member, ...]  # every member in join order, this client included


Event = Union[
    Connected,
    ConnectRefused,
    NameSet,
    ChannelJoined,
    ChannelLeft,
    ChannelClosed,
    ChannelList,
    RequestRefused,
    MemberUpdate,
    MemberLeft,
    MasterChanged,
    ChannelMessage,
    PeerMessage,
    Heartbeat,
    UdpRegistered,
    UdpUnavailable,
    UnknownMessage,
    Disconnected,
    Reconnecting,
    Resumed,
    SessionLost,
    ChannelState,
]
