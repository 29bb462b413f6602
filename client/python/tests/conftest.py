"""Fixtures of the Python binding's tests; what they are made of is in support.py."""

from __future__ import annotations

from typing import Iterator

import pytest

from support import Peer, Server


@pytest.fixture
def server() -> Iterator[Server]:
    started = Server()
    yield started
    started.stop()


@pytest.fixture
def full_server() -> Iterator[Server]:
    """A server that admits one client at a time."""
    started = Server(max_peers=1)
    yield started
    started.stop()


@pytest.fixture
def peers() -> Iterator[list[Peer]]:
    """Clients made by connect(); each is closed at the end of the test."""
    made: list[Peer] = []
    yield made
    for peer in made:
        peer.client.close()
