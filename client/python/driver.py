"""The behaviour table's driver for the Python client: reads commands on standard input, one per
line, and answers each with exactly one line on standard output (client/behaviour, the driver
protocol). Each player is one ostavin.Client with automatic reconnection on, revision 4.

    python3 driver.py        (with the package ostavin importable)
"""

from __future__ import annotations

import select
import sys
import time
from collections import deque
from typing import Callable, Deque, Dict, List, Optional, Tuple

import ostavin
from ostavin import ChannelId, PeerId, Result, Tag, Transport

DISCONNECT_WORDS = {
    ostavin.DisconnectReason.FINISHED: "finished",
    ostavin.DisconnectReason.DISCONNECTED: "disconnected",
    ostavin.DisconnectReason.REFUSED: "refused",
    ostavin.DisconnectReason.CLOSED_BY_SERVER: "server-closed",
    ostavin.DisconnectReason.SERVER_SILENT: "server-silent",
    ostavin.DisconnectReason.PROTOCOL_ERROR: "protocol-error",
    ostavin.DisconnectReason.CONNECTION_REFUSED: "connect-failed",
    ostavin.DisconnectReason.CONNECT_FAILED: "connect-failed",
    ostavin.DisconnectReason.CONNECT_TIMED_OUT: "connect-failed",
    ostavin.DisconnectReason.HANDSHAKE_TIMED_OUT: "connect-failed",
    ostavin.DisconnectReason.SOCKET_ERROR: "socket-error",
}


def result_word(result: Result) -> str:
    return result.name.lower().replace("_", "-")  # NOT_IN_CHANNEL: not-in-channel


def answer(result: Result) -> str:
    return "ok" if result is Result.OK else "error " + result_word(result)


class Player:
    """One client and the lines of the events it reported that no `next` has read yet."""

    def __init__(self) -> None:
        self.client = ostavin.Client(ostavin.Settings(reconnect=True))
        self.lines: Deque[str] = deque()
        # Members that left, by channel: a message polled together with a departure still names
        # its sender.
        self.departed: Dict[Tuple[int, int], str] = {}

    def channel_id(self, name: str) -> Optional[ChannelId]:
        roster = self.client.channel(name)
        return roster.channel_id if roster is not None else None

    def channel_name(self, channel: int, fallback: str = "") -> str:
        roster = self.client.channel(ChannelId(channel))
        return roster.channel_name if roster is not None else fallback or f"#{channel}"

    def peer_name(self, channel: int, peer: int) -> str:
        roster = self.client.channel(ChannelId(channel))
        member = roster.member(PeerId(peer)) if roster is not None else None
        if member is not None:
            return member.name
        return self.departed.get((channel, peer), f"#{peer}")

    def poll(self) -> None:
        for event in self.client.poll():
            line = self.describe(event)
            if line is not None:
                self.lines.append(line)

    def describe(self, event: ostavin.Event) -> Optional[str]:
        if isinstance(event, ostavin.Connected):
            return "connected"
        if isinstance(event, ostavin.Resumed):
            return "resumed"
        if isinstance(event, ostavin.SessionLost):
            return "session-lost"
        if isinstance(event, ostavin.Reconnecting):
            return "reconnecting"
        if isinstance(event, ostavin.UdpRegistered):
            return "udp-ready"
        if isinstance(event, ostavin.NameSet):
            return "name-set " + event.name
        if isinstance(event, ostavin.RequestRefused):
            kind = "name-refused" if event.request is ostavin.Request.SET_NAME else "join-refused"
            return f"{kind} {event.subject} {event.error}"
        if isinstance(event, ostavin.ChannelJoined):
            return "joined " + event.channel_name
        if isinstance(event, ostavin.ChannelClosed):
            return "channel-closed " + (event.channel_name or f"#{event.channel_id}")
        if isinstance(event, ostavin.ChannelLeft):
            return "left " + (event.channel_name or f"#{event.channel_id}")
        if isinstance(event, ostavin.MemberUpdate):
            kind = "member-joined" if event.joined else "member-renamed"
            return f"{kind} {self.channel_name(event.channel_id)} {event.name}"
        if isinstance(event, ostavin.MemberLeft):
            name = event.name or f"#{event.peer_id}"
            self.departed[(event.channel_id, event.peer_id)] = name
            return f"member-left {self.channel_name(event.channel_id)} {name}"
        if isinstance(event, ostavin.MasterChanged):
            name = event.name or self.peer_name(event.channel_id, event.peer_id)
            return f"master-changed {self.channel_name(event.channel_id)} {name}"
        if isinstance(event, (ostavin.ChannelMessage, ostavin.PeerMessage)):
            kind = "channel-message" if isinstance(event, ostavin.ChannelMessage) else "peer-message"
            transport = "tcp" if event.transport is Transport.TCP else "udp"
            sender = self.peer_name(event.channel_id, event.sender_id)
            return f"{kind} {self.channel_name(event.channel_id)} {sender} {event.tag} {transport} {event.text}"
        if isinstance(event, ostavin.ChannelList):
            return " ".join(["channel-list"] + [f"{c.name}:{c.member_count}" for c in event.channels])
        if isinstance(event, ostavin.Disconnected):
            return "disconnected " + DISCONNECT_WORDS.get(event.reason, "socket-error")
        return None  # heartbeats, unknown messages, ChannelState, UdpUnavailable: not in the table


class Driver:
    def __init__(self) -> None:
        self.players: Dict[str, Player] = {}

    def player(self, name: str) -> Player:
        if name not in self.players:
            self.players[name] = Player()
        return self.players[name]

    def poll_all(self) -> None:
        for player in self.players.values():
            player.poll()

    def wait(self, limit: float) -> None:
        """Waits at most `limit` seconds for any client's sockets or timers."""
        readable: List[int] = []
        writable: List[int] = []
        for player in self.players.values():
            client = player.client
            for descriptor in (client.tcp_descriptor, client.udp_descriptor):
                if descriptor is not None:
                    readable.append(descriptor)
            if client.wants_to_write and client.tcp_descriptor is not None:
                writable.append(client.tcp_descriptor)
            due = client.time_until_due
            if due is not None:
                limit = min(limit, due)
        if readable or writable:
            select.select(readable, writable, [], max(limit, 0.0))
        else:
            time.sleep(max(limit, 0.0))

    def next_event(self, name: str, milliseconds: int) -> str:
        player = self.player(name)
        deadline = time.monotonic() + milliseconds / 1000
        while True:
            self.poll_all()
            if player.lines:
                return "event " + player.lines.popleft()
            left = deadline - time.monotonic()
            if left <= 0:
                return "none"
            self.wait(min(left, 0.05))

    def send(self, player: Player, channel: str, send: Callable[[ChannelId], Result]) -> str:
        channel_id = player.channel_id(channel)
        if channel_id is None:
            return "error not-in-channel"
        return answer(send(channel_id))

    def run(self, line: str) -> str:
        words = line.split(" ")
        command = words[0]
        if command == "quit":
            return "ok"
        if len(words) < 2:
            return "error unknown-command"
        player = self.player(words[1])
        client = player.client
        if command == "connect":
            return answer(client.connect(words[2], int(words[3])))
        if command == "name":
            return answer(client.set_name(words[2]))
        if command == "join":
            flags = set(words[3:])
            return answer(client.join_channel(words[2], hidden="hidden" in flags, closed_on_leave="closed-on-leave" in flags))
        if command == "leave":
            return self.send(player, words[2], client.leave_channel)
        if command == "udp":
            return answer(client.register_udp())
        if command == "channel":
            parts = line.split(" ", 5)
            text = parts[5] if len(parts) > 5 else ""
            return self.message(player, parts[2], None, parts[3], int(parts[4]), text.encode())
        if command == "peer":
            parts = line.split(" ", 6)
            text = parts[6] if len(parts) > 6 else ""
            return self.message(player, parts[2], parts[3], parts[4], int(parts[5]), text.encode())
        if command == "channel-size":
            return self.message(player, words[2], None, words[3], 0, b"x" * int(words[4]))
        if command == "members":
            roster = client.channel(words[2])
            if roster is None:
                return "members"
            return " ".join(["members"] + [m.name + ("*" if m.master else "") for m in roster.members])
        if command == "list":
            return answer(client.request_channel_list())
        if command == "disconnect":
            client.disconnect()
            return "ok"
        if command == "next":
            return self.next_event(words[1], int(words[2]))
        return "error unknown-command"

    def message(self, player: Player, channel: str, target: Optional[str], transport: str, tag: int, data: bytes) -> str:
        client = player.client
        roster = client.channel(channel)
        if roster is None:
            return "error not-in-channel"
        if target is None:
            if transport == "udp":
                return answer(client.send_channel_datagram(roster.channel_id, data, Tag(tag)))
            return answer(client.send_channel_message(roster.channel_id, data, Tag(tag)))
        member = roster.member(target)
        if member is None:
            return "error no-such-member"
        if transport == "udp":
            return answer(client.send_peer_datagram(roster.channel_id, member.peer_id, data, Tag(tag)))
        return answer(client.send_peer_message(roster.channel_id, member.peer_id, data, Tag(tag)))


def main() -> int:
    # Names and texts are the server's bytes: those that are not UTF-8 go out as they came.
    sys.stdout.reconfigure(errors="surrogateescape")  # type: ignore[attr-defined]
    driver = Driver()
    for raw in sys.stdin:
        line = raw.rstrip("\n").rstrip("\r")
        if not line:
            continue
        try:
            reply = driver.run(line)
        except (IndexError, ValueError) as error:  # a malformed command: say so, keep going
            print(f"driver: {line!r}: {error}", file=sys.stderr)
            reply = "error bad-command"
        sys.stdout.write(reply + "\n")
        sys.stdout.flush()
        if line == "quit":
            break
    for player in driver.players.values():
        player.client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
