"""The behaviour table's driver (driver.py) against a real server: every command and the answer
line it gives, with the events of a game of three read through `next`."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path
from typing import Iterator

import pytest

from support import Server

DRIVER = Path(__file__).resolve().parents[1] / "driver.py"


class Driver:
    def __init__(self) -> None:
        self.process = subprocess.Popen(
            [sys.executable, str(DRIVER)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=os.environ,
        )

    def __call__(self, command: str) -> str:
        assert self.process.stdin is not None and self.process.stdout is not None
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().rstrip("\n")

    def events(self, player: str, count: int) -> list[str]:
        return [self(f"next {player} 2000") for _ in range(count)]


@pytest.fixture
def driver() -> Iterator[Driver]:
    started = Driver()
    yield started
    if started.process.poll() is None:
        started.process.kill()
    started.process.wait(5)


def test_a_game_of_three_through_the_driver(server: Server, driver: Driver) -> None:
    port = server.port
    for player in ("ann", "bob", "cy"):
        assert driver(f"connect {player} 127.0.0.1 {port}") == "ok"
        assert driver(f"name {player} {player}") == "ok"
    assert driver("connect ann 127.0.0.1 1") == "error already-connected"
    assert driver("join ann lobby") == "ok"
    assert driver.events("ann", 3) == ["event connected", "event name-set ann", "event joined lobby"]
    assert driver("join bob lobby") == "ok"
    assert driver.events("bob", 3) == ["event connected", "event name-set bob", "event joined lobby"]
    assert driver("join cy lobby") == "ok"
    assert driver("join cy arena closed-on-leave") == "ok"
    assert driver.events("cy", 4) == ["event connected", "event name-set cy", "event joined lobby", "event joined arena"]
    assert driver("members bob lobby") == "members ann* bob cy"
    assert driver("members bob arena") == "members"
    assert driver.events("ann", 2) == ["event member-joined lobby bob", "event member-joined lobby cy"]
    assert driver("next ann 50") == "none"

    assert driver("channel ann lobby tcp 7 hello there, all") == "ok"
    assert driver("next bob 2000") == "event member-joined lobby cy"
    assert driver("next bob 2000") == "event channel-message lobby ann 7 tcp hello there, all"
    assert driver("peer cy lobby bob tcp 3 just you") == "ok"
    assert driver("next bob 2000") == "event peer-message lobby cy 3 tcp just you"
    assert driver("peer cy lobby nobody tcp 3 x") == "error no-such-member"
    assert driver("channel cy nowhere tcp 0 x") == "error not-in-channel"
    assert driver("leave cy nowhere") == "error not-in-channel"
    assert driver("channel-size ann lobby tcp 70000") == "error too-large"
    assert driver("channel ann lobby udp 1 early") == "error udp-not-registered"

    for player in ("ann", "bob"):
        assert driver(f"udp {player}") == "ok"
        assert driver(f"next {player} 2000") == "event udp-ready"
    assert driver("peer ann lobby bob udp 9 over udp") == "ok"
    assert driver("next bob 2000") == "event peer-message lobby ann 9 udp over udp"
    assert driver("channel ann lobby udp 2 to all") == "ok"  # cy has no UDP: bob alone
    assert driver("next bob 2000") == "event channel-message lobby ann 2 udp to all"

    assert driver("list cy") == "ok"
    assert driver.events("cy", 2) == [
        "event channel-message lobby ann 7 tcp hello there, all",
        "event channel-list lobby:3 arena:1",
    ]
    assert driver("next cy 50") == "none"

    # The master leaves: the others are told, and who is master now.
    assert driver("leave ann lobby") == "ok"
    assert driver("next ann 2000") == "event left lobby"
    assert driver("members ann lobby") == "members"
    assert driver.events("bob", 2) == ["event member-left lobby ann", "event master-changed lobby bob"]
    assert driver("members cy lobby") == "members bob* cy"

    # A closed-on-leave channel closes under its members when its master leaves.
    assert driver("join bob arena") == "ok"
    assert driver.events("bob", 1) == ["event joined arena"]
    assert driver("next cy 2000") == "event member-left lobby ann"
    assert driver.events("cy", 2) == ["event master-changed lobby bob", "event member-joined arena bob"]
    assert driver("leave cy arena") == "ok"
    assert driver("next cy 2000") == "event left arena"
    assert driver("next bob 2000") == "event channel-closed arena"

    assert driver("disconnect bob") == "ok"
    assert driver("next bob 2000") == "event disconnected disconnected"
    assert driver.events("cy", 2) == ["event member-left lobby bob", "event master-changed lobby cy"]
    assert driver("name bob robert") == "error not-connected"
    assert driver("quit") == "ok"
    assert driver.process.wait(5) == 0
