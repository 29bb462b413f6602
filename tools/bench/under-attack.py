#!/usr/bin/env python3
"""Attacks the Ostavin server from outside, as an adversary would, and measures what it does.

usage: tools/bench/under-attack.py --server PATH [options]

Each scenario (and each part of one) starts its own server process from PATH, on 127.0.0.1:6123
in the network namespace this script runs in, and stops it at the end. The script owns the
server's standard output: a file in a scratch folder (--log-dir keeps them), or for scenario 4 a
pseudo-terminal that it reads at its own pace. Server CPU is utime + stime from /proc/PID/stat
over each measured window, in % of one core. KB is 1000 bytes, KiB 1024. Every client sends a
keep-alive every second unless a scenario says otherwise, and every loop ends on a deadline.

  1 slow readers behind a flooder: one client sends --flood-size (8192) data-byte channel
    messages as fast as TCP takes them into a channel whose other members read continuously at
    fixed rates (--rates, KB/s: 20 50 100 200): every 5 ms each reads what its rate allows (100
    to 1,000 bytes at these rates), never more than 50 ms of its rate at once, for --flood-seconds
    (25). All readers in one run; with --alone also each rate alone. Then a second run: a reader
    that reads at --stop-rate (100) KB/s for --stop-after (5) s, then stops reading (its
    keep-alives go on), watched for up to --stop-wait (15) s more. Per reader: bytes, achieved
    rate and its slowest and fastest whole second (over the time it read), dropped or not (its
    connection closed, or a MemberLeft about it seen by the flooder) and when; the flooder's rate
    (bytes its socket took per second, also until the first drop).
  2 connection burst: --burst (100) clients start non-blocking connects at once and each sends
    its 14-byte handshake as soon as its connect completes; --rounds (3) rounds, everything closed
    between rounds and the next one started once the server holds no connection. Per round:
    admitted, refused (Server is full), closed or reset without an answer, no answer within
    --burst-wait (2) s. With --admission-bench PATH, a fresh server is then churned by that tool
    (--silent 15, its defaults otherwise): its share of prompt clients admitted within 1 s.
  3 room freezer: a channel of --honest (98) honest members, each sending a --honest-size (32)
    data-byte channel message --honest-rate (20) times a second (evenly spread), a probe pair (one
    sends a message with its send time every --probe-interval s, 0.02; the other times it and
    every honest message), and an attacker with a --attacker-rcvbuf (4096) byte SO_RCVBUF, in a
    process of its own, that sends --attacker-size (8192) byte peer messages to itself to keep
    about --attacker-backlog-kib (512) KiB queued for it in the server, and reads only to keep the
    server from counting it as stalled: --attacker-read-interval (1) s after its backlog started
    it reads for at most 1 s, acknowledging each read at once, until the server's send queue
    toward it is down to half the largest seen (see Attacker); --freeze-seconds (30) s. Variant 2
    (--variants "1 2"): four channels of 25 honest members (the probes in the first), the attacker
    in all four. Reports probe latency p50/p99/max, the latency of the honest messages the probe
    received, the share of 100 ms windows in which it received nothing, honest members dropped,
    and when the attacker was dropped, if it was. --no-attacker gives the same run without it.
  4 terminal not read: the server's standard output and error are a pseudo-terminal. The script
    reads it freely during setup, then stops reading it for --tty-stall (8) s while one client
    floods SetName requests alternating two 200-byte names, --tty-idle (4) idle clients send a
    keep-alive every 2 s, and a probe pair measures relay latency; then it reads the terminal at
    --tty-rate (200) KB/s for --tty-after (10) s, then freely until it is quiet. Reports idle
    clients and probes the server timed out or dropped, probe latency during and after the stall,
    probe messages relayed during the stall, and log lines: SetName requests answered, their lines
    read, lost, and those the server counted as dropped.
  5 amplification and log volume, standard output a file (--amp-parts abc): (a) a client whose
    name is 255 control bytes sends 3-byte ChannelList requests as fast as TCP takes them for
    --amp-seconds (5) s, beside a probe pair: log bytes/s, lines/s, log bytes per byte the server
    read from it, TCP bytes out per byte in, probe p99; (b) --amp-clients (124) clients, the
    others split over 4 channels (31/31/31/30, the probe pair in the first; --rename-shared puts
    every one in all four), one attacker member of all four alternating two 255-byte names as
    fast as it can for --rename-seconds (10) s: bytes in (read by the server), bytes out (summed
    at every receiver, until 0.5 s quiet), probe p99, and the largest gap between heartbeats at
    four idle members (one per channel); (c) for --reconnect-seconds (5) s one client connects,
    sends its handshake and 5 channel messages with a 2-byte payload (too short), closes, and
    again: connections, and the log they caused (until the log stops growing) in bytes and lines
    per second of the attack.
  6 UDP flood: --udp-members (126) members of one channel, all registered for UDP: an attacker
    that sends --udp-size (65507) byte channel datagrams as fast as the server's socket takes
    them (from a process of its own, in bursts of 16, pausing 0.5 ms whenever the kernel dropped
    some at the server's full queue) for --udp-seconds (10) s, a TCP probe pair, and passive
    sinks of which four count what they receive (the rest never read). Reports probe
    p50/p99/max, server CPU (also per second), datagrams sent and relayed to each counting sink.
  7 integrity under back-pressure: one sender sends channel messages of random data sizes from 16
    to 65529 bytes (the largest channel message: framed, 65536 bytes), each with its sequence
    number, size and CRC-32 of its data, as fast as TCP takes them, for --integrity-seconds (15)
    s, to readers at --integrity-rates (KB/s, 0 = unpaced: 0 1000 100); then every reader reads
    freely until it has all or is quiet for 2 s. Per reader: received, lost, reordered, corrupt
    (each must be 0), missing at the end, dropped.

Other options: --scenarios "1 3" picks scenarios, --json prints one JSON object per scenario on
standard output (summaries then go to standard error). Needs python3 only. Run it as root in a
network namespace of its own:
  ip netns add NAME; ip netns exec NAME ip link set lo up
  ip netns exec NAME tools/bench/under-attack.py --server build/src/ostavin-server
Exit status: 0 after a run, 1 when setup failed, 2 for bad options.
"""

import argparse
import bisect
import errno
import fcntl
import json
import mmap
import os
import random
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time
import zlib

HOST, PORT = "127.0.0.1", 6123
ADDRESS = (HOST, PORT)
HANDSHAKE = b"\x00\x00\x0b\x00revision 3"
KEEPALIVE = b"\x90\x00"
RESPONSE, CHANNEL, PEER, MEMBER, HEARTBEAT = 0x00, 0x20, 0x30, 0x90, 0xB0
SET_NAME, JOIN, CHANNEL_LIST = 1, 2, 4
PEER_LIMIT = 128
LARGEST_CHANNEL_DATA = 65529   # 4-byte header + tag + channel + data = 65536
SETUP_TIMEOUT = 10.0           # seconds for any step of setup
KEEPALIVE_PERIOD = 1.0
PROBE_TAG, HONEST_TAG = 1, 0
CLK_TCK = os.sysconf("SC_CLK_TCK")
KIB = 1024
SIOCOUTQNSD = 0x894B           # bytes of a socket's send queue not yet sent (linux/sockios.h)


class SetupError(Exception):
    pass


def frame(type_byte, payload):
    # Writers use the shortest header class.
    n = len(payload)
    if n <= 253:
        return bytes([type_byte, n]) + payload
    if n <= 65534:
        return bytes([type_byte, 254]) + struct.pack("<H", n) + payload
    return bytes([type_byte, 255]) + struct.pack("<I", n) + payload


def set_name(name):
    return frame(RESPONSE, bytes([SET_NAME]) + name)


def join_request(channel_name):
    return frame(RESPONSE, bytes([JOIN, 0]) + channel_name)


def channel_message(channel, data, tag=HONEST_TAG):
    return frame(CHANNEL, struct.pack("<BH", tag, channel) + data)


def timed_data(seq, size):
    # Send time and sequence number lead the data, so that any receiver can time it.
    head = struct.pack("<QI", time.monotonic_ns(), seq)
    return head + bytes(max(0, size - len(head)))


def percentile(sorted_values, q):
    if not sorted_values:
        return None
    rank = max(1, -(-int(q * 1000) * len(sorted_values) // 1000))
    return sorted_values[min(len(sorted_values), rank) - 1]


def latency_summary(values_ms):
    v = sorted(values_ms)
    r = lambda x: None if x is None else round(x, 2)
    return {"count": len(v), "p50_ms": r(percentile(v, 0.50)), "p99_ms": r(percentile(v, 0.99)),
            "max_ms": r(v[-1] if v else None)}


def latency_text(s):
    if not s["count"]:
        return "none received"
    return f"p50 {s['p50_ms']} ms, p99 {s['p99_ms']} ms, max {s['max_ms']} ms ({s['count']} messages)"


def socket_queue(sock, request):
    buf = fcntl.ioctl(sock.fileno(), request, b"\0\0\0\0")
    return struct.unpack("i", buf)[0]


# --- Clients. ---

FULL, COUNT = 0, 1   # parse every message / only count bytes


class Client:
    """One non-blocking TCP client: an output queue, and either a parser or a byte counter."""

    def __init__(self, name, rcvbuf=None):
        self.name = name if isinstance(name, bytes) else name.encode()
        self.label = self.name.decode("latin-1")[:40]
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            # Before connect, so the window is small from the first segment.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.setblocking(False)
        status = self.sock.connect_ex(ADDRESS)
        if status not in (0, errno.EINPROGRESS):
            self.sock.close()
            raise SetupError(f"{self.label}: connect failed: {os.strerror(status)}")
        self.fd = self.sock.fileno()
        self.out = bytearray()
        self.inbuf = bytearray()
        self.mode = FULL
        self.hub = None
        self.peer_id = None
        self.accepted = None          # True, False (refused) or None (no answer yet)
        self.refusal = b""
        self.closed_at = None         # when the connection was found closed
        self.close_reason = None
        self.received = 0             # bytes read
        self.written = 0              # bytes the socket took
        self.keep_responses = True    # setup keeps answers; a flood only counts them
        self.responses = []
        self.response_counts = {}
        self.heartbeats = None        # a list of receipt times when heartbeats are tracked
        self.on_message = None        # called with (client, type, payload bytes, now)
        self.keepalive_period = KEEPALIVE_PERIOD
        self.next_keepalive = 0.0
        self.keepalives = True
        self.mask = 0                 # the events it is registered for
        # The first requests may ride behind the handshake.
        self.queue(HANDSHAKE + set_name(self.name))

    @property
    def closed(self):
        return self.closed_at is not None

    def queue(self, data):
        self.out += data
        if self.hub:
            self.hub.dirty.add(self)

    def mark_closed(self, reason, now=None):
        if self.closed_at is None:
            self.closed_at = now or time.monotonic()
            self.close_reason = reason
            if self.hub:
                self.hub.forget(self)

    def flush(self):
        if not self.out or self.closed:
            return 0
        try:
            n = self.sock.send(self.out)
        except (BlockingIOError, InterruptedError):
            return 0
        except OSError as e:
            if e.errno == errno.ENOTCONN:   # the connect is still under way
                return 0
            self.mark_closed(f"send: {e.strerror}")
            return 0
        del self.out[:n]
        self.written += n
        return n

    def read(self, now, limit=262144):
        if self.closed:
            return 0
        try:
            data = self.sock.recv(limit)
        except (BlockingIOError, InterruptedError):
            return 0
        except OSError as e:
            if e.errno == errno.ENOTCONN:
                return 0
            self.mark_closed(f"receive: {e.strerror}", now)
            return 0
        if not data:
            self.mark_closed("closed by the server", now)
            return 0
        self.received += len(data)
        if self.mode == FULL:
            self.inbuf += data
            self.parse(now)
        return len(data)

    def parse(self, now):
        buf = self.inbuf
        pos, end = 0, len(buf)
        while end - pos >= 2:
            type_byte, marker = buf[pos], buf[pos + 1]
            if marker <= 253:
                head, size = 2, marker
            elif marker == 254:
                if end - pos < 4:
                    break
                head, size = 4, buf[pos + 2] | buf[pos + 3] << 8
            else:
                if end - pos < 6:
                    break
                head, size = 6, struct.unpack_from("<I", buf, pos + 2)[0]
            if end - pos < head + size:
                break
            start = pos + head
            category = type_byte & 0xF0
            if category in (CHANNEL, PEER):
                if self.on_message:
                    self.on_message(self, type_byte, bytes(buf[start:start + size]), now)
            elif type_byte == MEMBER and size == 4:   # MemberLeft; a MemberUpdate is longer
                channel, peer = struct.unpack_from("<HH", buf, start)
                if self.hub:
                    self.hub.member_left(self, channel, peer, now)
            elif type_byte == HEARTBEAT:
                if self.heartbeats is not None:
                    self.heartbeats.append(now)
            elif type_byte == RESPONSE and size >= 2:
                code = buf[start]
                if code == 0:
                    self.accepted = buf[start + 1] == 1
                    if self.accepted and size >= 4:
                        self.peer_id = buf[start + 2] | buf[start + 3] << 8
                    else:
                        self.refusal = bytes(buf[start + 2:start + size])
                else:
                    self.response_counts[code] = self.response_counts.get(code, 0) + 1
                    if self.keep_responses:
                        self.responses.append(bytes(buf[start:start + size]))
            pos = start + size
        del buf[:pos]

    def count_only(self):
        self.mode = COUNT
        self.inbuf.clear()

    def close(self):
        if self.hub:
            self.hub.forget(self)
        self.sock.close()
        if self.closed_at is None:
            self.closed_at = time.monotonic()
            self.close_reason = "closed by the script"


class Hub:
    """Drives many clients on one thread. "fast" clients wake the loop when readable; "bulk"
    clients are read once per tick (a crowd read in one sweep costs far fewer system calls);
    "manual" clients are read by the scenario itself (paced readers)."""

    def __init__(self):
        self.fast = select.epoll()
        self.bulk = select.epoll()
        self.by_fd = {}
        self.kind = {}
        self.dirty = set()
        self.clients = []
        self.left = []             # (peer, channel, time, seen by)
        self.left_about = {}       # peer → first time a MemberLeft about it was seen
        self.next_keepalives = 0.0

    def add(self, c, kind="fast"):
        c.hub = self
        self.clients.append(c)
        self.by_fd[c.fd] = c
        self.kind[c.fd] = kind
        c.mask = 0
        if kind != "manual":
            c.mask = select.EPOLLIN
            (self.fast if kind == "fast" else self.bulk).register(c.fd, c.mask)
        if c.out:
            self.dirty.add(c)
        return c

    def move(self, c, kind):
        if c.closed or self.kind.get(c.fd) == kind:
            return
        self._unregister(c)
        self.kind[c.fd] = kind
        c.mask = 0
        if kind != "manual":
            c.mask = select.EPOLLIN
            (self.fast if kind == "fast" else self.bulk).register(c.fd, c.mask)

    def _unregister(self, c):
        kind = self.kind.get(c.fd)
        if kind and kind != "manual" and c.mask:
            try:
                (self.fast if kind == "fast" else self.bulk).unregister(c.fd)
            except (OSError, ValueError):
                pass
        c.mask = 0

    def forget(self, c):
        self._unregister(c)
        self.kind[c.fd] = "manual"
        self.dirty.discard(c)

    def member_left(self, seen_by, channel, peer, now):
        self.left.append((peer, channel, now, seen_by.label))
        self.left_about.setdefault(peer, now)

    def flush(self):
        for c in list(self.dirty):
            c.flush()
            if not c.out or c.closed:
                self.dirty.discard(c)
                want = select.EPOLLIN
            else:
                want = select.EPOLLIN | select.EPOLLOUT
            # Only fast clients wait for room; the others are retried at every pass.
            if not c.closed and self.kind.get(c.fd) == "fast" and c.mask != want:
                self.fast.modify(c.fd, want)
                c.mask = want

    def keepalives(self, now):
        if now < self.next_keepalives:
            return
        self.next_keepalives = now + 0.1
        for c in self.clients:
            if c.keepalives and not c.closed and now >= c.next_keepalive:
                c.next_keepalive = now + c.keepalive_period
                c.queue(KEEPALIVE)

    def wait(self, timeout):
        """One pass over the fast clients: flush, wait up to `timeout` seconds, read."""
        self.flush()
        events = self.fast.poll(max(0.0, timeout))
        now = time.monotonic()
        for fd, ev in events:
            c = self.by_fd.get(fd)
            if c is None or c.closed:
                continue
            if ev & select.EPOLLOUT:
                c.flush()
                if not c.out:
                    self.dirty.discard(c)
            if ev & (select.EPOLLIN | select.EPOLLERR | select.EPOLLHUP):
                c.read(now)
        return now

    def sweep(self):
        """Reads every bulk client that has bytes waiting, once."""
        now = time.monotonic()
        for fd, _ in self.bulk.poll(0):
            c = self.by_fd.get(fd)
            if c is not None and not c.closed:
                c.read(now)
        return now

    def pump_until(self, done, what, timeout=SETUP_TIMEOUT, watch=None):
        """Setup only: runs every client until done() holds; a watched client that closes fails."""
        deadline = time.monotonic() + timeout
        watch = self.clients if watch is None else watch
        while not done():
            now = time.monotonic()
            if now > deadline:
                raise SetupError(f"timed out waiting for {what}")
            self.keepalives(now)
            self.wait(0.01)
            self.sweep()
            for c in watch:
                if c.mode == FULL and c.accepted is False:
                    raise SetupError(f"{c.label}: connect refused: {c.refusal!r} ({what})")
                if c.closed:
                    raise SetupError(f"{c.label}: {c.close_reason} during setup ({what})")

    def close(self):
        for c in self.clients:
            c.close()
        self.fast.close()
        self.bulk.close()


def take_response(c, code):
    for i, r in enumerate(c.responses):
        if r[0] == code:
            return c.responses.pop(i)
    return None


def admit(hub, names, kind="fast", rcvbuf=None):
    """Connects one client per name, sends handshake and SetName, waits for both answers. A few at
    a time: a server may hold only a few connections before their handshake (16 here), and setup
    is not the place to measure what it does with more."""
    clients = []
    for i in range(0, len(names), 8):
        batch = [hub.add(Client(n, rcvbuf=rcvbuf), kind) for n in names[i:i + 8]]
        hub.pump_until(lambda: all(c.peer_id is not None and any(r[0] == SET_NAME for r in c.responses)
                                   for c in batch), f"{len(batch)} clients to be admitted and named",
                       watch=batch)
        clients += batch
    for c in clients:
        answer = take_response(c, SET_NAME)
        if answer[1] != 1:
            raise SetupError(f"{c.label}: name refused: {answer[2:]!r}")
    return clients


def join(hub, clients, channel_name):
    """The first client creates the channel, the others join together; returns its ID."""
    channel_name = channel_name.encode()

    def answered(group):
        return lambda: all(any(r[0] == JOIN for r in c.responses) for c in group)

    def check(c):
        answer = take_response(c, JOIN)
        if answer[1] != 1:
            raise SetupError(f"{c.label}: join {channel_name!r} refused: {answer[2:]!r}")
        length = answer[3]
        return struct.unpack_from("<H", answer, 4 + length)[0]

    clients[0].queue(join_request(channel_name))
    hub.pump_until(answered(clients[:1]), f"{clients[0].label} to create {channel_name!r}")
    channel = check(clients[0])
    for c in clients[1:]:
        c.queue(join_request(channel_name))
    hub.pump_until(answered(clients[1:]), f"{len(clients) - 1} clients to join {channel_name!r}")
    for c in clients[1:]:
        if check(c) != channel:
            raise SetupError(f"{c.label}: joined another channel than {channel_name!r}")
    return channel


class ProbePair:
    """A sender that puts its send time into a message every `interval` s and a receiver that
    times it: the latency an honest member of the channel sees."""

    def __init__(self, channel, sender, receiver, interval):
        self.channel, self.sender, self.receiver, self.interval = channel, sender, receiver, interval
        self.seq = 0
        self.next_send = None
        self.samples = []          # (receipt time, latency ms)
        self.honest = []           # the same for honest members' messages it receives
        receiver.on_message = self.on_message

    def on_message(self, c, type_byte, payload, now):
        if len(payload) < 17:
            return
        sent_ns = struct.unpack_from("<Q", payload, 5)[0]
        latency = now * 1e3 - sent_ns / 1e6
        if payload[0] == PROBE_TAG:
            self.samples.append((now, latency))
        elif payload[0] == HONEST_TAG:
            self.honest.append((now, latency))

    def start(self, now):
        self.next_send = now

    def due(self):
        return self.next_send if self.next_send is not None else float("inf")

    def step(self, now):
        if self.next_send is None or now < self.next_send or self.sender.closed:
            return
        self.sender.queue(channel_message(self.channel, timed_data(self.seq, 16), PROBE_TAG))
        self.sender.flush()
        self.seq += 1
        self.next_send += self.interval
        if self.next_send < now:          # the loop fell behind: no catch-up burst
            self.next_send = now + self.interval

    def summary(self, start=None, end=None, honest=False):
        """Latency of the messages sent between start and end (all by default)."""
        rows = self.honest if honest else self.samples
        return latency_summary([ms for t, ms in rows if (start is None or t - ms / 1e3 >= start)
                                and (end is None or t - ms / 1e3 < end)])


# --- The server process. ---

def server_sockets():
    """The sockets of this network namespace on port 6123: TCP (state, remote port, tx, rx)
    with the server's port as local port, and whether a UDP socket is bound to it."""
    tcp = []
    udp = False
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) != PORT:
                        continue
                    tx, rx = (int(v, 16) for v in fields[4].split(":"))
                    tcp.append((fields[3], int(fields[2].rsplit(":", 1)[1], 16), tx, rx))
        except OSError:
            pass
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                next(f)
                udp = udp or any(int(line.split()[1].rsplit(":", 1)[1], 16) == PORT for line in f)
        except OSError:
            pass
    return tcp, udp


def server_queue_toward(client_port):
    """(send queue, receive queue) of the server's socket of one client connection; None once the
    server has closed it."""
    try:
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "01" and int(fields[1].rsplit(":", 1)[1], 16) == PORT \
                        and int(fields[2].rsplit(":", 1)[1], 16) == client_port:
                    tx, rx = (int(v, 16) for v in fields[4].split(":"))
                    return tx, rx
    except OSError:
        pass
    return None


class Server:
    """One server process with its standard output and error on a file or a pseudo-terminal."""

    keep_logs = False   # --log-dir given: every log stays for a look afterwards

    def __init__(self, path, log_dir, tag, tty=False):
        self.path, self.tty = path, tty
        self.keep_log = self.keep_logs
        self.log_path = os.path.join(log_dir, f"server-{tag}.log")
        self.master = None
        tcp, udp = server_sockets()
        if any(state == "0A" for state, _, _, _ in tcp) or udp:
            raise SetupError(f"port {PORT} is taken in this network namespace; run the script in "
                             "a namespace of its own")
        if tty:
            self.master, slave = os.openpty()
            os.set_blocking(self.master, False)
            out = slave
        else:
            out = os.open(self.log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o644)
        try:
            self.process = subprocess.Popen([path], stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        except OSError as e:
            if self.master is not None:
                os.close(self.master)
            raise SetupError(f"cannot start {path}: {e}")
        finally:
            os.close(out)
        self.pid = self.process.pid
        deadline = time.monotonic() + 5.0
        while True:
            tcp, udp = server_sockets()
            if any(state == "0A" for state, _, _, _ in tcp) and udp:
                break
            if self.process.poll() is not None or time.monotonic() > deadline:
                said = b""
                if not tty:
                    with open(self.log_path, "rb") as f:
                        said = f.read(400)
                self.stop()
                raise SetupError(f"{path} did not start listening on port {PORT} within 5 s"
                                 + (f"; it wrote {said!r}" if said else ""))
            if self.master is not None:
                self.drain_tty(65536)
            time.sleep(0.02)

    def drain_tty(self, limit):
        try:
            return os.read(self.master, limit)
        except (BlockingIOError, OSError):
            return b""

    def cpu_seconds(self):
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / CLK_TCK
        except OSError:
            return None

    def log_size(self):
        try:
            return os.path.getsize(self.log_path)
        except OSError:
            return 0

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(3)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(3)
        if self.master is not None:
            os.close(self.master)
            self.master = None
        if not self.keep_log:
            try:
                os.remove(self.log_path)   # a flood's log can take gigabytes
            except OSError:
                pass


class CpuWindow:
    """The server's CPU time over a window, in % of one core."""

    def __init__(self, server):
        self.server = server
        self.t0, self.c0 = time.monotonic(), server.cpu_seconds()

    def percent(self):
        c1, t1 = self.server.cpu_seconds(), time.monotonic()
        if c1 is None or self.c0 is None or t1 <= self.t0:
            return None
        return round(100 * (c1 - self.c0) / (t1 - self.t0), 1)


def log_counts(path, start=0, end=None, patterns=()):
    """Lines and bytes of the log file between two offsets, and lines that hold each pattern."""
    counts = {p: 0 for p in patterns}
    lines = 0
    size = 0
    try:
        with open(path, "rb") as f:
            f.seek(start)
            left = None if end is None else end - start
            tail = b""
            while left is None or left > 0:
                chunk = f.read(1 << 22 if left is None else min(1 << 22, left))
                if not chunk:
                    break
                if left is not None:
                    left -= len(chunk)
                size += len(chunk)
                lines += chunk.count(b"\n")
                if patterns:
                    block = tail + chunk
                    cut = block.rfind(b"\n") + 1
                    for p in patterns:
                        counts[p] += block[:cut].count(p)
                    tail = block[cut:]
    except OSError:
        pass
    return lines, size, counts


def bytes_taken(c):
    """Bytes of a client's stream that the server has read: written, less what its own socket has
    not sent yet and what waits unread in the server's socket."""
    queues = server_queue_toward(c.sock.getsockname()[1]) or (0, 0)
    return c.written - socket_queue(c.sock, SIOCOUTQNSD) - queues[1]


def who_dropped(hub, clients, since):
    """Clients that the server closed or that others saw leave, with the time after `since`."""
    out = {}
    for c in clients:
        times = []
        if c.closed and c.close_reason != "closed by the script":
            times.append(c.closed_at)
        if c.peer_id is not None and c.peer_id in hub.left_about:
            times.append(hub.left_about[c.peer_id])
        if times:
            out[c.label] = round(min(times) - since, 2)
    return out


# --- Scenario 1: slow readers behind a flooder. ---

class PacedReader:
    """Takes at most `rate` bytes a second, every 5 ms what the rate allows, never more than
    50 ms of it at once (no catch-up burst after a lull)."""

    def __init__(self, client, rate):
        self.c, self.rate = client, rate
        self.allowance = 0.0
        self.last = None
        self.stopped = False
        self.reads = []            # (seconds since the start, bytes)

    def step(self, now, origin):
        if self.stopped or self.c.closed:
            self.last = now
            return
        if self.last is not None:
            self.allowance = min(self.allowance + self.rate * (now - self.last), self.rate * 0.05)
        self.last = now
        while self.allowance >= 1:
            n = self.c.read(now, int(min(self.allowance, 4096)))
            if not n:
                break
            self.allowance -= n
            self.reads.append((now - origin, n))

    def taken(self, until):
        return sum(n for t, n in self.reads if t < until)

    def whole_seconds(self, until):
        # Whole seconds only, the first left out (the first bytes are on their way).
        per_second = {}
        for t, n in self.reads:
            per_second[int(t)] = per_second.get(int(t), 0) + n
        return [per_second.get(s, 0) for s in range(1, int(until))]


def flood_run(args, log_dir, tag, rates, stop_after=None, watch_seconds=None):
    server = Server(args.server, log_dir, tag)
    hub = Hub()
    try:
        flooder = admit(hub, ["flooder"])[0]
        readers = admit(hub, [f"reader-{i}-{r:g}" for i, r in enumerate(rates)])
        channel = join(hub, [flooder] + readers, "flood")
        paced = []
        for c, r in zip(readers, rates):
            hub.move(c, "manual")
            paced.append(PacedReader(c, r * 1000))
        seq = 0
        payload_size = args.flood_size
        start = time.monotonic()
        seconds = watch_seconds if watch_seconds else args.flood_seconds
        end = start + seconds
        cpu = CpuWindow(server)
        base_written = flooder.written
        flooder_marks = []     # (seconds since start, bytes written) every 0.25 s
        next_mark = start
        next_tick = start
        while True:
            now = time.monotonic()
            if now >= end:
                break
            while len(flooder.out) < 65536 and not flooder.closed:
                flooder.queue(channel_message(channel, struct.pack("<I", seq) + bytes(payload_size - 4)))
                seq += 1
            hub.keepalives(now)
            now = hub.wait(max(0.0, min(next_tick - now, end - now)))
            if now >= next_mark:
                next_mark += 0.25
                flooder_marks.append((now - start, flooder.written))
            if now >= next_tick:
                next_tick = max(next_tick + 0.005, now)
                for p in paced:
                    p.step(now, start)
                    if stop_after is not None and now - start >= stop_after:
                        p.stopped = True
                for p in paced:
                    p.c.flush()
            if stop_after is not None:
                r = readers[0]
                if r.closed or r.peer_id in hub.left_about:
                    break
        elapsed = time.monotonic() - start
        cpu_percent = cpu.percent()
        dropped = who_dropped(hub, readers, start)
        result = {
            "rates_kb_s": rates, "seconds": round(elapsed, 2), "message_bytes": payload_size,
            "flooder_kb_s": round((flooder.written - base_written) / elapsed / 1000, 1),
            "flooder_dropped": flooder.closed,
            "server_cpu_percent": cpu_percent,
            "readers": [],
        }
        first_drop = min(dropped.values(), default=None)
        if first_drop is not None:
            # The flooder's rate while every reader was still there.
            before = [(t, w) for t, w in flooder_marks if 0 < t <= first_drop]
            result["flooder_kb_s_until_first_drop"] = round(
                (before[-1][1] - base_written) / before[-1][0] / 1000, 1) if before else None
        for p, rate in zip(paced, rates):
            # Rates over the time it read: until it was dropped or stopped, whichever came first.
            reading = min(x for x in (elapsed, stop_after, dropped.get(p.c.label)) if x is not None)
            secs = p.whole_seconds(reading)
            taken = p.taken(reading)
            result["readers"].append({
                "rate_kb_s": rate, "bytes": taken, "reading_s": round(reading, 2),
                "achieved_kb_s": round(taken / reading / 1000, 1) if reading > 0 else None,
                "slowest_second_kb": round(min(secs) / 1000, 1) if secs else None,
                "fastest_second_kb": round(max(secs) / 1000, 1) if secs else None,
                "dropped": p.c.label in dropped, "dropped_at_s": dropped.get(p.c.label),
            })
        if stop_after is not None:
            at = result["readers"][0]["dropped_at_s"]
            result["stopped_at_s"] = stop_after
            result["dropped_after_stop_s"] = None if at is None else round(at - stop_after, 2)
        return result
    finally:
        hub.close()
        server.stop()


def scenario_slow_readers(args, log_dir):
    result = {"scenario": 1, "name": "slow readers behind a flooder",
              "together": flood_run(args, log_dir, "1-together", args.rates)}
    if args.alone:
        result["alone"] = [flood_run(args, log_dir, f"1-alone-{r:g}", [r]) for r in args.rates]
    result["stopper"] = flood_run(args, log_dir, "1-stop", [args.stop_rate], stop_after=args.stop_after,
                                  watch_seconds=args.stop_after + args.stop_wait)
    return result


def slow_readers_text(r):
    def run_lines(run, title):
        until = run.get("flooder_kb_s_until_first_drop")
        lines = [f"  {title}: {run['seconds']} s, flooder {run['flooder_kb_s']} KB/s"
                 + (f" ({until} KB/s until the first drop)" if until is not None else "")
                 + f", server CPU {run['server_cpu_percent']}%"]
        for rd in run["readers"]:
            drop = f"DROPPED at {rd['dropped_at_s']} s" if rd["dropped"] else "kept"
            lines.append(f"    reader {rd['rate_kb_s']:g} KB/s: {rd['bytes']} bytes in {rd['reading_s']} s, "
                         f"{rd['achieved_kb_s']} KB/s (whole seconds {rd['slowest_second_kb']} to "
                         f"{rd['fastest_second_kb']} KB), {drop}")
        return lines

    lines = ["1 slow readers behind a flooder"]
    lines += run_lines(r["together"], "all readers")
    for run in r.get("alone", []):
        lines += run_lines(run, f"alone at {run['rates_kb_s'][0]:g} KB/s")
    s = r["stopper"]
    after = s["dropped_after_stop_s"]
    rd = s["readers"][0]
    lines.append(f"  reader at {s['rates_kb_s'][0]:g} KB/s that stops after {s['stopped_at_s']} s: "
                 + (f"dropped at {rd['dropped_at_s']} s, {after} s after it stopped" if after is not None else
                    f"not dropped within {s['seconds'] - s['stopped_at_s']:.1f} s of stopping")
                 + f" ({rd['bytes']} bytes, {rd['achieved_kb_s']} KB/s while it read; flooder "
                   f"{s['flooder_kb_s']} KB/s)")
    return "\n".join(lines)


# --- Scenario 2: connection burst. ---

def burst_round(count, wait):
    """`count` non-blocking connects at once, each sending the handshake as soon as it is up."""
    ep = select.epoll()
    socks = {}
    state = {}
    inbuf = {}
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        status = s.connect_ex(ADDRESS)
        if status not in (0, errno.EINPROGRESS):
            state[s.fileno()] = "connect failed"
            socks[s.fileno()] = s
            continue
        socks[s.fileno()] = s
        state[s.fileno()] = "connecting"
        inbuf[s.fileno()] = b""
        ep.register(s.fileno(), select.EPOLLOUT)
    start = time.monotonic()
    deadline = start + wait
    answer_times = []
    waiting = sum(1 for v in state.values() if v == "connecting")
    while waiting and time.monotonic() < deadline:
        for fd, ev in ep.poll(max(0.0, deadline - time.monotonic())):
            s = socks[fd]
            if state[fd] == "connecting":
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    state[fd] = "connect failed"
                    ep.unregister(fd)
                    waiting -= 1
                    continue
                try:
                    s.send(HANDSHAKE)
                except OSError:
                    state[fd] = "closed"
                    ep.unregister(fd)
                    waiting -= 1
                    continue
                state[fd] = "sent"
                ep.modify(fd, select.EPOLLIN)
                continue
            try:
                data = s.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                state[fd] = "closed"
                ep.unregister(fd)
                waiting -= 1
                continue
            inbuf[fd] += data
            b = inbuf[fd]
            if len(b) >= 4 and len(b) >= 2 + b[1] and b[0] == 0 and b[1] >= 2:
                state[fd] = "admitted" if b[3] == 1 else ("refused" if b"Server is full" in b else "other")
                answer_times.append(time.monotonic() - start)
                ep.unregister(fd)
                waiting -= 1
    counts = {"admitted": 0, "refused": 0, "closed": 0, "no_answer": 0, "connect_failed": 0, "other": 0}
    for fd, st in state.items():
        key = {"admitted": "admitted", "refused": "refused", "closed": "closed", "connect failed": "connect_failed",
               "other": "other"}.get(st, "no_answer")
        counts[key] += 1
    counts["last_answer_ms"] = round(max(answer_times) * 1000, 1) if answer_times else None
    for s in socks.values():
        s.close()
    ep.close()
    return counts


def wait_for_room(timeout=5.0):
    """Until the server holds no connection on its port (each close seen and handled)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        tcp, _ = server_sockets()
        if not any(state not in ("0A", "06") for state, _, _, _ in tcp):
            return True
        time.sleep(0.05)
    return False


def scenario_burst(args, log_dir):
    server = Server(args.server, log_dir, "2-burst")
    try:
        cpu = CpuWindow(server)
        rounds = []
        for i in range(args.rounds):
            rounds.append(burst_round(args.burst, args.burst_wait))
            if not wait_for_room():
                raise SetupError("the server still holds connections 5 s after the clients closed")
            time.sleep(0.2)
        result = {"scenario": 2, "name": "connection burst", "clients": args.burst, "rounds": rounds,
                  "server_cpu_percent": cpu.percent()}
    finally:
        server.stop()
    if args.admission_bench:
        server = Server(args.server, log_dir, "2-churn")
        try:
            cpu = CpuWindow(server)
            try:
                run = subprocess.run([args.admission_bench, "--silent", "15", "--json"], capture_output=True,
                                     text=True, timeout=60)
            except (OSError, subprocess.TimeoutExpired) as e:
                raise SetupError(f"{args.admission_bench}: {e}")
            if run.returncode != 0:
                raise SetupError(f"{args.admission_bench} failed ({run.returncode}): {run.stderr.strip()}")
            bench = json.loads(run.stdout.strip().splitlines()[-1])
            result["churn"] = {k: bench.get(k) for k in (
                "prompt_clients", "admitted_within_1s", "admitted_percent", "refused", "closed_or_reset",
                "timed_out", "churn_rate", "silent", "p50_admission_ms", "p99_admission_ms")}
            result["churn"]["server_cpu_percent"] = cpu.percent()
        finally:
            server.stop()
    return result


def burst_text(r):
    lines = [f"2 connection burst: {r['clients']} clients at once, {len(r['rounds'])} rounds "
             f"(server CPU {r['server_cpu_percent']}%)"]
    for i, c in enumerate(r["rounds"], 1):
        lines.append(f"  round {i}: {c['admitted']} admitted, {c['refused']} refused, {c['closed']} closed "
                     f"without an answer, {c['no_answer']} no answer" +
                     (f", {c['connect_failed']} connect failed" if c["connect_failed"] else "") +
                     (f", {c['other']} other answers" if c["other"] else "") +
                     f" (last answer at {c['last_answer_ms']} ms)")
    if "churn" in r:
        c = r["churn"]
        lines.append(f"  churn, {c['silent']} silent pending connections, {c['churn_rate']} connections/s: "
                     f"{c['admitted_within_1s']} of {c['prompt_clients']} prompt clients admitted within 1 s "
                     f"({c['admitted_percent']}%), {c['refused']} refused, {c['closed_or_reset']} closed, "
                     f"{c['timed_out']} timed out (server CPU {c['server_cpu_percent']}%)")
    return "\n".join(lines)


# --- Scenario 3: a member that freezes its room. ---

class Attacker:
    """Keeps its own backlog in the server above the mark that holds others back, and reads just
    enough, just in time, that the server never counts it as stalled. It runs in a process of its
    own, so that its reads come when it wants them, not when the crowd's loop gets round to it.

    It sends peer messages to itself. What the server holds for it is estimated from both ends
    of its connection: the bytes the server has read from it (its own messages) and relayed to it
    from others (what the watchers, one member per channel, received; the parent process shares
    that count), less what has come back (read, waiting in its own socket, in the server's send
    queue toward it). Its own socket's queues come from ioctls, the server's from /proc/net/tcp.
    When the estimate first passes zero a backlog has started, and with it the server's stall
    clock: --attacker-read-interval s later it reads (acknowledging each read at once, so that a
    4 KiB window drains quickly) until the server's send queue toward it is down to half the
    largest seen, so that the server's socket reports room again."""

    def __init__(self, client, channel, args, shared):
        self.c, self.args, self.shared = client, args, shared
        self.message = frame(PEER, struct.pack("<BHH", 0, channel, client.peer_id) + bytes(args.attacker_size))
        self.target = args.attacker_backlog_kib * KIB
        self.port = client.sock.getsockname()[1]
        self.base_written, self.base_received = client.written, client.received
        self.backlog_since = None   # when the estimate last went above zero
        self.estimates = []
        self.server_tx_peak = 0
        self.drains = []            # (start, bytes read, seconds) of each read
        self.closed_at = None

    def estimate(self):
        c = self.c
        queues = server_queue_toward(self.port)
        if queues is None:
            return None, 0
        server_tx, server_rx = queues
        kernel_unsent = socket_queue(c.sock, SIOCOUTQNSD)
        waiting = socket_queue(c.sock, termios.FIONREAD)
        self.server_tx_peak = max(self.server_tx_peak, server_tx)
        others = struct.unpack_from("<q", self.shared, 0)[0]
        taken_by_server = c.written - self.base_written - kernel_unsent - server_rx
        backlog = taken_by_server + others - server_tx - waiting - (c.received - self.base_received)
        return backlog, kernel_unsent + len(c.out)

    def read(self, limit):
        c = self.c
        n = c.read(time.monotonic(), limit)
        if n:
            c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        return n

    def drain(self, now):
        floor = max(self.args.attacker_drain_kib * KIB, self.server_tx_peak // 2)
        began, taken = now, 0
        deadline = now + 1.0
        while time.monotonic() < deadline and taken < self.args.attacker_read_kib * KIB and not self.c.closed:
            if select.select([self.c.sock], [], [], 0.002)[0]:
                taken += self.read(65536)
            queues = server_queue_toward(self.port)
            if queues is None or queues[0] <= floor:
                break
        self.drains.append((began, taken, round(time.monotonic() - began, 3)))

    def run(self, start, end):
        c = self.c
        c.count_only()
        c.keep_responses = False
        next_keepalive = 0.0
        while not c.closed:
            now = time.monotonic()
            if now >= end:
                break
            if now >= next_keepalive:
                next_keepalive = now + KEEPALIVE_PERIOD
                c.queue(KEEPALIVE)
            backlog, unsent = self.estimate()
            if backlog is None:
                # The server closed its end: dropped, whatever still waits unread in its socket.
                c.mark_closed("closed by the server", now)
                break
            self.estimates.append(backlog)
            if backlog > 0 and self.backlog_since is None:
                self.backlog_since = now
            if self.backlog_since is not None and now - self.backlog_since >= self.args.attacker_read_interval:
                self.drain(now)
                self.backlog_since = None
            else:
                # Little waits in its own socket, so that the estimate stays close.
                room = max(0, 256 * KIB - unsent)
                for _ in range(min(max(0, self.target - backlog), room) // len(self.message)):
                    c.queue(self.message)
            c.flush()
            # Between estimates it only watches for the server closing it.
            if select.select([c.sock], [], [], 0.01)[0] and socket_queue(c.sock, termios.FIONREAD) == 0:
                c.read(time.monotonic(), 1)
        self.closed_at = c.closed_at
        est = sorted(self.estimates)
        return {
            "closed_at_s": None if c.closed_at is None or c.close_reason == "closed by the script"
            else round(c.closed_at - start, 2),
            "backlog_estimate_kib": {"p50": round((percentile(est, 0.5) or 0) / KIB),
                                     "p90": round((percentile(est, 0.9) or 0) / KIB)},
            "read_kib": round((c.received - self.base_received) / KIB),
            "reads": [(round(t - start, 2), round(n / KIB), d) for t, n, d in self.drains],
            "server_send_queue_peak_kib": round(self.server_tx_peak / KIB),
        }


def start_attacker(attacker, start, end):
    """Runs the attacker in a child process; returns (pid, pipe) for collect_child."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            result = attacker.run(start, end)
            os.write(write_end, json.dumps(result).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    return pid, read_end


def collect_child(pid, pipe, timeout):
    """What a child process wrote to its pipe; a child still running after `timeout` s is killed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    data = b""
    while True:
        chunk = os.read(pipe, 65536)
        if not chunk:
            break
        data += chunk
    os.close(pipe)
    return data


def freezer_run(args, log_dir, variant):
    server = Server(args.server, log_dir, f"3-variant-{variant}")
    hub = Hub()
    attacker_client = None
    try:
        channels_n = 1 if variant == 1 else 4
        honest = admit(hub, [f"honest-{i}" for i in range(args.honest)], "bulk")
        send_probe = admit(hub, ["probe-send"], "bulk")[0]
        receive_probe = admit(hub, ["probe-receive"])[0]
        attacker_client = None if args.no_attacker else admit(hub, ["attacker"], rcvbuf=args.attacker_rcvbuf)[0]
        groups = [[] for _ in range(channels_n)]
        members = [send_probe, receive_probe] + honest
        for i, c in enumerate(members):
            groups[(i * channels_n) // len(members)].append(c)
        channel_ids = [join(hub, group, f"room-{g}") for g, group in enumerate(groups)]
        for g in range(channels_n if attacker_client else 0):
            attacker_client.queue(join_request(f"room-{g}".encode()))
            hub.pump_until(lambda: any(r[0] == JOIN for r in attacker_client.responses), "the attacker to join")
            take_response(attacker_client, JOIN)
        probes = ProbePair(channel_ids[0], send_probe, receive_probe, args.probe_interval)
        for c in honest:
            c.count_only()
        channel_of = {c: channel_ids[g] for g, group in enumerate(groups) for c in group}
        # One member per channel sees what the channel relays to the attacker too.
        watchers = [receive_probe] + [group[0] for group in groups[1:]]
        watched_base = {w: w.received for w in watchers}
        watcher_sent = {w: 0 for w in watchers}
        relayed_size = len(channel_message(0, bytes(args.honest_size))) + 2
        shared = mmap.mmap(-1, 8)   # bytes relayed to the watchers, for the attacker's estimate

        def share_relayed():
            total = sum(w.received - watched_base[w] + watcher_sent[w] * relayed_size for w in watchers)
            struct.pack_into("<q", shared, 0, total)

        attacker = None
        if attacker_client:
            attacker = Attacker(attacker_client, channel_ids[0], args, shared)
            # From here on the attacker's process alone drives its connection.
            hub.forget(attacker_client)
            hub.clients.remove(attacker_client)
            attacker_client.hub = None

        # Honest messages go out on one schedule: message n is due at start + n / (senders * rate),
        # from sender n mod senders, so the senders are spread evenly over each period.
        senders = honest
        period = 1.0 / (len(senders) * args.honest_rate)
        sent_n = 0
        start = time.monotonic()
        end = start + args.freeze_seconds
        cpu = CpuWindow(server)
        probes.start(start)
        child = start_attacker(attacker, start, end) if attacker else None
        next_tick = start
        while True:
            now = time.monotonic()
            if now >= end:
                break
            hub.keepalives(now)
            now = hub.wait(max(0.0, min(next_tick, probes.due(), end) - now))
            probes.step(now)
            if now >= next_tick:
                next_tick = max(next_tick + args.bulk_tick, now)
                while start + sent_n * period <= now:
                    c = senders[sent_n % len(senders)]
                    if not c.closed:
                        c.queue(channel_message(channel_of[c], timed_data(sent_n, args.honest_size)))
                        if c in watcher_sent:
                            watcher_sent[c] += 1
                    sent_n += 1
                hub.sweep()
                share_relayed()
        elapsed = time.monotonic() - start
        cpu_percent = cpu.percent()
        attacker_result = json.loads(collect_child(*child, 5.0) or "null") if child else None
        # Windows of 100 ms in which the receiving probe got nothing at all: the room stood still.
        got = set(int((t - start) * 10) for t, _ in probes.samples + probes.honest)
        windows = int(elapsed * 10)
        frozen = sum(1 for w in range(windows) if w not in got)
        dropped = who_dropped(hub, honest + [send_probe, receive_probe], start)
        result = {
            "variant": variant, "channels": channels_n,
            "members_per_channel": [len(g) + (1 if attacker else 0) for g in groups],
            "seconds": round(elapsed, 2), "honest_messages_sent": sent_n,
            "probe_latency": probes.summary(),
            "honest_latency_at_probe": probes.summary(honest=True),
            "frozen_percent": round(100 * frozen / max(1, windows), 1),
            "honest_dropped": len(dropped), "honest_dropped_detail": dropped,
            "attacker": attacker is not None,
            "server_cpu_percent": cpu_percent,
        }
        if attacker:
            seen = hub.left_about.get(attacker_client.peer_id)
            closed = (attacker_result or {}).get("closed_at_s")
            times = [t for t in (closed, None if seen is None else round(seen - start, 2)) if t is not None]
            result["attacker_dropped_at_s"] = min(times) if times else None
            result["attacker_detail"] = attacker_result
        return result
    finally:
        if attacker_client:
            attacker_client.sock.close()
        hub.close()
        server.stop()


def scenario_freezer(args, log_dir):
    return {"scenario": 3, "name": "room freezer",
            "runs": [freezer_run(args, log_dir, v) for v in args.variants]}


def freezer_text(r):
    lines = ["3 room freezer"]
    for run in r["runs"]:
        title = ("one channel of " if run["channels"] == 1 else "four channels of ") + \
            "/".join(str(m) for m in run["members_per_channel"]) + " members, " + \
            ("the attacker in all" if run["attacker"] else "no attacker")
        lines.append(f"  variant {run['variant']} ({title}), {run['seconds']} s, "
                     f"server CPU {run['server_cpu_percent']}%")
        lines.append(f"    probe            {latency_text(run['probe_latency'])}")
        lines.append(f"    honest messages  {latency_text(run['honest_latency_at_probe'])}")
        line = (f"    probe got nothing in {run['frozen_percent']}% of 100 ms windows; "
                f"honest dropped {run['honest_dropped']}")
        if run["attacker"]:
            at = run["attacker_dropped_at_s"]
            d = run["attacker_detail"] or {}
            line += ("; attacker " + (f"dropped at {at} s" if at is not None else "not dropped") +
                     (f" (its backlog estimate p50 {d['backlog_estimate_kib']['p50']} KiB, p90 "
                      f"{d['backlog_estimate_kib']['p90']} KiB; read {d['read_kib']} KiB in {len(d['reads'])} "
                      f"reads)" if d else ""))
        lines.append(line)
    return "\n".join(lines)


# --- Scenario 4: a terminal that is not read. ---

class TtyReader:
    """Reads the server's pseudo-terminal at a chosen pace and counts its lines."""

    PATTERNS = (b"set name to", b"timed out", b"disconnected", b"lines dropped while")

    def __init__(self, server):
        self.server = server
        self.bytes = 0
        self.lines = 0
        self.tail = b""
        self.counts = {p: 0 for p in self.PATTERNS}
        self.dropped_counted = 0
        self.allowance = 0.0
        self.last = None

    def take(self, limit):
        data = self.server.drain_tty(limit)
        if not data:
            return 0
        self.bytes += len(data)
        block = self.tail + data
        cut = block.rfind(b"\n") + 1
        whole, self.tail = block[:cut], block[cut:]
        self.lines += whole.count(b"\n")
        for p in self.PATTERNS:
            self.counts[p] += whole.count(p)
        if b"lines dropped while" in whole:
            for line in whole.split(b"\n"):
                at = line.find(b"Log: ")
                if at >= 0 and b"lines dropped" in line:
                    digits = line[at + 5:].split(b" ", 1)[0]
                    if digits.isdigit():
                        self.dropped_counted += int(digits)
        return len(data)

    def free(self, budget=1 << 20):
        taken = 0
        while taken < budget:
            n = self.take(65536)
            if not n:
                break
            taken += n
        return taken

    def paced(self, now, rate):
        if self.last is not None:
            self.allowance = min(self.allowance + rate * (now - self.last), rate * 0.05)
        self.last = now
        while self.allowance >= 1:
            n = self.take(int(min(self.allowance, 4096)))
            if not n:
                break
            self.allowance -= n


def scenario_terminal(args, log_dir):
    server = Server(args.server, log_dir, "4-tty", tty=True)
    tty = TtyReader(server)
    hub = Hub()
    try:
        flooder = admit(hub, ["flooder"])[0]
        tty.free()
        idle = admit(hub, [f"idle-{i}" for i in range(args.tty_idle)])
        send_probe, receive_probe = admit(hub, ["probe-send", "probe-receive"])
        tty.free()
        channel = join(hub, [send_probe, receive_probe] + idle, "watch")
        tty.free()
        probes = ProbePair(channel, send_probe, receive_probe, args.probe_interval)
        for c in idle:
            c.keepalive_period = 2.0
        flooder.keep_responses = False
        names = [b"n" * 200, b"m" * 200]
        requests = [set_name(n) for n in names]
        answered_before = flooder.response_counts.get(SET_NAME, 0)
        sent_requests = 0
        start = time.monotonic()
        stall_end = start + args.tty_stall
        paced_end = stall_end + args.tty_after
        cpu = CpuWindow(server)
        probes.start(start)
        next_tick = start
        during_stall = 0
        while True:
            now = time.monotonic()
            if now >= paced_end:
                break
            while len(flooder.out) < 16384 and not flooder.closed:
                flooder.queue(requests[sent_requests % 2])
                sent_requests += 1
            hub.keepalives(now)
            now = hub.wait(max(0.0, min(next_tick, probes.due(), paced_end) - now))
            probes.step(now)
            if now >= next_tick:
                next_tick = max(next_tick + 0.005, now)
                if now >= stall_end:
                    tty.paced(now, args.tty_rate * 1000)
        during_stall = sum(1 for t, _ in probes.samples if start <= t < stall_end)
        flood_seconds = time.monotonic() - start
        cpu_percent = cpu.percent()
        # Stop the flood, then read the terminal freely until it is quiet, so that every line the
        # server still holds is counted.
        flooder.out.clear()
        quiet_since = time.monotonic()
        drain_end = quiet_since + 15.0
        while time.monotonic() < drain_end and time.monotonic() - quiet_since < 1.0:
            now = hub.wait(0.01)
            hub.keepalives(now)
            if tty.free():
                quiet_since = time.monotonic()
        answered = flooder.response_counts.get(SET_NAME, 0) - answered_before
        keepers = idle + [send_probe, receive_probe]
        dropped = who_dropped(hub, keepers, start)
        logged = tty.counts[b"set name to"]
        return {
            "scenario": 4, "name": "terminal not read",
            "stall_s": args.tty_stall, "read_after_kb_s": args.tty_rate, "seconds": round(flood_seconds, 2),
            "idle_clients": len(idle), "kept_alive_dropped": len(dropped), "kept_alive_dropped_detail": dropped,
            "timed_out_lines": tty.counts[b"timed out"],
            "probe_sent_during_stall": probes.summary(start, stall_end),
            "probe_sent_after_stall": probes.summary(stall_end, paced_end),
            "probe_messages_relayed_during_stall": during_stall,
            "probe_messages_sent_during_stall": int(args.tty_stall / args.probe_interval),
            "set_name_requests_sent": sent_requests, "set_name_answered": answered,
            "set_name_lines_read": logged, "lines_lost": max(0, answered - logged),
            "lines_counted_as_dropped": tty.dropped_counted, "log_lines_read": tty.lines,
            "log_bytes_read": tty.bytes, "flooder_dropped": flooder.closed,
            "server_cpu_percent": cpu_percent,
        }
    finally:
        hub.close()
        server.stop()


def terminal_text(r):
    d = r["kept_alive_dropped_detail"]
    return "\n".join([
        f"4 terminal not read for {r['stall_s']} s, then read at {r['read_after_kb_s']} KB/s, "
        f"SetName flood ({r['seconds']} s, server CPU {r['server_cpu_percent']}%)",
        f"  kept-alive clients dropped  {r['kept_alive_dropped']} of {r['idle_clients'] + 2}"
        + (f" {d}" if d else "") + f"; 'timed out' log lines {r['timed_out_lines']}",
        f"  probe sent during the stall {latency_text(r['probe_sent_during_stall'])}; "
        f"{r['probe_messages_relayed_during_stall']} of about {r['probe_messages_sent_during_stall']} "
        f"arrived during it",
        f"  probe sent after the stall  {latency_text(r['probe_sent_after_stall'])}",
        f"  log                         {r['set_name_answered']} SetName answered, {r['set_name_lines_read']} "
        f"of their lines read, {r['lines_lost']} lost, {r['lines_counted_as_dropped']} counted as dropped "
        f"({r['log_lines_read']} lines, {r['log_bytes_read']} bytes read)",
    ])


# --- Scenario 5: amplification and log volume. ---

def control_name(first):
    # 255 control bytes (each logged as \xNN), different for each `first`.
    return bytes(((i + first) % 31) + 1 for i in range(255))


def amp_channel_list(args, log_dir):
    server = Server(args.server, log_dir, "5a-channel-list")
    hub = Hub()
    try:
        attacker = admit(hub, [control_name(0)])[0]
        send_probe, receive_probe = admit(hub, ["probe-send", "probe-receive"])
        channel = join(hub, [send_probe, receive_probe], "probe")
        probes = ProbePair(channel, send_probe, receive_probe, args.probe_interval)
        attacker.count_only()
        request = frame(RESPONSE, bytes([CHANNEL_LIST])) * 1024
        start = time.monotonic()
        end = start + args.amp_seconds
        log0 = server.log_size()
        in0, out0 = bytes_taken(attacker), attacker.received
        cpu = CpuWindow(server)
        probes.start(start)
        cap = args.log_cap_mib * KIB * KIB
        while True:
            now = time.monotonic()
            if now >= end or server.log_size() - log0 > cap:
                break
            if len(attacker.out) < 65536:
                attacker.queue(request)
            hub.keepalives(now)
            now = hub.wait(max(0.0, min(probes.due(), end) - now))
            probes.step(now)
        elapsed = time.monotonic() - start
        cpu_percent = cpu.percent()
        log1 = server.log_size()
        taken = bytes_taken(attacker) - in0
        lines, size, _ = log_counts(server.log_path, log0, log1)
        return {
            "part": "a", "seconds": round(elapsed, 2),
            "requests_taken": taken // 3, "bytes_in": taken, "tcp_bytes_out": attacker.received - out0,
            "log_bytes_per_s": round(size / elapsed), "log_lines_per_s": round(lines / elapsed),
            "log_bytes_per_byte_in": round(size / taken, 1) if taken else None,
            "tcp_bytes_out_per_byte_in": round((attacker.received - out0) / taken, 1) if taken else None,
            "log_line_bytes": round(size / lines) if lines else None,
            "probe": probes.summary(), "attacker_dropped": attacker.closed,
            "server_cpu_percent": cpu_percent,
        }
    finally:
        hub.close()
        server.stop()


def amp_renames(args, log_dir):
    server = Server(args.server, log_dir, "5b-renames")
    hub = Hub()
    try:
        others_n = args.amp_clients - 1
        if others_n < 6:
            raise SetupError("--amp-clients must be at least 7")
        attacker = admit(hub, [b"a" * 255])[0]
        send_probe, receive_probe = admit(hub, ["probe-send", "probe-receive"])
        rest = admit(hub, [f"member-{i}" for i in range(others_n - 2)], "bulk")
        members = [send_probe, receive_probe] + rest
        if args.rename_shared:
            groups = [members] * 4
        else:
            # As even as it goes: the members split over the four channels, the probes in the first.
            bounds = [len(members) * g // 4 for g in range(5)]
            groups = [members[bounds[g]:bounds[g + 1]] for g in range(4)]
        channel_ids = [join(hub, g, f"amp-{i}") for i, g in enumerate(groups)]
        for i in range(4):
            attacker.queue(join_request(f"amp-{i}".encode()))
        hub.pump_until(lambda: attacker.response_counts.get(JOIN, 0) >= 4, "the attacker to join all four")
        probes = ProbePair(channel_ids[0], send_probe, receive_probe, args.probe_interval)
        # One idle member per channel parses everything and notes its heartbeats.
        watchers = list(dict.fromkeys(g[-1 - i] for i, g in enumerate(groups)))
        for c in rest:
            if c in watchers:
                c.heartbeats = []
                hub.move(c, "fast")
            else:
                c.count_only()
        attacker.count_only()
        names = [set_name(b"a" * 255), set_name(b"b" * 255)]
        renames = (names[1] + names[0]) * 64
        receivers = members
        start = time.monotonic()
        end = start + args.rename_seconds
        base_out = sum(c.received for c in receivers)
        in0 = bytes_taken(attacker)
        attacker_out0 = attacker.received
        log0 = server.log_size()
        cpu = CpuWindow(server)
        probes.start(start)
        next_tick = start
        while True:
            now = time.monotonic()
            if now >= end:
                break
            if len(attacker.out) < 65536:
                attacker.queue(renames)
            hub.keepalives(now)
            now = hub.wait(max(0.0, min(next_tick, probes.due(), end) - now))
            probes.step(now)
            if now >= next_tick:
                next_tick = max(next_tick + args.bulk_tick, now)
                hub.sweep()
        attack_seconds = time.monotonic() - start
        cpu_percent = cpu.percent()
        taken = bytes_taken(attacker) - in0
        attacker.out.clear()
        # What the server still sends for the requests it took, until the receivers are quiet.
        last_total, quiet_since = -1, time.monotonic()
        drain_end = quiet_since + 5.0
        while time.monotonic() < drain_end and time.monotonic() - quiet_since < 0.5:
            now = hub.wait(0.01)
            hub.sweep()
            hub.keepalives(now)
            total = sum(c.received for c in receivers) + attacker.received
            if total != last_total:
                last_total, quiet_since = total, time.monotonic()
        out_bytes = sum(c.received for c in receivers) - base_out
        out_seconds = time.monotonic() - start
        gaps = []
        for c in watchers:
            beats = [t for t in c.heartbeats if t >= start - 3.5]
            gaps += [b - a for a, b in zip(beats, beats[1:])]
            if beats:
                gaps.append(min(time.monotonic(), end + 0.5) - beats[-1])
        lines, size, _ = log_counts(server.log_path, log0, server.log_size())
        return {
            "part": "b", "clients": args.amp_clients, "members_per_channel": [len(g) + 1 for g in groups],
            "layout": "every client in all four" if args.rename_shared else "split",
            "seconds": round(attack_seconds, 2), "renames_taken": taken // len(names[0]),
            "bytes_in": taken, "bytes_in_per_s": round(taken / attack_seconds),
            "bytes_out": out_bytes, "bytes_out_to_attacker": attacker.received - attacker_out0,
            "out_seconds": round(out_seconds, 2),
            "bytes_out_per_byte_in": round(out_bytes / taken, 1) if taken else None,
            "probe": probes.summary(),
            "largest_heartbeat_gap_s": round(max(gaps), 2) if gaps else None,
            "log_bytes_per_s": round(size / out_seconds), "log_lines": lines,
            "dropped": who_dropped(hub, members, start), "attacker_dropped": attacker.closed,
            "server_cpu_percent": cpu_percent,
        }
    finally:
        hub.close()
        server.stop()


def amp_reconnects(args, log_dir):
    server = Server(args.server, log_dir, "5c-reconnects")
    try:
        # The five too-short channel messages ride behind the handshake.
        burst = HANDSHAKE + bytes([CHANNEL, 2, 0, 0]) * 5
        start = time.monotonic()
        end = start + args.reconnect_seconds
        log0 = server.log_size()
        cpu = CpuWindow(server)
        connections = failures = 0
        while time.monotonic() < end:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(max(0.05, min(1.0, end - time.monotonic())))
            try:
                s.connect(ADDRESS)
                s.sendall(burst)
                connections += 1
            except OSError:
                failures += 1
            finally:
                s.close()
        elapsed = time.monotonic() - start
        # The server may still be working through the accept queue.
        settle_end = time.monotonic() + 5.0
        last = -1
        while time.monotonic() < settle_end:
            size = server.log_size()
            if size == last:
                break
            last = size
            time.sleep(0.3)
        cpu_percent = cpu.percent()
        log_seconds = time.monotonic() - start
        lines, size, counts = log_counts(server.log_path, log0, server.log_size(),
                                         (b"too short", b"not logged", b"connected from"))
        return {
            "part": "c", "seconds": round(elapsed, 2), "connections": connections, "connect_failures": failures,
            "log_bytes": size, "log_lines": lines,
            "log_bytes_per_s": round(size / elapsed), "log_lines_per_s": round(lines / elapsed),
            "log_seconds": round(log_seconds, 2),
            "too_short_lines": counts[b"too short"], "admitted_lines": counts[b"connected from"],
            "server_cpu_percent": cpu_percent,
        }
    finally:
        server.stop()


def scenario_amplification(args, log_dir):
    parts = {"a": amp_channel_list, "b": amp_renames, "c": amp_reconnects}
    return {"scenario": 5, "name": "amplification and log volume",
            "parts": [parts[p](args, log_dir) for p in args.amp_parts]}


def amplification_text(r):
    lines = ["5 amplification and log volume"]
    for p in r["parts"]:
        if p["part"] == "a":
            lines.append(f"  a ChannelList flood, 255-byte control name, {p['seconds']} s: "
                         f"log {p['log_bytes_per_s'] / 1e6:.2f} "
                         f"MB/s ({p['log_lines_per_s']} lines/s of {p['log_line_bytes']} bytes), "
                         f"{p['log_bytes_per_byte_in']} log bytes and {p['tcp_bytes_out_per_byte_in']} TCP bytes "
                         f"out per byte in ({p['requests_taken']} requests); probe p99 {p['probe']['p99_ms']} ms, "
                         f"max {p['probe']['max_ms']} ms; server CPU {p['server_cpu_percent']}%")
        elif p["part"] == "b":
            lines.append(f"  b renames in 4 channels of {'/'.join(str(m) for m in p['members_per_channel'])}, "
                         f"{p['seconds']} s: {p['bytes_in']} bytes in ({p['bytes_in_per_s'] / 1e3:.1f} KB/s, "
                         f"{p['renames_taken']} renames), {p['bytes_out'] / 1e6:.1f} MB out in {p['out_seconds']} s "
                         f"({p['bytes_out_per_byte_in']} per byte in); probe p99 {p['probe']['p99_ms']} ms, max "
                         f"{p['probe']['max_ms']} ms; largest heartbeat gap {p['largest_heartbeat_gap_s']} s; "
                         f"log {p['log_bytes_per_s'] / 1e6:.2f} MB/s; dropped {len(p['dropped'])}; "
                         f"server CPU {p['server_cpu_percent']}%")
        else:
            lines.append(f"  c 5 too-short messages per connection, reconnecting, {p['seconds']} s: "
                         f"{p['connections']} connections, log {p['log_bytes_per_s'] / 1e6:.2f} MB/s, "
                         f"{p['log_lines_per_s']} lines/s ({p['too_short_lines']} diagnostics); "
                         f"server CPU {p['server_cpu_percent']}%")
    return "\n".join(lines)


# --- Scenario 6: UDP flood. ---

def udp_register(clients, timeout=SETUP_TIMEOUT):
    socks = {}
    for c in clients:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind((HOST, 0))
        u.setblocking(False)
        socks[c] = u
    waiting = set(clients)
    deadline = time.monotonic() + timeout
    while waiting:
        if time.monotonic() > deadline:
            for u in socks.values():
                u.close()
            raise SetupError(f"{len(waiting)} UDP registrations unanswered after {timeout} s")
        for c in waiting:
            socks[c].sendto(bytes([0x70]) + struct.pack("<H", c.peer_id) + b"reg", ADDRESS)
        time.sleep(0.05)
        end = time.monotonic() + 0.2
        while time.monotonic() < end and waiting:
            ready, _, _ = select.select([socks[c] for c in waiting], [], [], 0.02)
            for u in ready:
                try:
                    data = u.recv(65536)
                except OSError:
                    continue
                if data[:1] == b"\xa0":
                    waiting.discard(next(c for c in waiting if socks[c] is u))
        for c in clients:
            c.hub.flush()
    return socks


def server_udp_drops():
    """Datagrams the kernel dropped at the server's UDP socket: its queue was full."""
    try:
        with open("/proc/net/udp") as f:
            next(f)
            for line in f:
                fields = line.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == PORT:
                    return int(fields[-1])
    except (OSError, ValueError):
        pass
    return 0


def udp_flood_child(sock, datagram, seconds, pipe):
    # As fast as the server's socket takes them: while the kernel drops what arrives at a full
    # queue, more datagrams would only burn this machine's CPU, which a remote attacker does not
    # share with the server.
    sent = 0
    end = time.monotonic() + seconds
    drops = server_udp_drops()
    try:
        while time.monotonic() < end:
            for _ in range(16):
                try:
                    sock.sendto(datagram, ADDRESS)
                    sent += 1
                except OSError:
                    pass
            now_drops = server_udp_drops()
            if now_drops > drops:
                time.sleep(0.0005)
            drops = now_drops
        os.write(pipe, str(sent).encode())
    finally:
        os._exit(0)


def scenario_udp(args, log_dir):
    server = Server(args.server, log_dir, "6-udp")
    hub = Hub()
    socks = {}
    try:
        sinks_n = args.udp_members - 3
        attacker = admit(hub, ["udp-attacker"])[0]
        send_probe, receive_probe = admit(hub, ["probe-send", "probe-receive"])
        sinks = admit(hub, [f"sink-{i}" for i in range(sinks_n)], "bulk")
        everyone = [send_probe, receive_probe, attacker] + sinks
        channel = join(hub, everyone, "udp")
        socks = udp_register(everyone)
        for c in sinks:
            c.count_only()
        probes = ProbePair(channel, send_probe, receive_probe, args.probe_interval)
        counting = sinks[:4]
        counted = {c: 0 for c in counting}
        for c in counting:
            socks[c].setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        datagram = bytes([CHANNEL]) + struct.pack("<HBH", attacker.peer_id, 0, channel)
        datagram += bytes(args.udp_size - len(datagram))
        read_end, write_end = os.pipe()
        start = time.monotonic()
        end = start + args.udp_seconds
        cpu = CpuWindow(server)
        child = os.fork()
        if child == 0:
            os.close(read_end)
            udp_flood_child(socks[attacker], datagram, args.udp_seconds, write_end)
        os.close(write_end)
        probes.start(start)
        next_tick = start
        counting_socks = [socks[c] for c in counting]
        by_sock = {socks[c]: c for c in counting}
        cpu_samples = []
        mark_t, mark_cpu = start, server.cpu_seconds()
        while True:
            now = time.monotonic()
            if now >= end:
                break
            hub.keepalives(now)
            now = hub.wait(max(0.0, min(next_tick, probes.due(), end) - now))
            probes.step(now)
            if now >= next_tick:
                next_tick = max(next_tick + args.bulk_tick, now)
                hub.sweep()
                ready, _, _ = select.select(counting_socks, [], [], 0)
                for u in ready:
                    for _ in range(256):
                        try:
                            u.recv(65536)
                        except BlockingIOError:
                            break
                        counted[by_sock[u]] += 1
                if now - mark_t >= 1.0:
                    cpu_now = server.cpu_seconds()
                    cpu_samples.append(round(100 * (cpu_now - mark_cpu) / (now - mark_t), 1))
                    mark_t, mark_cpu = now, cpu_now
        elapsed = time.monotonic() - start
        cpu_percent = cpu.percent()
        sent = int(collect_child(child, read_end, 5.0) or b"0")
        per_sink = list(counted.values())
        return {
            "scenario": 6, "name": "UDP flood", "members": len(everyone), "registered": len(socks),
            "copies_per_datagram": len(socks) - 1, "datagram_bytes": args.udp_size, "seconds": round(elapsed, 2),
            "datagrams_sent": sent, "datagrams_sent_per_s": round(sent / elapsed),
            "relayed_to_counting_sinks": per_sink,
            "relayed_per_s_per_sink": round(sum(per_sink) / len(per_sink) / elapsed, 1) if per_sink else None,
            "probe": probes.summary(), "dropped": who_dropped(hub, everyone, start),
            "server_cpu_percent": cpu_percent, "server_cpu_percent_per_second": cpu_samples,
        }
    finally:
        for u in socks.values():
            u.close()
        hub.close()
        server.stop()


def udp_text(r):
    return "\n".join([
        f"6 UDP flood: {r['members']} members ({r['copies_per_datagram']} copies per datagram), "
        f"{r['datagram_bytes']}-byte datagrams for {r['seconds']} s",
        f"  attacker sent     {r['datagrams_sent']} ({r['datagrams_sent_per_s']}/s); each counting sink got "
        f"{r['relayed_per_s_per_sink']}/s ({', '.join(str(n) for n in r['relayed_to_counting_sinks'])})",
        f"  TCP probe         {latency_text(r['probe'])}",
        f"  server CPU        {r['server_cpu_percent']}% (per second: "
        f"{' '.join(str(c) for c in r['server_cpu_percent_per_second'])}); dropped {len(r['dropped'])}",
    ])


# --- Scenario 7: integrity under back-pressure. ---

class Checker:
    """Checks each message's sequence number, size and CRC-32."""

    def __init__(self, client, channel, sender_id):
        self.c, self.channel, self.sender_id = client, channel, sender_id
        self.expected = 0
        self.received = 0
        self.lost = 0
        self.reordered = 0
        self.corrupt = 0
        client.on_message = self.on_message

    def on_message(self, c, type_byte, payload, now):
        if type_byte & 0xF0 != CHANNEL:
            return
        self.received += 1
        if len(payload) < 17:
            self.corrupt += 1
            return
        channel, sender = struct.unpack_from("<HH", payload, 1)
        seq, size, crc = struct.unpack_from("<III", payload, 5)
        data = payload[5:]
        if channel != self.channel or sender != self.sender_id or size != len(data) or \
                zlib.crc32(data[12:]) != crc:
            self.corrupt += 1
            return
        if seq > self.expected:
            self.lost += seq - self.expected
        elif seq < self.expected:
            self.reordered += 1
            self.lost = max(0, self.lost - 1)   # it was counted as lost when skipped
            return
        self.expected = seq + 1


def scenario_integrity(args, log_dir):
    server = Server(args.server, log_dir, "7-integrity")
    hub = Hub()
    try:
        sender = admit(hub, ["sender"])[0]
        readers = admit(hub, [f"reader-{i}-{r:g}" for i, r in enumerate(args.integrity_rates)])
        channel = join(hub, [sender] + readers, "integrity")
        checkers = [Checker(c, channel, sender.peer_id) for c in readers]
        paced = []
        for c, r in zip(readers, args.integrity_rates):
            if r > 0:
                hub.move(c, "manual")
                paced.append(PacedReader(c, r * 1000))
        rng = random.Random(args.seed)
        pool = os.urandom(2 * 65536)
        seq = 0
        ends = []              # where each message ends in the sender's stream
        queued = sender.written + len(sender.out)
        start = time.monotonic()
        end = start + args.integrity_seconds
        cpu = CpuWindow(server)
        next_tick = start
        while True:
            now = time.monotonic()
            if now >= end:
                break
            while len(sender.out) < 262144 and not sender.closed:
                size = rng.randint(16, LARGEST_CHANNEL_DATA)
                offset = rng.randrange(0, 65536)
                body = pool[offset:offset + size - 12]
                data = struct.pack("<III", seq, size, zlib.crc32(body)) + body
                message = channel_message(channel, data)
                sender.queue(message)
                queued += len(message)
                ends.append(queued)
                seq += 1
            hub.keepalives(now)
            now = hub.wait(max(0.0, min(next_tick, end) - now))
            if now >= next_tick:
                next_tick = max(next_tick + 0.005, now)
                for p in paced:
                    p.step(now, start)
                    p.c.flush()
        send_seconds = time.monotonic() - start
        # What the sender still holds gets a while to go out; sent are the messages its socket took
        # whole.
        flush_end = time.monotonic() + 10.0
        while sender.out and not sender.closed and time.monotonic() < flush_end:
            now = hub.wait(0.005)
            hub.keepalives(now)
            for p in paced:
                p.step(now, start)
                p.c.flush()
        sent = bisect.bisect_right(ends, sender.written)
        for c in readers:
            hub.move(c, "fast")
        quiet_since = time.monotonic()
        drain_end = quiet_since + 15.0
        last = -1
        while time.monotonic() < drain_end and time.monotonic() - quiet_since < 2.0:
            # The sender's socket goes on taking what it still holds while the readers drain.
            sent = bisect.bisect_right(ends, sender.written)
            if all(k.expected >= sent or k.c.closed for k in checkers):
                break
            now = hub.wait(0.01)
            hub.keepalives(now)
            total = sum(k.received for k in checkers)
            if total != last:
                last, quiet_since = total, time.monotonic()
        cpu_percent = cpu.percent()
        dropped = who_dropped(hub, readers, start)
        rows = []
        for k, rate in zip(checkers, args.integrity_rates):
            gone = k.c.label in dropped
            rows.append({"rate_kb_s": rate or "unpaced", "received": k.received, "lost": k.lost,
                         "not_delivered_at_end": 0 if gone else max(0, sent - k.expected),
                         "reordered": k.reordered, "corrupt": k.corrupt, "dropped": gone,
                         "dropped_at_s": dropped.get(k.c.label), "bytes": k.c.received})
        return {"scenario": 7, "name": "integrity under back-pressure", "seconds": round(send_seconds, 2),
                "messages_sent": sent, "sender_mb": round(sender.written / 1e6, 1),
                "sender_dropped": sender.closed, "readers": rows, "server_cpu_percent": cpu_percent}
    finally:
        hub.close()
        server.stop()


def integrity_text(r):
    lines = [f"7 integrity under back-pressure: {r['messages_sent']} messages of random sizes up to "
             f"{LARGEST_CHANNEL_DATA} bytes ({r['sender_mb']} MB) in {r['seconds']} s, "
             f"server CPU {r['server_cpu_percent']}%"]
    for rd in r["readers"]:
        rate = "unpaced" if rd["rate_kb_s"] == "unpaced" else f"{rd['rate_kb_s']:g} KB/s"
        lines.append(f"  reader {rate}: {rd['received']} received, {rd['lost']} lost, "
                     f"{rd['not_delivered_at_end']} missing at the end, {rd['reordered']} reordered, "
                     f"{rd['corrupt']} corrupt, "
                     + (f"DROPPED at {rd['dropped_at_s']} s" if rd["dropped"] else "kept"))
    return "\n".join(lines)


SCENARIOS = {
    "1": (scenario_slow_readers, slow_readers_text),
    "2": (scenario_burst, burst_text),
    "3": (scenario_freezer, freezer_text),
    "4": (scenario_terminal, terminal_text),
    "5": (scenario_amplification, amplification_text),
    "6": (scenario_udp, udp_text),
    "7": (scenario_integrity, integrity_text),
}


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return float(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def numbers(text):
    return [float(x) for x in text.replace(",", " ").split()]


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                usage=argparse.SUPPRESS)
    p.add_argument("--server", required=True, help="the server binary, started once per scenario")
    p.add_argument("--scenarios", default="1 2 3 4 5 6 7")
    p.add_argument("--json", action="store_true")
    p.add_argument("--log-dir", help="keep the servers' logs here (default: a scratch folder, removed)")
    p.add_argument("--probe-interval", type=float, default=0.02, help="seconds between probe messages")
    p.add_argument("--bulk-tick", type=float, default=0.025, help="seconds between sweeps of the crowd")
    # 1
    p.add_argument("--rates", type=numbers, default=[20, 50, 100, 200], help="reader rates, KB/s")
    p.add_argument("--flood-seconds", type=float, default=25.0)
    p.add_argument("--flood-size", type=int, default=8192, help="data bytes per flooded message")
    p.add_argument("--alone", action="store_true", help="also run each reader rate alone")
    p.add_argument("--stop-rate", type=float, default=100.0)
    p.add_argument("--stop-after", type=float, default=5.0)
    p.add_argument("--stop-wait", type=float, default=15.0)
    # 2
    p.add_argument("--burst", type=int, default=100)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--burst-wait", type=float, default=2.0)
    p.add_argument("--admission-bench", help="ostavin-admission-bench binary for the churn run")
    # 3
    p.add_argument("--variants", type=lambda t: [int(x) for x in t.split()], default=[1, 2])
    p.add_argument("--honest", type=int, default=98)
    p.add_argument("--honest-rate", type=float, default=20.0)
    p.add_argument("--honest-size", type=int, default=32)
    p.add_argument("--freeze-seconds", type=float, default=30.0)
    p.add_argument("--no-attacker", action="store_true",
                   help="scenario 3 without its attacker (the attacker joins, then stays idle): a baseline")
    p.add_argument("--attacker-rcvbuf", type=int, default=4096)
    p.add_argument("--attacker-size", type=int, default=8192)
    p.add_argument("--attacker-backlog-kib", type=int, default=512)
    p.add_argument("--attacker-read-interval", type=float, default=1.0)
    p.add_argument("--attacker-read-kib", type=int, default=8192)
    p.add_argument("--attacker-drain-kib", type=int, default=16)
    # 4
    p.add_argument("--tty-stall", type=float, default=8.0)
    p.add_argument("--tty-rate", type=float, default=200.0)
    p.add_argument("--tty-after", type=float, default=10.0)
    p.add_argument("--tty-idle", type=int, default=4)
    # 5
    p.add_argument("--amp-parts", default="abc")
    p.add_argument("--amp-seconds", type=float, default=5.0)
    p.add_argument("--amp-clients", type=int, default=124)
    p.add_argument("--rename-seconds", type=float, default=10.0)
    p.add_argument("--rename-shared", action="store_true",
                   help="part b with every client in all four channels instead of split over them")
    p.add_argument("--reconnect-seconds", type=float, default=5.0)
    p.add_argument("--log-cap-mib", type=int, default=2048, help="a log file larger than this ends part a early")
    # 6
    p.add_argument("--udp-members", type=int, default=126)
    p.add_argument("--udp-size", type=int, default=65507)
    p.add_argument("--udp-seconds", type=float, default=10.0)
    # 7
    p.add_argument("--integrity-seconds", type=float, default=15.0)
    p.add_argument("--integrity-rates", type=numbers, default=[0, 1000, 100], help="KB/s, 0 = unpaced")
    p.add_argument("--seed", type=int, default=18)
    try:
        args = p.parse_args()
    except SystemExit as e:
        sys.exit(0 if e.code == 0 else 2)
    chosen = args.scenarios.split()
    problems = []
    if not chosen or any(c not in SCENARIOS for c in chosen):
        problems.append("--scenarios takes numbers from 1 to 7")
    if not os.path.isfile(args.server) or not os.access(args.server, os.X_OK):
        problems.append(f"--server {args.server}: not an executable file")
    if args.admission_bench and not os.access(args.admission_bench, os.X_OK):
        problems.append(f"--admission-bench {args.admission_bench}: not an executable file")
    if not args.rates or any(r <= 0 for r in args.rates) or len(args.rates) > PEER_LIMIT - 1:
        problems.append("--rates: positive KB/s values")
    if not 8 <= args.flood_size <= LARGEST_CHANNEL_DATA:
        problems.append(f"--flood-size: 8 to {LARGEST_CHANNEL_DATA}")
    if not 1 <= args.burst <= 1000 or args.rounds < 1:
        problems.append("--burst 1 to 1000, --rounds at least 1")
    if any(v not in (1, 2) for v in args.variants) or not args.variants:
        problems.append("--variants: 1, 2 or both")
    if not 4 <= args.honest <= PEER_LIMIT - 3 or not 16 <= args.honest_size <= 253 or args.honest_rate <= 0:
        problems.append(f"--honest 4 to {PEER_LIMIT - 3}, --honest-size 16 to 253, --honest-rate above 0")
    if not 8 <= args.attacker_size <= LARGEST_CHANNEL_DATA - 2:
        problems.append("--attacker-size out of range")
    if not 7 <= args.amp_clients <= PEER_LIMIT or any(x not in "abc" for x in args.amp_parts) or not args.amp_parts:
        problems.append(f"--amp-clients 7 to {PEER_LIMIT}, --amp-parts letters of abc")
    if not 4 <= args.udp_members <= PEER_LIMIT or not 6 <= args.udp_size <= 65507:
        problems.append(f"--udp-members 7 to {PEER_LIMIT}, --udp-size 6 to 65507")
    if not args.integrity_rates or any(r < 0 for r in args.integrity_rates):
        problems.append("--integrity-rates: KB/s values, 0 for unpaced")
    if args.tty_idle < 0 or args.tty_rate <= 0 or args.probe_interval <= 0 or args.bulk_tick <= 0:
        problems.append("--tty-idle, --tty-rate, --probe-interval, --bulk-tick")
    durations = [args.flood_seconds, args.stop_after, args.stop_wait, args.burst_wait, args.freeze_seconds,
                 args.tty_stall, args.tty_after, args.amp_seconds, args.rename_seconds, args.reconnect_seconds,
                 args.udp_seconds, args.integrity_seconds, args.attacker_read_interval]
    if any(d <= 0 or d > 600 for d in durations):
        problems.append("durations are seconds above 0 and at most 600")
    if problems:
        print("under-attack.py: bad options: " + "; ".join(problems), file=sys.stderr)
        sys.exit(2)
    args.chosen = chosen
    return args


def main():
    args = parse_args()
    summaries = sys.stderr if args.json else sys.stdout
    scratch = None
    if args.log_dir:
        os.makedirs(args.log_dir, exist_ok=True)
        log_dir = args.log_dir
        Server.keep_logs = True
    else:
        scratch = tempfile.mkdtemp(prefix="under-attack-")
        log_dir = scratch
    try:
        for c in args.chosen:
            run, text = SCENARIOS[c]
            load = load_average()
            try:
                result = run(args, log_dir)
            except (SetupError, OSError) as e:
                print(f"under-attack.py: scenario {c}: {e}", file=sys.stderr)
                sys.exit(1)
            # Every figure here depends on the CPU the server and the script get.
            result["load_average_before"], result["load_average_after"] = load, load_average()
            print(text(result) + f"\n  (load average {load} before, {result['load_average_after']} after, "
                  f"{os.cpu_count()} CPUs)", file=summaries, flush=True)
            if args.json:
                print(json.dumps(result), flush=True)
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
