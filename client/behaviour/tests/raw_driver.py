#!/usr/bin/env python3
"""A driver of the behaviour table that speaks the protocol itself (docs/protocol.md, revision 4
with its sessions), without any client library: the player's own check, and a reference for
what the table expects of a client. Python 3 standard library only.

It reads the driver protocol's commands on its standard input and writes one answer line per
command (see client/behaviour/README.md). Each player is a client with automatic reconnection:
a lost link is taken back with the session key (`reconnecting`, `resumed`), or, when the server no
longer knows the key, the client connects as new (`session-lost`, `connected`).

    raw_driver.py [--acknowledged]

--acknowledged opens sessions with the longer Connect request: both sides count the stream, and a
resume replays what the other side missed. Without it the 17-byte request, which replays nothing."""

from __future__ import annotations

import select
import socket
import struct
import sys
import time
from collections import deque
from dataclasses import dataclass, field
from typing import Optional

HANDSHAKE = bytes.fromhex("00000B00") + b"revision 4"
KEEP_ALIVE_EVERY = 2.0
UDP_RETRY_EVERY = 0.25
UDP_ATTEMPTS = 20
RECONNECT_ATTEMPTS = 10
RECONNECT_DELAY = 1.0
LARGEST_FRAMED = 65536  # what the server can cut out of its buffer
LARGEST_DATAGRAM = 65507
RETAINED = 256 * 1024  # what the client keeps of what the server has not acknowledged
ACKNOWLEDGED = False  # --acknowledged


def frame(type_byte: int, payload: bytes) -> bytes:
    size = len(payload)
    if size <= 253:
        header = bytes([type_byte, size])
    elif size <= 65534:
        header = bytes([type_byte, 254]) + struct.pack("<H", size)
    else:
        header = bytes([type_byte, 255]) + struct.pack("<I", size)
    return header + payload


def text(data: bytes) -> str:
    return data.decode("utf-8", errors="backslashreplace")


@dataclass
class Room:
    id: int
    name: str
    members: list[tuple[int, str]] = field(default_factory=list)  # join order, this client included
    master: Optional[int] = None

    def name_of(self, peer: int) -> str:
        for member, name in self.members:
            if member == peer:
                return name
        return f"#{peer}"


class Refusal(Exception):
    def __init__(self, word: str) -> None:
        super().__init__(word)
        self.word = word


class Player:
    def __init__(self) -> None:
        self.events: deque[str] = deque()
        self.address: Optional[tuple[str, int]] = None
        self.sock: Optional[socket.socket] = None
        self.incoming = bytearray()
        self.state = "idle"  # idle, handshaking, connected
        self.reconnecting = False  # from a loss until the session is back or a new one is admitted
        self.session_lost = False  # the key was refused; the next admission says session-lost
        self.peer = 0
        self.key = bytes(16)
        self.has_session = False
        self.name = ""
        self.rooms: list[Room] = []
        self.leaving: set[int] = set()
        self.restoring: Optional[list[int]] = None  # channels not restated yet after a resume
        self.closing_reason = 0
        self.keep_alive_due = 0.0
        self.attempt = 0
        self.attempt_at: Optional[float] = None
        self.udp: Optional[socket.socket] = None
        self.udp_state = "off"  # off, registering, registered
        self.udp_wanted = False
        self.udp_left = 0
        self.udp_due = 0.0
        # The acknowledged stream (counted across the connections of a session).
        self.received = 0  # bytes of whole counted messages read from the server
        self.sent = 0  # bytes of messages sent after the Connect request
        self.taken = 0  # of those, what the server says it has cut out
        self.retained: deque[tuple[int, bytes]] = deque()  # (end in the stream, message) not yet taken

    # -- the room model
    def room(self, name: str) -> Optional[Room]:
        return next((room for room in self.rooms if room.name == name), None)

    def room_by_id(self, id: int) -> Optional[Room]:
        return next((room for room in self.rooms if room.id == id), None)

    def channel_name(self, id: int) -> str:
        room = self.room_by_id(id)
        return room.name if room else f"#{id}"

    # -- sockets
    def descriptors(self) -> list[socket.socket]:
        return [s for s in (self.sock, self.udp) if s is not None]

    def open(self) -> None:
        """Starts a connection: handshake and Connect request with the session's key (or zeros)."""
        assert self.address is not None
        self.sock = socket.socket()
        self.sock.settimeout(2.0)
        try:
            self.sock.connect(self.address)
        except OSError:
            self.sock.close()
            self.sock = None
            raise
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(5.0)  # sends block at most this long; reads only after select
        self.incoming.clear()
        self.closing_reason = 0
        key = self.key if self.has_session else bytes(16)
        received = struct.pack("<Q", self.received) if ACKNOWLEDGED else b""
        self.sock.sendall(HANDSHAKE + frame(0x00, b"\x00" + key + received))
        self.state = "handshaking"
        self.keep_alive_due = time.monotonic() + KEEP_ALIVE_EVERY

    def close_sockets(self) -> None:
        if self.sock is not None:
            self.sock.close()
            self.sock = None
        if self.udp is not None:
            self.udp.close()
            self.udp = None
        self.udp_state = "off"

    def forget_session(self) -> None:
        self.has_session = False
        self.key = bytes(16)
        self.name = ""
        self.rooms = []
        self.leaving.clear()
        self.restoring = None
        self.received = self.sent = self.taken = 0
        self.retained.clear()

    def send(self, type_byte: int, payload: bytes) -> None:
        self.sendable()
        if len(frame(type_byte, payload)) > LARGEST_FRAMED:
            raise Refusal("too-large")
        self.transmit(frame(type_byte, payload))

    def transmit(self, message: bytes) -> None:
        """Sends a counted message (every one after the Connect request), kept until taken."""
        self.sent += len(message)
        if ACKNOWLEDGED:
            self.retained.append((self.sent, message))
            while sum(len(kept) for _, kept in self.retained) > RETAINED:
                self.retained.popleft()
        if self.sock is None:
            return  # sent again once the session is back
        try:
            self.sock.sendall(message)
        except OSError:
            pass  # the loss shows in the next poll

    def acknowledged(self, taken: int) -> None:
        self.taken = max(self.taken, taken)  # a replayed heartbeat carries an older figure
        while self.retained and self.retained[0][0] <= self.taken:
            self.retained.popleft()

    def sendable(self) -> None:
        if self.reconnecting:
            raise Refusal("reconnecting")
        if self.state == "idle":
            raise Refusal("not-connected")

    # -- UDP
    def start_udp(self) -> None:
        assert self.sock is not None and self.address is not None
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((self.sock.getsockname()[0], 0))  # the server wants the TCP connection's address
        self.udp.connect(self.address)
        self.udp_state = "registering"
        self.udp_left = UDP_ATTEMPTS
        self.udp_due = 0.0

    def udp_tick(self, now: float) -> None:
        if self.udp_state != "registering" or now < self.udp_due or self.udp is None:
            return
        if self.udp_left == 0:
            self.udp_state = "off"
            return
        self.udp_left -= 1
        self.udp_due = now + UDP_RETRY_EVERY
        try:
            self.udp.send(b"\x70" + struct.pack("<H", self.peer) + self.key + b"t")
        except OSError:
            pass

    def read_udp(self) -> None:
        assert self.udp is not None
        try:
            datagram = self.udp.recv(70000)
        except OSError:
            return
        if not datagram:
            return
        kind = datagram[0] & 0xF0
        if datagram[0] == 0xA0 and self.udp_state == "registering":
            self.udp_state = "registered"
            self.events.append("udp-ready")
        elif kind in (0x20, 0x30) and len(datagram) >= 6:
            tag, channel, sender = datagram[1], *struct.unpack_from("<HH", datagram, 2)
            self.relayed(kind, channel, sender, tag, "udp", datagram[6:])

    # -- TCP input
    def read_tcp(self) -> None:
        assert self.sock is not None
        try:
            data = self.sock.recv(1 << 20, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.lost()
            return
        self.incoming += data
        while self.sock is not None:
            message = self.cut_message()
            if message is None:
                return
            type_byte, payload, framed = message
            if self.state != "handshaking" and type_byte not in (0xC0, 0xD0):
                self.received += framed  # Closing and Missed are outside the counted stream
            self.handle(type_byte, payload)

    def cut_message(self) -> Optional[tuple[int, bytes, int]]:
        buffer = self.incoming
        if len(buffer) < 2:
            return None
        marker = buffer[1]
        if marker == 254:
            if len(buffer) < 4:
                return None
            start, size = 4, struct.unpack_from("<H", buffer, 2)[0]
        elif marker == 255:
            if len(buffer) < 6:
                return None
            start, size = 6, struct.unpack_from("<I", buffer, 2)[0]
        else:
            start, size = 2, marker
        if len(buffer) < start + size:
            return None
        message = (buffer[0], bytes(buffer[start:start + size]), start + size)
        del buffer[:start + size]
        return message

    def handle(self, type_byte: int, payload: bytes) -> None:
        if self.state == "handshaking":
            self.answer(type_byte, payload)
            return
        if self.restoring is not None and not ACKNOWLEDGED and not (type_byte == 0x00 and payload[:2] == b"\x02\x03"):
            self.restored()  # the server restates the channels first: anything else says it is done
        kind = type_byte & 0xF0
        if type_byte == 0x00 and len(payload) >= 2:
            self.response(payload)
        elif type_byte == 0x90 and len(payload) == 4:
            self.member_left(*struct.unpack("<HH", payload))
        elif type_byte == 0x90 and len(payload) >= 5:
            channel, peer = struct.unpack_from("<HH", payload)
            self.member_update(channel, peer, payload[4] == 1, text(payload[5:]))
        elif kind in (0x20, 0x30) and len(payload) >= 5:
            channel, sender = struct.unpack_from("<HH", payload, 1)
            self.relayed(kind, channel, sender, payload[0], "tcp", payload[5:])
        elif type_byte == 0xC0 and payload:
            self.closing_reason = payload[0]
        elif type_byte == 0xB0 and len(payload) == 8 and ACKNOWLEDGED:
            self.acknowledged(struct.unpack("<Q", payload)[0])

    def answer(self, type_byte: int, payload: bytes) -> None:
        if type_byte == 0xC0 and payload:
            self.closing_reason = payload[0]
            return
        if type_byte != 0x00 or len(payload) < 2 or payload[0] != 0:
            self.end("protocol-error")
            return
        status = payload[1]
        if status == 0:
            if self.reconnecting and self.has_session:
                # The key was refused: the session is gone. Connect as new at once, without a new
                # attempt; session-lost comes with the new session's answer.
                self.forget_session()
                self.session_lost = True
                self.close_sockets()
                self.open_or_wait()
            else:
                self.end("refused")
            return
        self.peer = struct.unpack_from("<H", payload, 2)[0]
        self.state = "connected"
        self.reconnecting = False
        self.attempt = 0
        self.attempt_at = None
        if status == 2 and self.has_session:
            if ACKNOWLEDGED:  # what the server has not taken goes again, in order, before anything new
                self.acknowledged(struct.unpack_from("<Q", payload, 20)[0])
                assert self.sock is not None
                for _, message in self.retained:
                    self.sock.sendall(message)
                # The replay comes first and updates the room model as it goes; the channels'
                # state follows it. The session is back now.
                self.restoring = [room.id for room in self.rooms] or None
                self.events.append("resumed")
                self.udp_again()
                return
            self.restoring = [room.id for room in self.rooms]
            if not self.restoring:
                self.restored()
            return
        if self.session_lost or self.has_session:  # a new session in place of the lost one
            self.events.append("session-lost")
            self.forget_session()
            self.session_lost = False
        self.key = payload[4:20]
        self.has_session = True
        self.events.append("connected")
        self.udp_again()

    def restored(self) -> None:
        for gone in self.restoring or []:
            room = self.room_by_id(gone)
            if room is not None:
                self.rooms.remove(room)
                self.events.append(f"channel-closed {room.name}")
        self.restoring = None
        self.events.append("resumed")
        self.udp_again()

    def udp_again(self) -> None:
        if self.udp_wanted:
            self.udp_wanted = False
            self.start_udp()

    def restate(self, payload: bytes) -> None:
        length = payload[2]
        name = text(payload[3:3 + length])
        channel = struct.unpack_from("<H", payload, 3 + length)[0]
        members = self.entries(payload[5 + length:])
        if self.restoring is not None and channel in self.restoring:
            at = self.restoring.index(channel)
            for gone in self.restoring[:at]:  # restated in join order: the skipped ones are gone
                room = self.room_by_id(gone)
                if room is not None:
                    self.rooms.remove(room)
                    self.events.append(f"channel-closed {room.name}")
            del self.restoring[:at + 1]
        room = self.room_by_id(channel)
        if room is None:
            room = Room(channel, name)
            self.rooms.append(room)
        room.name = name
        room.members = [(peer, member) for peer, _, member in members]
        room.master = next((peer for peer, master, _ in members if master), None)
        if self.restoring is not None and not self.restoring:
            if ACKNOWLEDGED:
                self.restoring = None
            else:
                self.restored()

    @staticmethod
    def entries(data: bytes) -> list[tuple[int, bool, str]]:
        found = []
        at = 0
        while at + 4 <= len(data):
            peer, master, length = struct.unpack_from("<HBB", data, at)
            found.append((peer, master == 1, text(data[at + 4:at + 4 + length])))
            at += 4 + length
        return found

    def response(self, payload: bytes) -> None:
        code, status = payload[0], payload[1]
        if code == 1 and status == 1:
            self.name = text(payload[3:3 + payload[2]])
            for room in self.rooms:
                room.members = [(peer, self.name if peer == self.peer else name) for peer, name in room.members]
            self.events.append(f"name-set {self.name}")
        elif code == 1 and status == 0:
            length = payload[2]
            self.events.append(f"name-refused {text(payload[3:3 + length])} {text(payload[3 + length:])}")
        elif code == 2 and status == 1:
            created, length = payload[2], payload[3]
            name = text(payload[4:4 + length])
            channel = struct.unpack_from("<H", payload, 4 + length)[0]
            room = Room(channel, name)
            for peer, master, member in self.entries(payload[6 + length:]):
                room.members.append((peer, member))
                if master:
                    room.master = peer
            room.members.append((self.peer, self.name))
            if created:
                room.master = self.peer
            self.rooms = [r for r in self.rooms if r.id != channel] + [room]
            self.events.append(f"joined {name}")
        elif code == 2 and status == 0:
            length = payload[2]
            self.events.append(f"join-refused {text(payload[3:3 + length])} {text(payload[3 + length:])}")
        elif code == 2 and status == 3:
            self.restate(payload)
        elif code == 3 and status == 1 and len(payload) >= 4:
            channel = struct.unpack_from("<H", payload, 2)[0]
            room = self.room_by_id(channel)
            if room is None:
                return
            self.rooms.remove(room)
            if channel in self.leaving:
                self.leaving.discard(channel)
                self.events.append(f"left {room.name}")
            else:  # destroyed under this client: its closed-on-leave master left
                self.events.append(f"channel-closed {room.name}")
        elif code == 4 and status == 1:
            listed = []
            at = 2
            while at + 3 <= len(payload):
                count, length = struct.unpack_from("<HB", payload, at)
                listed.append(f"{text(payload[at + 3:at + 3 + length])}:{count}")
                at += 3 + length
            self.events.append(" ".join(["channel-list"] + listed))

    def member_update(self, channel: int, peer: int, master: bool, name: str) -> None:
        room = self.room_by_id(channel)
        if room is None:
            return
        if any(member == peer for member, _ in room.members):
            room.members = [(member, name if member == peer else known) for member, known in room.members]
            self.events.append(f"member-renamed {room.name} {name}")
        else:
            room.members.append((peer, name))
            self.events.append(f"member-joined {room.name} {name}")
        if master:
            room.master = peer

    def member_left(self, channel: int, peer: int) -> None:
        room = self.room_by_id(channel)
        if room is None:
            return
        name = room.name_of(peer)
        room.members = [(member, known) for member, known in room.members if member != peer]
        self.events.append(f"member-left {room.name} {name}")
        if room.master == peer and room.members:
            # The server's succession rule: the earliest-joined remaining member.
            room.master = room.members[0][0]
            self.events.append(f"master-changed {room.name} {room.members[0][1]}")

    def relayed(self, kind: int, channel: int, sender: int, tag: int, transport: str, data: bytes) -> None:
        room = self.room_by_id(channel)
        sender_name = room.name_of(sender) if room else f"#{sender}"
        what = "channel-message" if kind == 0x20 else "peer-message"
        self.events.append(f"{what} {self.channel_name(channel)} {sender_name} {tag} {transport} {text(data)}")

    # -- losing and ending
    def lost(self) -> None:
        """The connection ended without this client asking."""
        final = self.closing_reason in (4, 5, 6)  # too large, protocol error, taken over: trying again is futile
        if self.udp_state != "off":
            self.udp_wanted = True
        self.close_sockets()
        if self.reconnecting and not final:
            self.attempt_at = time.monotonic() + RECONNECT_DELAY  # this attempt failed
        elif self.state == "connected" and self.has_session and not final:
            self.reconnecting = True
            self.attempt = 0
            self.reopen()
        else:
            self.end("server-closed")

    def reopen(self) -> None:
        """One attempt at taking the session back (or at a new one, once it is lost)."""
        self.attempt += 1
        if self.attempt > RECONNECT_ATTEMPTS:
            self.end("connect-failed")
            return
        self.events.append("reconnecting")
        self.open_or_wait()

    def open_or_wait(self) -> None:
        try:
            self.open()
        except OSError:
            self.attempt_at = time.monotonic() + RECONNECT_DELAY

    def end(self, reason: str) -> None:
        self.close_sockets()
        self.forget_session()
        self.state = "idle"
        self.reconnecting = self.session_lost = False
        self.attempt = 0
        self.attempt_at = None
        self.udp_wanted = False
        self.events.append(f"disconnected {reason}")

    def tick(self, now: float) -> None:
        if self.reconnecting and self.sock is None and self.attempt_at is not None and now >= self.attempt_at:
            self.attempt_at = None
            self.reopen()
        if self.state == "connected" and now >= self.keep_alive_due and self.sock is not None:
            self.keep_alive_due = now + KEEP_ALIVE_EVERY
            self.transmit(frame(0x90, struct.pack("<Q", self.received) if ACKNOWLEDGED else b""))
        self.udp_tick(now)

    def goodbye(self) -> None:
        """Leaves on purpose: Goodbye, then a graceful close that reads until the server's FIN."""
        if self.state == "idle" and not self.reconnecting:
            return
        sock = self.sock
        if sock is not None and self.state == "connected":
            try:
                self.transmit(frame(0x00, b"\x05"))
                sock.shutdown(socket.SHUT_WR)
                deadline = time.monotonic() + 1.0
                while time.monotonic() < deadline:
                    ready, _, _ = select.select([sock], [], [], deadline - time.monotonic())
                    if ready and not sock.recv(65536):
                        break
            except OSError:
                pass
        self.end("disconnected")


class Driver:
    def __init__(self) -> None:
        self.players: dict[str, Player] = {}

    def player(self, handle: str) -> Player:
        if handle not in self.players:
            self.players[handle] = Player()
        return self.players[handle]

    def poll(self, wait: float) -> None:
        sockets: dict[socket.socket, tuple[Player, str]] = {}
        for player in self.players.values():
            if player.sock is not None:
                sockets[player.sock] = (player, "tcp")
            if player.udp is not None:
                sockets[player.udp] = (player, "udp")
        if sockets:
            ready, _, _ = select.select(list(sockets), [], [], wait)
        else:
            time.sleep(wait)
            ready = []
        for sock in ready:
            player, transport = sockets[sock]
            if transport == "tcp" and player.sock is sock:
                player.read_tcp()
            elif transport == "udp" and player.udp is sock:
                player.read_udp()
        now = time.monotonic()
        for player in self.players.values():
            player.tick(now)

    def next(self, player: Player, wait_ms: int) -> str:
        deadline = time.monotonic() + wait_ms / 1000
        self.poll(0)
        while not player.events:
            left = deadline - time.monotonic()
            if left <= 0:
                return "none"
            self.poll(min(left, 0.05))
        return f"event {player.events.popleft()}"

    def run(self, words: list[str], line: str) -> str:
        command = words[0]
        if command == "quit":
            return "ok"
        player = self.player(words[1])
        if command == "connect":
            if player.state != "idle" or player.reconnecting:
                raise Refusal("already-connected")
            player.address = (words[2], int(words[3]))
            player.forget_session()
            player.session_lost = False
            try:
                player.open()
            except OSError:
                player.events.append("disconnected connect-failed")
            return "ok"
        if command == "next":
            return self.next(player, int(words[2]))
        if command == "disconnect":
            player.goodbye()
            return "ok"
        if command == "members":
            room = player.room(words[2])
            if room is None:
                return "members"
            names = [name + ("*" if peer == room.master else "") for peer, name in room.members]
            return " ".join(["members"] + names)
        if command == "name":
            player.send(0x00, b"\x01" + words[2].encode())
            return "ok"
        if command == "join":
            flags = (1 if "hidden" in words[3:] else 0) | (2 if "closed-on-leave" in words[3:] else 0)
            player.send(0x00, bytes([2, flags]) + words[2].encode())
            return "ok"
        if command == "list":
            player.send(0x00, b"\x04")
            return "ok"
        if command == "udp":
            player.sendable()
            if player.state != "connected":
                raise Refusal("not-connected")
            if player.udp_state == "off":
                player.start_udp()
            return "ok"
        room = player.room(words[2])
        if room is None:
            raise Refusal("not-in-channel")
        if command == "leave":
            player.sendable()
            player.leaving.add(room.id)
            player.send(0x00, b"\x03" + struct.pack("<H", room.id))
            return "ok"
        if command == "channel-size":
            return self.channel(player, room, words[3], 0, b"x" * int(words[4]))
        if command == "channel":
            return self.channel(player, room, words[3], int(words[4]), " ".join(line.split(" ")[5:]).encode())
        if command == "peer":
            target = next((peer for peer, name in room.members if name == words[3]), None)
            if target is None:
                raise Refusal("no-such-member")
            data = " ".join(line.split(" ")[6:]).encode()
            tag = int(words[5])
            if words[4] == "udp":
                self.datagram(player, bytes([0x30]) + struct.pack("<HBHH", player.peer, tag, room.id, target) + data)
            else:
                player.send(0x30, bytes([tag]) + struct.pack("<HH", room.id, target) + data)
            return "ok"
        return f"error unknown-command {command}"

    def channel(self, player: Player, room: Room, transport: str, tag: int, data: bytes) -> str:
        if transport == "udp":
            self.datagram(player, bytes([0x20]) + struct.pack("<HBH", player.peer, tag, room.id) + data)
        else:
            player.send(0x20, bytes([tag]) + struct.pack("<H", room.id) + data)
        return "ok"

    @staticmethod
    def datagram(player: Player, datagram: bytes) -> None:
        player.sendable()
        if player.udp_state != "registered" or player.udp is None:
            raise Refusal("udp-not-registered")
        if len(datagram) > LARGEST_DATAGRAM:
            raise Refusal("too-large")
        try:
            player.udp.send(datagram)
        except OSError:
            pass


def main() -> int:
    global ACKNOWLEDGED
    ACKNOWLEDGED = "--acknowledged" in sys.argv[1:]
    driver = Driver()
    for raw in sys.stdin:
        line = raw.rstrip("\n")
        words = line.split(" ")
        try:
            answer = driver.run(words, line)
        except Refusal as refusal:
            answer = f"error {refusal.word}"
        except (IndexError, ValueError) as error:
            answer = f"error bad-command {error}"
        print(answer, flush=True)
        if words[0] == "quit":
            for player in driver.players.values():
                player.goodbye()
            return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
