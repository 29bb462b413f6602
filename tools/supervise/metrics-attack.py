#!/usr/bin/env python3
"""What a scrape of ostavin-supervise's /metrics gets while others misuse the port: a benchmark,
on loopback only, each attack bounded in time and in connections.

  metrics-attack.py SUPERVISE [SECONDS]

Starts SUPERVISE --metrics 127.0.0.1:0 with `sleep` as its server, and for each attack scrapes
every 100 ms for SECONDS (default 5), each scrape given 2 s, as Prometheus would with a short
timeout. Prints one table row per attack: scrapes answered of those made, and the median and
slowest answer. The attacks:

  idle N       N connections opened at once, held open, never asking anything
  churn R/s    R new idle connections a second, each held until 1,000 are open, then the oldest
               closed (the limit keeps the test's own descriptors bounded)
  trickle N    N connections that send a request head one byte every half second, never ending it
"""

import re
import socket
import statistics
import subprocess
import sys
import threading
import time

SCRAPE_TIMEOUT = 2.0
SCRAPE_EVERY = 0.1
MOST_OPEN = 1000


def scrape(port):
    """Seconds to a whole 200 answer, or None."""
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=SCRAPE_TIMEOUT) as connection:
            connection.settimeout(max(0.01, SCRAPE_TIMEOUT - (time.monotonic() - started)))
            connection.sendall(b"GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n")
            answer = b""
            while chunk := connection.recv(65536):
                answer += chunk
                connection.settimeout(max(0.01, SCRAPE_TIMEOUT - (time.monotonic() - started)))
    except OSError:
        return None
    return time.monotonic() - started if answer.startswith(b"HTTP/1.1 200 OK") else None


def connect_quietly(port):
    try:
        connection = socket.socket()
        connection.setblocking(False)
        connection.connect_ex(("127.0.0.1", port))
        return connection
    except OSError:
        return None


class Attack:
    """Runs in a thread until stopped; closes everything it opened."""

    def __init__(self, port):
        self.port = port
        self.stopping = threading.Event()
        self.open = []
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.thread.start()
        time.sleep(0.3)  # in place before the first scrape

    def stop(self):
        self.stopping.set()
        self.thread.join()
        for connection in self.open:
            connection.close()


class Idle(Attack):
    def __init__(self, port, count):
        super().__init__(port)
        self.count = count

    def run(self):
        self.open = [c for c in (connect_quietly(self.port) for _ in range(self.count)) if c]
        self.stopping.wait()


class Churn(Attack):
    def __init__(self, port, rate):
        super().__init__(port)
        self.rate = rate

    def run(self):
        started = time.monotonic()
        made = 0
        while not self.stopping.is_set():
            due = int((time.monotonic() - started) * self.rate)
            while made < due:
                connection = connect_quietly(self.port)
                made += 1
                if connection:
                    self.open.append(connection)
                if len(self.open) > MOST_OPEN:
                    self.open.pop(0).close()
            time.sleep(0.002)


class Trickle(Attack):
    def __init__(self, port, count):
        super().__init__(port)
        self.count = count

    def run(self):
        head = b"GET /metrics HTTP/1.1\r\nX-Padding: " + b"x" * 4096
        sent = 0
        while not self.stopping.is_set():
            # Connections the endpoint closed are opened again: the attacker keeps N going.
            while len(self.open) < self.count:
                connection = connect_quietly(self.port)
                if not connection:
                    break
                self.open.append(connection)
            for connection in list(self.open):
                try:
                    connection.send(head[sent % len(head):sent % len(head) + 1])
                except BlockingIOError:
                    pass  # still connecting
                except OSError:
                    connection.close()
                    self.open.remove(connection)
            sent += 1
            self.stopping.wait(0.5)


def measure(port, attack, seconds):
    if attack:
        attack.start()
    times = []
    made = 0
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        made += 1
        times.append(scrape(port))
        time.sleep(SCRAPE_EVERY)
    if attack:
        attack.stop()
    answered = [t for t in times if t is not None]
    median = f"{statistics.median(answered) * 1000:.1f} ms" if answered else "-"
    slowest = f"{max(answered) * 1000:.1f} ms" if answered else "-"
    return f"{len(answered)}/{made}", median, slowest


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__)
        return 2
    seconds = float(sys.argv[2]) if len(sys.argv) == 3 else 5.0
    supervisor = subprocess.Popen([sys.argv[1], "--metrics", "127.0.0.1:0", "--", "sleep", "600"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        match = re.search(r"metrics on http://127\.0\.0\.1:(\d+)/metrics", supervisor.stderr.readline())
        port = int(match.group(1))
        attacks = [
            ("none", None),
            ("idle 16", Idle(port, 16)),
            ("idle 64", Idle(port, 64)),
            ("idle 500", Idle(port, 500)),
            ("churn 69/s", Churn(port, 69)),
            ("churn 500/s", Churn(port, 500)),
            ("trickle 64", Trickle(port, 64)),
            ("trickle 500", Trickle(port, 500)),
        ]
        print(f"| attack | scrapes answered | median | slowest |")
        print(f"|---|---|---|---|")
        for name, attack in attacks:
            answered, median, slowest = measure(port, attack, seconds)
            print(f"| {name} | {answered} | {median} | {slowest} |", flush=True)
            time.sleep(0.5)  # the endpoint lets the last attack's connections go
    finally:
        supervisor.terminate()
        supervisor.wait(timeout=10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
