"""What the Python binding's tests share: a real server per test (ostavin-test-server, which the
build names in OSTAVIN_TEST_SERVER) and clients whose events the test reads one by one."""

from __future__ import annotations

import os
import select
import socket
import subprocess
import time
from collections import deque
from typing import Optional, Type, TypeVar

import ostavin

E = TypeVar("E")


class Server:
    """ostavin-test-server in a child process: a real server on a free loopback port."""

    def __init__(self, max_peers: Optional[int] = None) -> None:
        arguments = [os.environ["OSTAVIN_TEST_SERVER"]]
        if max_peers is not None:
            arguments += ["--max-peers", str(max_peers)]
        self.process = subprocess.Popen(arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self._answer()
        assert line.startswith("port "), f"the test server said {line!r}"
        self.port = int(line.split()[1])

    def _answer(self) -> str:
        assert self.process.stdout is not None
        ready, _, _ = select.select([self.process.stdout], [], [], 5.0)
        return self.process.stdout.readline().strip() if ready else ""

    def command(self, command: str) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        assert self._answer() == command + "d"  # "paused", "resumed"

    def stop(self) -> None:
        if self.process.stdin is not None:
            self.process.stdin.close()  # the launcher stops its server and exits
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if self.process.stdout is not None:
            self.process.stdout.close()


class Peer:
    """A client and the events it received that the test has not read yet (heartbeats left out:
    they come on the server's clock)."""

    def __init__(self, settings: Optional[ostavin.Settings] = None) -> None:
        self.client = ostavin.Client(settings)
        self.unread: deque[ostavin.Event] = deque()

    def _receive(self, timeout: float) -> None:
        client = self.client
        readable = [d for d in (client.tcp_descriptor, client.udp_descriptor) if d is not None]
        writable = [client.tcp_descriptor] if client.wants_to_write and client.tcp_descriptor is not None else []
        due = client.time_until_due
        select.select(readable, writable, [], min(timeout, due) if due is not None else timeout)
        self.unread.extend(e for e in client.poll() if not isinstance(e, ostavin.Heartbeat))

    def next(self, timeout: float = 3.0) -> Optional[ostavin.Event]:
        """The next event, or None when none comes in `timeout` seconds."""
        deadline = time.monotonic() + timeout
        self.unread.extend(e for e in self.client.poll() if not isinstance(e, ostavin.Heartbeat))
        while not self.unread:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self._receive(left)
        return self.unread.popleft()

    def wait_for(self, kind: Type[E], timeout: float = 3.0) -> E:
        """Reads events until one of `kind` comes; fails the test when none does in time."""
        deadline = time.monotonic() + timeout
        while True:
            event = self.next(max(deadline - time.monotonic(), 0))
            assert event is not None, f"no {kind.__name__} came"
            if isinstance(event, kind):
                return event

    def quiet(self, duration: float = 0.1) -> bool:
        """True when nothing comes for `duration` seconds."""
        return self.next(duration) is None


def connect(peers: list[Peer], server: Server, name: Optional[str] = None, channel: Optional[str] = None) -> Peer:
    """A client that connected, took `name` and joined `channel` (each when given), answers read."""
    peer = Peer()
    peers.append(peer)
    assert peer.client.connect("127.0.0.1", server.port) is ostavin.Result.OK
    assert isinstance(peer.next(), ostavin.Connected)
    if name is not None:
        peer.client.set_name(name)
        assert peer.next() == ostavin.NameSet(name)
    if channel is not None:
        peer.client.join_channel(channel)
        assert isinstance(peer.next(), ostavin.ChannelJoined)
    return peer


def closed_port() -> int:
    """A loopback port that nothing listens on right now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])
