#!/usr/bin/env python3
"""A player's link goes dark for 8 s on an emulated WAN while the others send to it and it sends to
them; after it takes its session back, nobody has missed a message and none arrived twice.

Three revision-4 players in the acknowledged form (raw protocol, no client library) join one
channel and each send a numbered channel message every 100 ms. The link of one of them goes dark
for 8 s (/work/shared/wan: two network namespaces joined by a user-space forwarder, 20 ms each
way). Its client notices the silence, connects again once the link is back, and takes its session
back with what it received; it sends again what the server's `taken` says did not arrive. At the
end every player must have every other player's messages 0..last exactly once, in order.

Needs root. Usage: dark-link-resume.py SERVER_BINARY [WAN_SH]. Bounded: about 30 s, at most 120 s.
Exit status 0 when every check passed.
"""

import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time

NAME = "darklink"
SERVER_IP = "10.77.0.1"
PORT = 6123
HANDSHAKE4 = bytes([0, 0, 0x0B, 0]) + b"revision 4"
DARK_SECONDS = 8


def frame(kind, payload):
    size = len(payload)
    if size <= 253:
        return bytes([kind, size]) + payload
    if size <= 65534:
        return bytes([kind, 254]) + struct.pack("<H", size) + payload
    return bytes([kind, 255]) + struct.pack("<I", size) + payload


def cut(buffer):
    """Whole messages at the front of `buffer`: (type, payload, framed length), and the rest."""
    messages = []
    at = 0
    while len(buffer) - at >= 2:
        kind, size = buffer[at], buffer[at + 1]
        header = 2
        if size == 254:
            if len(buffer) - at < 4:
                break
            size, header = struct.unpack_from("<H", buffer, at + 2)[0], 4
        elif size == 255:
            if len(buffer) - at < 6:
                break
            size, header = struct.unpack_from("<I", buffer, at + 2)[0], 6
        if len(buffer) - at < header + size:
            break
        messages.append((kind, bytes(buffer[at + header:at + header + size]), header + size))
        at += header + size
    return messages, buffer[at:]


class Player(threading.Thread):
    def __init__(self, name, address, ready, stop_sending, finish):
        super().__init__(daemon=True)
        self.name, self.address = name, address
        self.ready, self.stop_sending, self.finish = ready, stop_sending, finish
        self.key = bytes(16)
        self.peer = None
        self.received = 0  # bytes of counted messages read, over all connections
        self.sent = 0  # bytes of the stream sent, over all connections
        self.retained = []  # (end position, framed bytes) not yet acknowledged by `taken`
        self.got = {}  # sender peer -> sequence numbers, in arrival order
        self.last_seq = -1
        self.resumes = 0
        self.resent = 0  # retained sends sent again after a resume
        self.next_attempt = 0.0
        self.missed = 0
        self.errors = []
        self.sock = None
        self.buffer = b""
        self.last_heard = time.monotonic()

    # --- the connection ---
    def open(self, deadline):
        while not self.try_open(deadline):
            if time.monotonic() > deadline:
                raise RuntimeError("%s: no connection" % self.name)
            time.sleep(0.2)

    def try_open(self, deadline):
        """One attempt, bounded by a short time-out, so that the player keeps sending meanwhile."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind((self.address, 0))
        sock.settimeout(0.3)
        try:
            sock.connect((SERVER_IP, PORT))
            sock.sendall(HANDSHAKE4 + frame(0x00, b"\x00" + self.key + struct.pack("<Q", self.received)))
            self.sock, self.buffer = sock, b""
            answer = self.next_message(deadline, counted=False)
            status = answer[1][1]
            if answer[0] != 0x00 or status not in (1, 2):
                raise RuntimeError("refused: %r" % (answer,))
            self.peer = struct.unpack_from("<H", answer[1], 2)[0]
            self.key = answer[1][4:20]
            taken = struct.unpack_from("<Q", answer[1], 20)[0]
            self.sock.settimeout(None)
            self.sock.setblocking(False)
            self.last_heard = time.monotonic()
            if status == 2:
                self.resumes += 1
                self.acknowledged(taken)
                self.resent += len(self.retained)
                for _, bytes_ in self.retained:  # what did not arrive, again, in order
                    self.write(bytes_)
            return True
        except (OSError, RuntimeError, IndexError):
            sock.close()
            self.sock = None
            return False

    def write(self, data):
        try:
            self.sock.sendall(data)
        except (BlockingIOError, OSError):
            pass  # a dead link: what is retained goes again after the resume

    def send_counted(self, kind, payload):
        data = frame(kind, payload)
        self.sent += len(data)
        self.retained.append((self.sent, data))
        if self.sock is not None:
            self.write(data)

    def acknowledged(self, taken):
        self.retained = [(end, data) for end, data in self.retained if end > taken]

    def next_message(self, deadline, counted=True):
        while True:
            messages, rest = cut(self.buffer)
            if messages:
                kind, payload, length = messages[0]
                self.buffer = self.buffer[length:]
                if counted and kind not in (0xC0, 0xD0):
                    self.received += length
                return kind, payload
            if time.monotonic() > deadline:
                raise RuntimeError("%s: nothing arrived" % self.name)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("%s: closed" % self.name)
            self.buffer += chunk

    def take(self, kind, payload):
        if kind == 0x21:
            sender = struct.unpack_from("<H", payload, 3)[0]
            self.got.setdefault(sender, []).append(int(payload[5:].decode()))
        elif kind == 0xB0 and len(payload) == 8:
            self.acknowledged(struct.unpack("<Q", payload)[0])
        elif kind == 0xD0:
            self.missed += struct.unpack_from("<I", payload)[0]
            self.received += struct.unpack_from("<Q", payload, 4)[0]

    def pump(self):
        """Reads what waits; notices a link silent for 5 s (heartbeats come every 3 s)."""
        if self.sock is not None:
            try:
                while True:
                    chunk = self.sock.recv(65536)
                    if not chunk:
                        raise OSError("closed")
                    self.buffer += chunk
                    self.last_heard = time.monotonic()
            except BlockingIOError:
                pass
            except OSError:
                self.sock.close()
                self.sock = None
            messages, self.buffer = cut(self.buffer)
            for kind, payload, length in messages:
                if kind not in (0xC0, 0xD0):
                    self.received += length
                self.take(kind, payload)
        if self.sock is not None and time.monotonic() - self.last_heard > 5:
            self.sock.close()
            self.sock = None
        if self.sock is None and time.monotonic() >= self.next_attempt:
            self.next_attempt = time.monotonic() + 0.5
            self.try_open(time.monotonic() + 2)

    def run(self):
        try:
            self.open(time.monotonic() + 10)
            self.send_counted(0x00, b"\x01" + self.name.encode())
            self.send_counted(0x00, b"\x02\x00room")
            self.ready.wait()
            next_send = next_keepalive = time.monotonic()
            while not self.finish.is_set():
                now = time.monotonic()
                if now >= next_send and not self.stop_sending.is_set():
                    self.last_seq += 1
                    self.send_counted(0x21, b"\x07\x00\x00" + str(self.last_seq).encode())
                    next_send = now + 0.1
                if now >= next_keepalive:
                    self.send_counted(0x90, struct.pack("<Q", self.received))
                    next_keepalive = now + 1.0
                if self.sock is not None:
                    select.select([self.sock], [], [], 0.02)
                else:
                    time.sleep(0.02)
                self.pump()
            # Goodbye, then the graceful close: our side shut, read until the server's FIN.
            if self.sock is None:
                self.open(time.monotonic() + 5)
            self.write(frame(0x00, b"\x05"))
            self.sock.shutdown(socket.SHUT_WR)
            end = time.monotonic() + 2
            self.sock.setblocking(True)
            self.sock.settimeout(0.5)
            while time.monotonic() < end:
                try:
                    chunk = self.sock.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    break
                self.buffer += chunk
            messages, self.buffer = cut(self.buffer)
            for kind, payload, length in messages:
                self.take(kind, payload)
            if not any(kind == 0xC0 and payload[:1] == b"\x09" for kind, payload, _ in messages):
                self.errors.append("no Closing 9 Goodbye after the Goodbye")
        except Exception as error:  # reported with the other checks
            self.errors.append(repr(error))


def clients(dark_address):
    """The players, in the clients' namespace; prints the verdict."""
    ready, stop_sending, finish = threading.Event(), threading.Event(), threading.Event()
    players = [Player(name, address, ready, stop_sending, finish)
               for name, address in (("ann", dark_address), ("bob", "10.77.1.1"), ("cid", "10.77.1.2"))]
    for player in players:
        player.start()
    time.sleep(1.5)
    ready.set()
    print("go", flush=True)  # the orchestrator darkens ann's link 2 s from now, for 8 s
    time.sleep(2 + DARK_SECONDS + 6)
    stop_sending.set()
    time.sleep(3)
    finish.set()
    for player in players:
        player.join(10)
    failures = []
    for player in players:
        failures += ["%s: %s" % (player.name, error) for error in player.errors]
        for other in players:
            if other is player:
                continue
            got = player.got.get(other.peer, [])
            if got != list(range(other.last_seq + 1)):
                dupes = len(got) - len(set(got))
                failures.append("%s from %s: %d messages, %d duplicates, expected 0..%d; first bad at %s" % (
                    player.name, other.name, len(got), dupes, other.last_seq,
                    next((i for i, seq in enumerate(got) if seq != i), len(got))))
        print("%s: sent %d, resumes %d, sent again %d, missed %d, received %s" % (
            player.name, player.last_seq + 1, player.resumes, player.resent, player.missed,
            {p.name: len(player.got.get(p.peer, [])) for p in players if p is not player}), flush=True)
    if players[0].resumes == 0:
        failures.append("ann never took its session back: the link did not go dark?")
    for failure in failures:
        print("FAIL " + failure, flush=True)
    print("PASS" if not failures else "FAILED", flush=True)
    return 0 if not failures else 1


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "clients":
        return clients(sys.argv[2])
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    server = os.path.abspath(sys.argv[1])
    wan = sys.argv[2] if len(sys.argv) > 2 else "/work/shared/wan/wan.sh"
    started = time.monotonic()
    subprocess.run([wan, "down", NAME], capture_output=True)
    subprocess.run([wan, "up", NAME, "--both", "delay=20,queue=200"], check=True, capture_output=True)
    log = open("/tmp/%s-server.log" % NAME, "w")
    server_process = subprocess.Popen(["ip", "netns", "exec", NAME + "-s", server], stdout=log,
                                      stderr=subprocess.STDOUT)
    try:
        time.sleep(0.5)
        players = subprocess.Popen(["ip", "netns", "exec", NAME + "-c", sys.executable, os.path.abspath(__file__),
                                    "clients", "10.77.1.3"], stdout=subprocess.PIPE, text=True)
        line = players.stdout.readline()
        if line.strip() == "go":
            time.sleep(2)
            subprocess.run([wan, "ctl", NAME, "dark 10.77.1.3 %d" % (DARK_SECONDS * 1000)], check=True,
                           capture_output=True)
        else:
            print(line, end="")
        output, _ = players.communicate(timeout=100)
        print(output, end="")
        status = players.returncode
    except subprocess.TimeoutExpired:
        players.kill()
        print("FAILED: the players did not finish in time")
        status = 1
    finally:
        server_process.terminate()
        try:
            server_process.wait(5)
        except subprocess.TimeoutExpired:
            server_process.kill()
        subprocess.run([wan, "down", NAME], capture_output=True)
    print("took %.1f s; server log in /tmp/%s-server.log" % (time.monotonic() - started, NAME))
    return status


if __name__ == "__main__":
    sys.exit(main())
