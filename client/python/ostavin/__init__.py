"""Python binding of the Ostavin client library, over its C interface (libostavin.so.1).

    import ostavin

    with ostavin.Client() as client:
        client.connect("127.0.0.1", 6123)
        client.set_name("bot")
        client.join_channel("lobby")
        while True:
            for event in client.poll():
                ...

poll() returns a list of events (frozen dataclasses); calls return a Result; exceptions are kept
for misuse. The C library is loaded on first use: libostavin.so.1 from the system's library path,
or the file that the environment variable OSTAVIN_LIBRARY names.
"""

from .client import Client, Settings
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
    "Event",
    "Connected",
    "ConnectRefused",
    "NameSet",
    "Member",
    "ChannelJoined",
    "ChannelLeft",
    "ChannelSummary",
    "ChannelList",
    "RequestRefused",
    "MemberUpdate",
    "MemberLeft",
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
