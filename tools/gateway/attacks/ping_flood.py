#!/usr/bin/env python3
"""One page floods the gateway with pings (reading the pongs, and opening a new session whenever
one is closed) while a pair of clients in a channel measures its latency with ostavin-gateway-load.
The pair's p99 must stay within a few milliseconds of what it is without the flood."""

import os
import re
import subprocess
import threading
import time

from harness import arguments, frame, session, start_gateway, start_server, stop

args = arguments(__doc__, lambda p: (
    p.add_argument("--load", default=f"{os.environ.get('OSTAVIN_BUILD', 'build-dev')}/tools/gateway/ostavin-gateway-load"),
    p.add_argument("--seconds", type=int, default=10)))
server, server_port = start_server(args.server)
gateway, port = start_gateway(args.gateway, server_port)
flooding = threading.Event()
done = threading.Event()
pings = pongs = sessions = 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def discard(sock):
    """Reads the pongs, as a flooder must to keep the gateway answering, and counts them."""
    global pongs
    try:
        while chunk := sock.recv(65536):
            pongs += len(chunk) // 2  # an empty pong is two bytes
    except OSError:
        pass


def flood():
    global pings, sessions
    batch = frame(0x9) * 1000
    while not done.is_set():
        flooding.wait(0.1)
        if not flooding.is_set():
            continue
        try:
            sock, _ = session(port)
        except OSError:
            sock = None
        if not sock:
            time.sleep(0.01)
            continue
        sessions += 1
        sock.settimeout(None)  # a gateway that holds the reads back makes the sends wait
        threading.Thread(target=discard, args=(sock,), daemon=True).start()
        try:
            while flooding.is_set():
                sock.sendall(batch)
                pings += 1000
        except OSError:
            pass  # closed by the gateway: a new session
        sock.close()


def pair_latency():
    run = subprocess.run([args.load, "--mode", "ws", "--port", str(port), "--clients", "2", "--group", "2",
                          "--rate", "100", "--seconds", str(args.seconds), "--pid", str(gateway.pid)],
                         capture_output=True, text=True, timeout=args.seconds + 30)
    match = re.search(r"p99 ([\d.]+) us", run.stdout)
    return float(match.group(1)) / 1000 if match else float("nan"), run.stdout


try:
    attacker = threading.Thread(target=flood)
    attacker.start()
    quiet, _ = pair_latency()
    flooding.set()
    time.sleep(1)
    cpu_before, sent_before, answered_before, start = cpu_seconds(gateway.pid), pings, pongs, time.monotonic()
    loud, output = pair_latency()
    elapsed = time.monotonic() - start
    cpu = (cpu_seconds(gateway.pid) - cpu_before) / elapsed
    rate = (pings - sent_before) / elapsed
    answered = (pongs - answered_before) / elapsed
    print(f"ping_flood: pair p99 {quiet:.2f} ms without the flood, {loud:.2f} ms with it; {rate:,.0f} pings/s "
          f"offered, {answered:,.0f}/s answered, in {sessions} sessions; the gateway used {cpu:.0%} of a core")
    flooding.clear()
    done.set()
    stop(gateway, server)
    os._exit(0)  # the flooder may be blocked in a send that the gateway holds back
finally:
    done.set()
    flooding.clear()
    stop(gateway, server)
