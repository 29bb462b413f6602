#!/usr/bin/env python3
"""Measures the Ostavin server with receivers that read slowly or not at all.

usage: tools/bench/slow-receivers.py [options]
  --host HOST, --port PORT   the running server (default 127.0.0.1:6123)
  --server-pid PID           the server's process (default: the one listening on PORT)
  --scenarios "1 2 3"        which scenarios to run (default all)
  --json                     one JSON object per scenario on standard output (the summaries
                             then go to standard error)

  1 lagging reader: one sender streams --lag-mib MiB (100) of --size byte messages (8192) on a
    channel to one receiver that reads only while the sender is more than --lag-kib KiB (600)
    ahead of it; both send a keep-alive every second. Reports the server's VmRSS before, its peak,
    after, the time taken and whether every message arrived, in order.
  2 flooding sender: one sender sends --flood-messages (2000) messages of --size bytes as fast as
    it can to three receivers that read continuously, receiver i pausing (i + 1) x
    --flood-pause-ms ms (1) after every --flood-every (8) messages. Reports what each received,
    in order or not, who was disconnected, and the sender's rate.
  3 parked backlogs: --parked (100) peers with a tiny receive buffer never read and send a
    keep-alive every second. One sender per channel (as many as the peer limit leaves, at most
    32; send buffer --push-sndbuf bytes, 256 KiB) pushes up to --push-mib MiB (5) into its channel
    with non-blocking sends, giving up on a sender that moves nothing for --stuck-seconds (0.5)
    and on all after --push-seconds (30). Then only keep-alives
    flow for --idle-seconds (10): reports the server's CPU use and context switches per second
    over that window (and up to the first drop), the bytes the kernel held toward the parked peers
    when the push ended, and how many parked peers the server dropped.

Every scenario is bounded by --time-limit seconds (120) besides its own bounds. The server binds
port 6123: run it and this script in a network namespace of their own. Needs python3 only, and
read access to /proc/PID of the server (and write access to /proc/PID/clear_refs to reset its
peak RSS before each scenario; without it the peak is the one since the server started).
Exit status: 0 after a run, 1 when setup failed, 2 for bad options.
"""

import argparse
import json
import os
import select
import socket
import struct
import sys
import time

HANDSHAKE = b"\x00\x00\x0b\x00revision 3"
KEEPALIVE = b"\x90\x00"
CHANNEL_TYPE = 0x20
MEMBER_TYPE = 0x90
RESPONSE_TYPE = 0x00
MIB = 1024 * 1024
PEER_LIMIT = 128       # peers the server admits at once
CHANNEL_LIMIT = 32     # channels the server holds at once
SETUP_TIMEOUT = 5.0    # seconds for any answer during setup
KEEPALIVE_PERIOD = 1.0
CLK_TCK = os.sysconf("SC_CLK_TCK")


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


def channel_message(channel, seq, size):
    # Data starts with the sequence number so the receiver can check order.
    data = struct.pack("<I", seq) + bytes(size - 4)
    return frame(CHANNEL_TYPE, struct.pack("<BH", 0, channel) + data)


class Peer:
    """One non-blocking client connection with an ordered output queue and a frame parser."""

    def __init__(self, host, port, name, rcvbuf=None, sndbuf=None):
        self.name = name
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if sndbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
        if rcvbuf:
            # Before connect, so the advertised window is small from the start.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(SETUP_TIMEOUT)
        self.sock.connect((host, port))
        self.sock.setblocking(False)
        self.out = bytearray()
        self.inbuf = bytearray()
        self.peer_id = None
        self.responses = []
        self.closed = False
        self.member_left = []        # (channel, peer, time)
        self.sent_total = 0
        self.last_keepalive = 0.0
        self.on_data = None          # called with (channel, sender, seq or None, data length)
        self.queue(HANDSHAKE + frame(RESPONSE_TYPE, b"\x01" + name.encode()))

    def fileno(self):
        return self.sock.fileno()

    def queue(self, data):
        self.out += data

    def keepalive(self, now):
        if now - self.last_keepalive >= KEEPALIVE_PERIOD:
            self.last_keepalive = now
            self.queue(KEEPALIVE)

    def flush(self):
        if not self.out or self.closed:
            return 0
        try:
            n = self.sock.send(self.out)
        except BlockingIOError:
            return 0
        except OSError:
            self.closed = True
            return 0
        del self.out[:n]
        self.sent_total += n
        return n

    def read(self, limit=262144):
        if self.closed:
            return 0
        try:
            data = self.sock.recv(limit)
        except BlockingIOError:
            return 0
        except OSError:
            self.closed = True
            return 0
        if not data:
            self.closed = True
            return 0
        self.inbuf += data
        self._parse()
        return len(data)

    def _parse(self):
        buf = self.inbuf
        pos, end = 0, len(buf)
        while end - pos >= 2:
            type_byte, marker = buf[pos], buf[pos + 1]
            if marker <= 253:
                head, size = 2, marker
            elif marker == 254:
                if end - pos < 4:
                    break
                head, size = 4, struct.unpack_from("<H", buf, pos + 2)[0]
            else:
                if end - pos < 6:
                    break
                head, size = 6, struct.unpack_from("<I", buf, pos + 2)[0]
            if end - pos < head + size:
                break
            start = pos + head
            category = type_byte & 0xF0
            if category == CHANNEL_TYPE and size >= 5:
                channel, sender = struct.unpack_from("<HH", buf, start + 1)
                seq = struct.unpack_from("<I", buf, start + 5)[0] if size >= 9 else None
                if self.on_data:
                    self.on_data(channel, sender, seq, size - 5)
            elif type_byte == MEMBER_TYPE and size == 4:
                channel, peer = struct.unpack_from("<HH", buf, start)
                self.member_left.append((channel, peer, time.monotonic()))
            elif type_byte == RESPONSE_TYPE and size >= 2:
                payload = bytes(buf[start:start + size])
                if payload[0] == 0:
                    if payload[1] != 1:
                        raise SetupError(f"{self.name}: connect refused: {payload[2:]!r}")
                    self.peer_id = struct.unpack_from("<H", payload, 2)[0]
                else:
                    self.responses.append(payload)
            pos = start + size
        del buf[:pos]

    def close(self):
        self.sock.close()
        self.closed = True


def pump_until(peers, done, timeout, what):
    """Reads and writes the peers until done() holds; setup steps only."""
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            raise SetupError(f"timed out waiting for {what}")
        for p in peers:
            p.flush()
        readable, _, _ = select.select(peers, [], [], 0.05)
        for p in readable:
            p.read()
            if p.closed:
                raise SetupError(f"{p.name}: connection closed during setup ({what})")


def connect(host, port, name, rcvbuf=None, sndbuf=None):
    p = Peer(host, port, name, rcvbuf, sndbuf)
    pump_until([p], lambda: p.peer_id is not None and any(r[0] == 1 for r in p.responses),
               SETUP_TIMEOUT, f"{name} to connect and take its name")
    answer = next(r for r in p.responses if r[0] == 1)
    if answer[1] != 1:
        raise SetupError(f"{name}: name refused: {answer!r}")
    p.responses.clear()
    return p


def join(p, channel_name):
    p.queue(frame(RESPONSE_TYPE, b"\x02\x00" + channel_name.encode()))
    pump_until([p], lambda: any(r[0] == 2 for r in p.responses), SETUP_TIMEOUT,
               f"{p.name} to join {channel_name}")
    answer = next(r for r in p.responses if r[0] == 2)
    p.responses.clear()
    if answer[1] != 1:
        raise SetupError(f"{p.name}: join {channel_name} refused: {answer[3 + answer[2]:]!r}")
    length = answer[3]
    return struct.unpack_from("<H", answer, 4 + length)[0]


# --- The server process. ---

def find_server_pid(port):
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, state, inode = fields[1], fields[3], fields[9]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                        inodes.add(f"socket:[{inode}]")
        except OSError:
            pass
    if not inodes:
        return None
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        fd_dir = f"/proc/{entry}/fd"
        try:
            for fd in os.listdir(fd_dir):
                if os.readlink(f"{fd_dir}/{fd}") in inodes:
                    return int(entry)
        except OSError:
            continue
    return None


class Server:
    def __init__(self, pid):
        self.pid = pid

    def status(self):
        values = {}
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                key, _, rest = line.partition(":")
                values[key] = rest.split()[0] if rest.split() else ""
        return values

    def rss_kib(self):
        return int(self.status()["VmRSS"])

    def hwm_kib(self):
        return int(self.status()["VmHWM"])

    def reset_peak(self):
        # 5 resets VmHWM to the current RSS, so the peak is this scenario's.
        try:
            with open(f"/proc/{self.pid}/clear_refs", "w") as f:
                f.write("5")
            return True
        except OSError:
            return False

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as f:
            # The command name may hold spaces: fields are counted after its closing parenthesis.
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK

    def switches(self):
        s = self.status()
        return int(s["voluntary_ctxt_switches"]), int(s["nonvoluntary_ctxt_switches"])


def server_queues(port):
    """Bytes the kernel holds on the server's side of each connection, by client port:
    (send queue toward the client, receive queue the server has not read)."""
    queues = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, remote, state = fields[1], fields[2], fields[3]
                    if state == "01" and int(local.rsplit(":", 1)[1], 16) == port:
                        tx, rx = (int(v, 16) for v in fields[4].split(":"))
                        queues[int(remote.rsplit(":", 1)[1], 16)] = (tx, rx)
        except OSError:
            pass
    return queues


class RssWatch:
    """Samples VmRSS every 0.1 s while a scenario runs: a second view of the peak."""

    def __init__(self, server):
        self.server, self.peak, self.next = server, 0, 0.0

    def poll(self, now):
        if now >= self.next:
            self.next = now + 0.1
            self.peak = max(self.peak, self.server.rss_kib())


def mib(kib):
    return round(kib / 1024, 1)


def disconnects(peers):
    return {p.name: {"closed": p.closed, "member_left": len(p.member_left)} for p in peers
            if p.closed or p.member_left}


# --- Scenario 1: a reader that stays behind. ---

def lagging(args, server):
    total_messages = args.lag_mib * MIB // args.size
    framed = len(channel_message(0, 0, args.size))
    behind_limit = args.lag_kib * 1024
    peak_reset = server.reset_peak()
    rss_before = server.rss_kib()
    watch = RssWatch(server)
    sender = connect(args.host, args.port, "lag-sender")
    receiver = connect(args.host, args.port, "lag-receiver")
    peers = [sender, receiver]
    try:
        channel = join(sender, "lag")
        join(receiver, "lag")
        state = {"got": 0, "order_errors": 0, "next": 0}

        def on_data(ch, who, seq, length):
            if seq != state["next"]:
                state["order_errors"] += 1
            state["next"] = (seq or 0) + 1
            state["got"] += 1
        receiver.on_data = on_data

        sent = 0
        forced_reads = 0
        lags = []   # how far ahead the sender was at each read
        start = time.monotonic()
        deadline = start + args.time_limit
        last_progress = start
        base = sender.sent_total
        last_receipt = start
        while state["got"] < total_messages and not sender.closed and not receiver.closed:
            now = time.monotonic()
            if now > deadline:
                break
            watch.poll(now)
            for p in peers:
                p.keepalive(now)
            # Queue a little at a time so keep-alives are never far behind the data.
            while sent < total_messages and len(sender.out) < 65536:
                sender.queue(channel_message(channel, sent, args.size))
                sent += 1
            if sender.flush():
                last_progress = now
            ahead = (sender.sent_total - base) - state["got"] * framed
            stuck = now - last_progress > 0.5
            want_read = ahead > behind_limit or stuck or sent == total_messages and not sender.out
            receiver.flush()
            readers = [sender] + ([receiver] if want_read else [])
            writers = [sender] if sender.out else []
            readable, _, _ = select.select(readers, writers, [], 0.01)
            if sender in readable:
                sender.read()
            if receiver in readable:
                lags.append(ahead)
                before = state["got"]
                # Read back down to the mark, not more: the reader stays that far behind.
                for _ in range(32):
                    if not receiver.read(max(4096, min(65536, ahead - behind_limit))):
                        break
                    ahead = (sender.sent_total - base) - state["got"] * framed
                    if ahead <= behind_limit and not (stuck or sent == total_messages and not sender.out):
                        break
                if state["got"] != before:
                    last_receipt = time.monotonic()
                    last_progress = last_receipt
                    if stuck and ahead <= behind_limit:
                        forced_reads += 1
        elapsed = last_receipt - start
        time.sleep(0.2)
        result = {
            "scenario": "lagging",
            "messages": total_messages, "size": args.size, "behind_kib": args.lag_kib,
            "received": state["got"], "order_errors": state["order_errors"],
            "complete_in_order": state["got"] == total_messages and state["order_errors"] == 0,
            "reads_forced_by_no_progress": forced_reads,
            "behind_at_reads_kib": {"mean": round(sum(lags) / len(lags) / 1024) if lags else None,
                                    "max": round(max(lags) / 1024) if lags else None},
            "seconds": round(elapsed, 3),
            "mib_per_s": round(state["got"] * args.size / MIB / elapsed, 1) if elapsed > 0 else None,
            "timed_out": state["got"] < total_messages and time.monotonic() > deadline,
            "disconnects": disconnects(peers),
            "rss_before_mib": mib(rss_before), "rss_peak_sampled_mib": mib(watch.peak),
            "hwm_mib": mib(server.hwm_kib()), "hwm_since": "scenario" if peak_reset else "server start",
        }
    finally:
        for p in peers:
            p.close()
    time.sleep(0.3)
    result["rss_after_mib"] = mib(server.rss_kib())
    return result


def lagging_text(r):
    return (f"1 lagging reader: {r['messages']} x {r['size']} B, receiver about {r['behind_kib']} KiB behind\n"
            f"  received         {r['received']} of {r['messages']}, order errors {r['order_errors']}"
            f"{' (timed out)' if r['timed_out'] else ''}\n"
            f"  time             {r['seconds']} s ({r['mib_per_s']} MiB/s)\n"
            f"  server RSS       before {r['rss_before_mib']} MiB, peak {r['hwm_mib']} MiB "
            f"(VmHWM since {r['hwm_since']}; sampled {r['rss_peak_sampled_mib']}), after {r['rss_after_mib']} MiB\n"
            f"  disconnects      {r['disconnects'] or 'none'}\n"
            f"  behind at reads  mean {r['behind_at_reads_kib']['mean']} KiB, max {r['behind_at_reads_kib']['max']} KiB\n"
            f"  forced reads     {r['reads_forced_by_no_progress']} (reads taken because nothing moved for 0.5 s)")


# --- Scenario 2: one sender as fast as it can, three readers a little slower. ---

def flood(args, server):
    count = args.flood_messages
    peak_reset = server.reset_peak()
    rss_before = server.rss_kib()
    watch = RssWatch(server)
    sender = connect(args.host, args.port, "flood-sender")
    receivers = [connect(args.host, args.port, f"flood-receiver-{i}") for i in range(3)]
    peers = [sender] + receivers
    try:
        channel = join(sender, "flood")
        for r in receivers:
            join(r, "flood")
        stats = []
        for i, r in enumerate(receivers):
            s = {"got": 0, "order_errors": 0, "next": 0, "since_pause": 0, "resume": 0.0, "last": None,
                 "pause": args.flood_pause_ms * (i + 1) / 1000.0}
            stats.append(s)

            def on_data(ch, who, seq, length, s=s):
                if seq != s["next"]:
                    s["order_errors"] += 1
                s["next"] = (seq or 0) + 1
                s["got"] += 1
                s["since_pause"] += 1
                s["last"] = time.monotonic()
            r.on_data = on_data

        sent = 0
        start = time.monotonic()
        deadline = start + args.time_limit
        sender_done = None
        while any(s["got"] < count and not r.closed for s, r in zip(stats, receivers)):
            now = time.monotonic()
            if now > deadline or sender.closed:
                break
            watch.poll(now)
            for p in peers:
                p.keepalive(now)
            while sent < count and len(sender.out) < 65536:
                sender.queue(channel_message(channel, sent, args.size))
                sent += 1
            sender.flush()
            if sender_done is None and sent == count and not sender.out:
                sender_done = now
            for r in receivers:
                r.flush()
            readers = [sender] + [r for r, s in zip(receivers, stats) if now >= s["resume"]]
            readable, _, _ = select.select(readers, [sender] if sender.out else [], [], 0.005)
            for p in readable:
                p.read(65536)
            for s in stats:
                if s["since_pause"] >= args.flood_every:
                    # The pause owed for the messages read, then a fresh count.
                    s["resume"] = time.monotonic() + s["pause"] * (s["since_pause"] // args.flood_every)
                    s["since_pause"] %= args.flood_every
        send_seconds = (sender_done or time.monotonic()) - start
        last_receipt = max((s["last"] for s in stats if s["last"]), default=start)
        result = {
            "scenario": "flood",
            "messages": count, "size": args.size,
            "pause_ms": [s["pause"] * 1000 for s in stats], "pause_every": args.flood_every,
            "received": [s["got"] for s in stats],
            "order_errors": [s["order_errors"] for s in stats],
            "all_in_order": all(s["got"] == count and s["order_errors"] == 0 for s in stats),
            "sender_finished": sender_done is not None,
            "sender_seconds": round(send_seconds, 3),
            "sender_messages_per_s": round(sent / send_seconds) if send_seconds > 0 else None,
            "sender_mib_per_s": round(sent * args.size / MIB / send_seconds, 1) if send_seconds > 0 else None,
            "seconds_to_last_receipt": round(last_receipt - start, 3),
            "disconnects": disconnects(peers),
            "rss_before_mib": mib(rss_before), "rss_peak_sampled_mib": mib(watch.peak),
            "hwm_mib": mib(server.hwm_kib()), "hwm_since": "scenario" if peak_reset else "server start",
        }
    finally:
        for p in peers:
            p.close()
    return result


def flood_text(r):
    got = ", ".join(f"{g} ({e} out of order)" for g, e in zip(r["received"], r["order_errors"]))
    return (f"2 flooding sender: {r['messages']} x {r['size']} B to 3 receivers pausing "
            f"{'/'.join(str(p) for p in r['pause_ms'])} ms every {r['pause_every']} messages\n"
            f"  received         {got}\n"
            f"  sender           {r['sender_messages_per_s']} messages/s, {r['sender_mib_per_s']} MiB/s "
            f"({r['sender_seconds']} s{'' if r['sender_finished'] else ', did not finish'})\n"
            f"  last receipt     {r['seconds_to_last_receipt']} s\n"
            f"  disconnects      {r['disconnects'] or 'none'}\n"
            f"  server RSS       before {r['rss_before_mib']} MiB, peak {r['hwm_mib']} MiB (VmHWM since {r['hwm_since']})")


# --- Scenario 3: many receivers that never read, each with bytes queued, then idle. ---

def parked(args, server):
    k = args.parked
    senders_n = min(CHANNEL_LIMIT, PEER_LIMIT - k, k)
    if senders_n < 1:
        raise SetupError(f"--parked {k} leaves no room for a sender under the {PEER_LIMIT}-peer limit")
    peak_reset = server.reset_peak()
    rss_before = server.rss_kib()
    senders, parked_peers = [], []
    try:
        # One sender per channel: the server holds back a sender while any receiver it feeds is
        # far behind, so a sender shared between channels would stop at the first full receiver.
        channels = []
        for i in range(senders_n):
            # A small send buffer: a push stops soon after the server stops reading the sender,
            # instead of filling megabytes of the sender's own kernel buffer first.
            s = connect(args.host, args.port, f"push-{i}", sndbuf=args.push_sndbuf)
            senders.append(s)
            channels.append(join(s, f"park-{i}"))
        for j in range(k):
            p = connect(args.host, args.port, f"parked-{j}", rcvbuf=args.park_rcvbuf)
            parked_peers.append(p)
            join(p, f"park-{j % senders_n}")
        peers = senders + parked_peers
        rss_setup = server.rss_kib()

        target = args.push_mib * MIB
        framed = len(channel_message(0, 0, args.size))
        queued = [0] * senders_n
        active = set(range(senders_n))
        last_progress = [time.monotonic()] * senders_n
        push_start = time.monotonic()
        push_deadline = push_start + min(args.push_seconds, args.time_limit)
        while active and time.monotonic() < push_deadline:
            now = time.monotonic()
            for p in peers:
                p.keepalive(now)
                if p not in senders:
                    p.flush()
            for i in list(active):
                s = senders[i]
                while len(s.out) < 65536 and queued[i] * framed < target:
                    s.queue(channel_message(channels[i], queued[i], args.size))
                    queued[i] += 1
                if s.flush():
                    last_progress[i] = now
                elif now - last_progress[i] > args.stuck_seconds or s.closed:
                    active.discard(i)
                if queued[i] * framed >= target and not s.out:
                    active.discard(i)
            readable, _, _ = select.select(senders, [senders[i] for i in active if senders[i].out], [], 0.01)
            for s in readable:
                s.read()
        push_seconds = time.monotonic() - push_start
        pushed = [(s.sent_total) for s in senders]
        rss_pushed = server.rss_kib()
        dropped_in_push = sum(len(s.member_left) for s in senders)
        queues = server_queues(args.port)
        toward_parked = [queues.get(p.sock.getsockname()[1], (0, 0))[0] for p in parked_peers]
        unread_from_senders = [queues.get(s.sock.getsockname()[1], (0, 0))[1] for s in senders]

        # Idle: keep-alives only, behind whatever a sender still had queued when its push ended.
        idle_start = time.monotonic()
        cpu0, (vol0, invol0) = server.cpu_seconds(), server.switches()
        per_second = []
        mark_cpu, mark_t = cpu0, idle_start
        before_drop = None   # (seconds, cpu, voluntary switches) up to the first drop seen
        idle_end = idle_start + args.idle_seconds
        while True:
            now = time.monotonic()
            if now >= idle_end:
                break
            for p in peers:
                p.keepalive(now)
                p.flush()
            if now - mark_t >= 1.0:
                c = server.cpu_seconds()
                per_second.append(round(100 * (c - mark_cpu) / (now - mark_t), 1))
                mark_cpu, mark_t = c, now
            readable, _, _ = select.select(senders, [], [], min(0.05, max(0.0, idle_end - now)))
            for s in readable:
                s.read()
                if before_drop is None and any(t >= idle_start for (_, _, t) in s.member_left):
                    before_drop = (time.monotonic() - idle_start, server.cpu_seconds(), server.switches()[0])
        elapsed = time.monotonic() - idle_start
        cpu1, (vol1, invol1) = server.cpu_seconds(), server.switches()
        if time.monotonic() - mark_t > 0.5:
            per_second.append(round(100 * (cpu1 - mark_cpu) / (time.monotonic() - mark_t), 1))
        left_times = sorted(t - idle_start for s in senders for (_, _, t) in s.member_left if t >= idle_start)
        result = {
            "scenario": "parked",
            "parked": k, "senders": senders_n, "size": args.size, "push_target_mib": args.push_mib,
            "rcvbuf_asked": args.park_rcvbuf,
            "push_seconds": round(push_seconds, 2),
            "pushed_mib_total": round(sum(pushed) / MIB, 1),
            "pushed_mib_per_sender_min": round(min(pushed) / MIB, 2),
            "pushed_mib_per_sender_max": round(max(pushed) / MIB, 2),
            "rss_before_mib": mib(rss_before), "rss_after_setup_mib": mib(rss_setup),
            "rss_after_push_mib": mib(rss_pushed),
            "hwm_mib": mib(server.hwm_kib()), "hwm_since": "scenario" if peak_reset else "server start",
            "idle_seconds": round(elapsed, 2),
            "cpu_percent": round(100 * (cpu1 - cpu0) / elapsed, 2),
            "cpu_percent_per_second": per_second,
            "voluntary_switches_per_s": round((vol1 - vol0) / elapsed, 1),
            "involuntary_switches_per_s": round((invol1 - invol0) / elapsed, 1),
            "parked_dropped_during_push": dropped_in_push,
            "parked_dropped_during_idle": len(left_times),
            "drop_times_s": [round(left_times[0], 2), round(left_times[-1], 2)] if left_times else [],
            "senders_closed": sum(s.closed for s in senders),
            "kernel_send_queue_toward_parked_kib": {"total": round(sum(toward_parked) / 1024),
                                                    "min": round(min(toward_parked) / 1024),
                                                    "max": round(max(toward_parked) / 1024)},
            "kernel_unread_from_senders_kib": round(sum(unread_from_senders) / 1024),
            "before_first_drop": None if not before_drop or before_drop[0] < 0.5 else {
                "seconds": round(before_drop[0], 2),
                "cpu_percent": round(100 * (before_drop[1] - cpu0) / before_drop[0], 2),
                "voluntary_switches_per_s": round((before_drop[2] - vol0) / before_drop[0], 1)},
        }
    finally:
        for p in senders + parked_peers:
            p.close()
    time.sleep(0.3)
    result["rss_after_mib"] = mib(server.rss_kib())
    return result


def parked_text(r):
    drops = r["parked_dropped_during_idle"]
    q, b = r["kernel_send_queue_toward_parked_kib"], r["before_first_drop"]
    when = f" (first at {r['drop_times_s'][0]} s, last at {r['drop_times_s'][-1]} s)" if drops else ""
    return (f"3 parked backlogs: {r['parked']} peers that never read, {r['senders']} senders, "
            f"up to {r['push_target_mib']} MiB each\n"
            f"  pushed           {r['pushed_mib_total']} MiB in {r['push_seconds']} s "
            f"({r['pushed_mib_per_sender_min']} to {r['pushed_mib_per_sender_max']} MiB per channel)\n"
            f"  server RSS       before {r['rss_before_mib']}, after setup {r['rss_after_setup_mib']}, "
            f"after push {r['rss_after_push_mib']}, peak {r['hwm_mib']}, after close {r['rss_after_mib']} MiB\n"
            f"  idle {r['idle_seconds']} s      server CPU {r['cpu_percent']}% of one core "
            f"(per second: {' '.join(str(c) for c in r['cpu_percent_per_second'])})\n"
            f"  switches/s       {r['voluntary_switches_per_s']} voluntary, {r['involuntary_switches_per_s']} involuntary\n"
            f"  kernel queues    {q['total']} KiB toward the parked peers ({q['min']} to {q['max']} each), "
            f"{r['kernel_unread_from_senders_kib']} KiB from the senders unread, at the end of the push\n"
            f"  parked dropped   {r['parked_dropped_during_push']} during push, {drops} during idle{when}"
            + (f"\n  before 1st drop  {b['seconds']} s: server CPU {b['cpu_percent']}%, "
               f"{b['voluntary_switches_per_s']} voluntary switches/s" if b else ""))


SCENARIOS = {"1": (lagging, lagging_text), "2": (flood, flood_text), "3": (parked, parked_text)}


def main():
    parser = argparse.ArgumentParser(description="Slow receiver figures of a running Ostavin server.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=6123)
    parser.add_argument("--server-pid", type=int)
    parser.add_argument("--scenarios", default="1 2 3")
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--size", type=int, default=8192, help="data bytes per message")
    parser.add_argument("--time-limit", type=float, default=120.0, help="seconds per scenario at most")
    parser.add_argument("--lag-mib", type=int, default=100)
    parser.add_argument("--lag-kib", type=int, default=600)
    parser.add_argument("--flood-messages", type=int, default=2000)
    parser.add_argument("--flood-pause-ms", type=float, default=1.0)
    parser.add_argument("--flood-every", type=int, default=8)
    parser.add_argument("--parked", type=int, default=100)
    parser.add_argument("--park-rcvbuf", type=int, default=1024)
    parser.add_argument("--push-mib", type=int, default=5)
    parser.add_argument("--push-seconds", type=float, default=30.0)
    parser.add_argument("--push-sndbuf", type=int, default=262144)
    parser.add_argument("--stuck-seconds", type=float, default=0.5,
                        help="a pushing sender that moves nothing this long is done")
    parser.add_argument("--idle-seconds", type=float, default=10.0)
    try:
        args = parser.parse_args()
    except SystemExit as e:
        sys.exit(0 if e.code == 0 else 2)
    chosen = args.scenarios.split()
    if not chosen or any(c not in SCENARIOS for c in chosen) or not 8 <= args.size <= 65000 \
            or args.flood_every < 1 or args.time_limit <= 0:
        print("slow-receivers.py: bad options (scenarios are 1, 2, 3; --size 8 to 65000)", file=sys.stderr)
        sys.exit(2)
    pid = args.server_pid or find_server_pid(args.port)
    if not pid or not os.path.exists(f"/proc/{pid}/status"):
        print(f"slow-receivers.py: no server process found for port {args.port} (give --server-pid)",
              file=sys.stderr)
        sys.exit(1)
    server = Server(pid)
    summaries = sys.stderr if args.json else sys.stdout
    for c in chosen:
        run, text = SCENARIOS[c]
        try:
            result = run(args, server)
        except (SetupError, OSError) as e:
            print(f"slow-receivers.py: scenario {c}: {e}", file=sys.stderr)
            sys.exit(1)
        print(text(result), file=summaries, flush=True)
        if args.json:
            print(json.dumps(result), flush=True)
        time.sleep(0.5)   # the scenario's connections close before the next one counts peers


if __name__ == "__main__":
    main()
