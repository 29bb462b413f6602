"""The Python programs of docs/clients.md, cut out of the page as it stands, against a real server."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import ostavin
from ostavin import ChannelId, PeerId
from support import Peer, Server, connect

PAGE = Path(__file__).resolve().parents[3] / "docs" / "clients.md"


def program(name: str, folder: Path) -> Path:
    found = re.search(rf"```python {name}\n(.*?)```", PAGE.read_text(), re.S)
    assert found, f"docs/clients.md has no {name}"
    path = folder / f"{name}.py"
    path.write_text(found.group(1))
    return path


def test_the_first_game_shows_the_room(server: Server, peers: list[Peer], tmp_path: Path) -> None:
    ann = connect(peers, server, "ann", "lobby")
    first = subprocess.Popen(
        [sys.executable, str(program("first-game", tmp_path)), str(server.port), "bob"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=dict(os.environ, PYTHONUNBUFFERED="1"),
    )
    assert first.stdout is not None
    try:
        assert ann.next() == ostavin.MemberUpdate(ChannelId(0), PeerId(1), "bob", master=False, joined=True)
        assert ann.wait_for(ostavin.ChannelMessage).text == "hello from bob"
        ann.client.send_channel_message(ChannelId(0), "hi bob")
        ann.client.flush()
        lines = [first.stdout.readline(), first.stdout.readline()]
        # Then the leave, in a later poll of bob's: a member who left in the same poll as its
        # message is already gone from the room when the message is read.
        ann.client.leave_channel(ChannelId(0))
        ann.wait_for(ostavin.ChannelLeft)
        output, errors = first.communicate(timeout=10)
        output = "".join(lines) + output
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
    assert first.returncode == 0, errors
    assert output.splitlines() == ["here: ann* bob", "ann says: hi bob", "ann left", "bob is master now"]


def test_the_dice_bot_answers_rolls_to_the_asker_alone(server: Server, peers: list[Peer], tmp_path: Path) -> None:
    bot_file = program("bot", tmp_path)
    ann = connect(peers, server, "ann", "tavern")
    bob = connect(peers, server, "bob", "tavern")
    bot = subprocess.Popen(
        [sys.executable, str(bot_file), str(server.port), "tavern"],
        stderr=subprocess.PIPE,
        text=True,
        env=os.environ,
    )
    try:
        assert ann.wait_for(ostavin.MemberUpdate) == ostavin.MemberUpdate(
            ChannelId(0), PeerId(1), "bob", master=False, joined=True
        )
        assert ann.next() == ostavin.MemberUpdate(ChannelId(0), PeerId(2), "dicebot", master=False, joined=True)

        ann.client.send_channel_message(ChannelId(0), "!roll 6")
        ann.client.flush()
        answer = ann.wait_for(ostavin.PeerMessage)
        assert answer.sender_id == PeerId(2)
        assert re.fullmatch(r"you rolled [1-6] of 6", answer.text), answer.text
        ann.client.send_channel_message(ChannelId(0), "!roll many")
        ann.client.send_channel_message(ChannelId(0), "just talking")
        ann.client.flush()
        assert ann.wait_for(ostavin.PeerMessage).text == "say !roll and a number of sides, as in !roll 6"
        # bob heard ann's lines and none of the bot's answers, which went to ann alone.
        heard = [bob.next() for _ in range(4)]
        assert [type(event).__name__ for event in heard] == ["MemberUpdate"] + ["ChannelMessage"] * 3
        assert bob.quiet()
    finally:
        server.stop()  # the bot is told the server closed, and ends
        _, errors = bot.communicate(timeout=10)
    assert bot.returncode == 0, errors
    assert errors == "dicebot: closed by the server\n"
