"""The Ostavin client for Python: plain sockets, standard library only, Python 3.8 or later, on
Linux, macOS and Windows.

    import ostavin

    with ostavin.Client() as client:
        client.connect("127.0.0.1", 6123)
        client.set_name("bot")
        client.join_channel("lobby")
        while True:
            for event in client.poll():
                ...

poll() returns a list of events (frozen dataclasses); calls return a Result; exceptions are kept
for misuse. It never blocks and starts no thread: the game's loop drives it.
"""

from .client import Client, Roster, Settings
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
)
from .protocol import (
    DEFAULT_PORT,
    MAX_CHANNEL_DATAGRAM,
    MAX_CHANNEL_MESSAGE,
    MAX_PEER_DATAGRAM,
    MAX_PEER_MESSAGE,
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

__all__ = [
    "Client",
    "Settings",
    "Roster",
    "Event",
    "Connected",
    "ConnectRefused",
    "NameSet",
    "Member",
    "ChannelJoined",
    "ChannelLeft",
    "ChannelClosed",
    "ChannelSummary",
    "ChannelList",
    "RequestRefused",
    "MemberUpdate",
    "MemberLeft",
    "MasterChanged",
    "ChannelMessage",
    "PeerMessage",
    "Heartbeat",
    "UdpRegistered",
    "UdpUnavailable",
    "UnknownMessage",
    "Disconnected",
    "Reconnecting",
    "Resumed",
    "SessionLost",
    "ChannelState",
    "PeerId",
    "ChannelId",
    "Tag",
    "Result",
    "State",
    "Transport",
    "Request",
    "DisconnectReason",
    "ServerReason",
    "DEFAULT_PORT",
    "MAX_CHANNEL_MESSAGE",
    "MAX_PEER_MESSAGE",
    "MAX_CHANNEL_DATAGRAM",
    "MAX_PEER_DATAGRAM",
]

__version__ = "0.1.0"
