"""game PORT: three players at one table, through the installed package alone (the wheel's test
runs it from a fresh virtual environment). Exits 0 when every step went as the server's rules
say, 1 with the first step that did not."""

import sys
import time

import ostavin
from ostavin import PeerId, Result, Transport

PORT = int(sys.argv[1])


class Player:
    def __init__(self, name):
        self.name = name
        self.client = ostavin.Client()
        self.unread = []
        assert self.client.connect("127.0.0.1", PORT) is Result.OK
        assert self.client.set_name(name) is Result.OK

    def next(self, kind):
        """The next event other than a heartbeat, which must be of `kind`, within 5 s."""
        deadline = time.monotonic() + 5
        while not self.unread:
            assert time.monotonic() < deadline, f"{self.name}: no {kind.__name__} came"
            self.unread.extend(e for e in self.client.poll() if not isinstance(e, ostavin.Heartbeat))
            time.sleep(0.005)
        event = self.unread.pop(0)
        assert isinstance(event, kind), f"{self.name}: {event} where a {kind.__name__} was due"
        return event

    def room(self, channel="table"):
        roster = self.client.channel(channel)
        assert roster is not None, f"{self.name} is not in {channel}"
        return [member.name + ("*" if member.master else "") for member in roster.members]


def main():
    assert "site-packages" in ostavin.__file__, f"ostavin comes from {ostavin.__file__}, not an installed package"
    ann, bob, cy = Player("ann"), Player("bob"), Player("cy")
    for player in (ann, bob, cy):
        player.next(ostavin.Connected)
        assert player.next(ostavin.NameSet).name == player.name

    ann.client.join_channel("table")
    table = ann.next(ostavin.ChannelJoined).channel_id
    bob.client.join_channel("table")
    bob.next(ostavin.ChannelJoined)
    cy.client.join_channel("table")
    joined = cy.next(ostavin.ChannelJoined)
    assert [m.name for m in joined.members] == ["ann", "bob"]
    assert [ann.next(ostavin.MemberUpdate).name, ann.next(ostavin.MemberUpdate).name] == ["bob", "cy"]
    assert bob.next(ostavin.MemberUpdate).name == "cy"
    for player in (ann, bob, cy):
        assert player.room() == ["ann*", "bob", "cy"], (player.name, player.room())
    print("three at the table, ann is master")

    for player in (ann, bob, cy):
        assert player.client.register_udp() is Result.OK
        player.next(ostavin.UdpRegistered)
    assert ann.client.send_channel_datagram(table, "ann at 1,2") is Result.OK
    for player in (bob, cy):
        moved = player.next(ostavin.ChannelMessage)
        assert (moved.transport, moved.sender_id, moved.text) == (Transport.UDP, PeerId(0), "ann at 1,2")
    assert bob.client.send_peer_message(table, PeerId(2), "psst, cy") is Result.OK
    bob.client.flush()
    whisper = cy.next(ostavin.PeerMessage)
    assert (whisper.transport, whisper.sender_id, whisper.text) == (Transport.TCP, PeerId(1), "psst, cy")
    assert cy.client.send_peer_datagram(table, PeerId(0), "psst, ann") is Result.OK
    assert ann.next(ostavin.PeerMessage).text == "psst, ann"
    print("moves over UDP, whispers over TCP and UDP")

    ann.client.leave_channel(table)
    assert ann.next(ostavin.ChannelLeft) == ostavin.ChannelLeft(table)
    assert ann.client.send_channel_message(table, "still here?") is Result.NOT_IN_CHANNEL
    for player in (bob, cy):
        assert player.next(ostavin.MemberLeft).name == "ann"
        assert player.next(ostavin.MasterChanged) == ostavin.MasterChanged(table, PeerId(1))
        assert player.room() == ["bob*", "cy"]
    ann.client.join_channel("table")
    assert [m.name + ("*" if m.master else "") for m in ann.next(ostavin.ChannelJoined).members] == ["bob*", "cy"]
    assert ann.room() == ["bob*", "cy", "ann"]
    for player in (bob, cy):
        assert player.next(ostavin.MemberUpdate).name == "ann"
    print("ann left, bob is master, ann came back")

    assert bob.client.finish() is Result.OK
    assert bob.next(ostavin.Disconnected).reason is ostavin.DisconnectReason.FINISHED
    for player in (cy, ann):
        assert player.next(ostavin.MemberLeft).name == "bob"
        assert player.next(ostavin.MasterChanged).name == "cy"
        assert player.room() == ["cy*", "ann"]
    print("bob went home, cy is master")

    ann.client.finish()
    assert ann.next(ostavin.Disconnected).reason is ostavin.DisconnectReason.FINISHED
    assert cy.next(ostavin.MemberLeft).name == "ann"
    assert cy.room() == ["cy*"]
    cy.client.finish()
    assert cy.next(ostavin.Disconnected).reason is ostavin.DisconnectReason.FINISHED
    for player in (ann, bob, cy):
        player.client.close()
    print("game over")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as failed:
        sys.exit(f"game: {failed}")
