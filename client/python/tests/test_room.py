"""The room model against a real server: each client's view of its channels (members in join
order, the master), the master handed on by the server's rule, a closed-on-leave channel closed
under its members, and sends refused for channels the client is not in."""

from __future__ import annotations

import ostavin
from ostavin import ChannelId, PeerId, Result
from support import Peer, Server, connect


def room(peer: Peer, channel: str) -> list[str]:
    """The members of the channel as the peer's client sees them, the master marked with *."""
    roster = peer.client.channel(channel)
    assert roster is not None, f"not in {channel}"
    return [member.name + ("*" if member.master else "") for member in roster.members]


def test_members_in_join_order_and_the_master_handed_on(server: Server, peers: list[Peer]) -> None:
    ann = connect(peers, server, "ann", "lobby")
    bob = connect(peers, server, "bob", "lobby")
    cy = connect(peers, server, "cy", "lobby")
    assert ann.next() == ostavin.MemberUpdate(ChannelId(0), PeerId(1), "bob", master=False, joined=True)
    assert ann.next() == ostavin.MemberUpdate(ChannelId(0), PeerId(2), "cy", master=False, joined=True)
    assert bob.next() == ostavin.MemberUpdate(ChannelId(0), PeerId(2), "cy", master=False, joined=True)
    for peer in (ann, bob, cy):
        assert room(peer, "lobby") == ["ann*", "bob", "cy"]

    bob.client.set_name("robert")
    assert bob.next() == ostavin.NameSet("robert")
    for peer in (ann, cy):
        assert peer.next() == ostavin.MemberUpdate(ChannelId(0), PeerId(1), "robert", master=False, joined=False)
    assert room(bob, "lobby") == ["ann*", "robert", "cy"]

    # The master leaves: the earliest-joined of the others takes over, and everyone is told.
    assert ann.client.leave_channel(ChannelId(0)) is Result.OK
    assert ann.next() == ostavin.ChannelLeft(ChannelId(0), "lobby")
    assert ann.client.channels == ()
    for peer in (bob, cy):
        left = peer.next()
        assert left == ostavin.MemberLeft(ChannelId(0), PeerId(0))
        assert isinstance(left, ostavin.MemberLeft) and left.name == "ann"
        changed = peer.next()
        assert changed == ostavin.MasterChanged(ChannelId(0), PeerId(1))
        assert isinstance(changed, ostavin.MasterChanged) and changed.name == "robert"
        assert room(peer, "lobby") == ["robert*", "cy"]

    # Again when the master's connection ends rather than its membership.
    bob.client.disconnect()
    assert cy.next() == ostavin.MemberLeft(ChannelId(0), PeerId(1))
    assert cy.next() == ostavin.MasterChanged(ChannelId(0), PeerId(2))
    assert room(cy, "lobby") == ["cy*"]


def test_a_closed_on_leave_channel_closes_under_its_members(server: Server, peers: list[Peer]) -> None:
    ann = connect(peers, server, "ann")
    bob = connect(peers, server, "bob")
    ann.client.join_channel("arena", closed_on_leave=True)
    assert ann.next() == ostavin.ChannelJoined(ChannelId(0), "arena", created=True, members=())
    bob.client.join_channel("arena")
    assert isinstance(bob.next(), ostavin.ChannelJoined)
    assert room(bob, "arena") == ["ann*", "bob"]
    assert ann.next() == ostavin.MemberUpdate(ChannelId(0), PeerId(1), "bob", master=False, joined=True)

    ann.client.leave_channel(ChannelId(0))
    left = ann.next()
    assert type(left) is ostavin.ChannelLeft and left.channel_name == "arena"  # asked for
    closed = bob.next()
    assert type(closed) is ostavin.ChannelClosed and closed == ostavin.ChannelClosed(ChannelId(0), "arena")
    assert isinstance(closed, ostavin.ChannelLeft)  # code that knows ChannelLeft alone still sees it
    assert bob.client.channels == ()
    assert bob.quiet()


def test_nothing_is_sent_to_a_channel_the_client_is_not_in(server: Server, peers: list[Peer]) -> None:
    ann = connect(peers, server, "ann", "lobby")
    bob = connect(peers, server, "bob", "quiz")
    assert bob.client.register_udp() is Result.OK
    bob.wait_for(ostavin.UdpRegistered)
    lobby = ChannelId(0)
    for send in (
        lambda: bob.client.send_channel_message(lobby, "in?"),
        lambda: bob.client.send_peer_message(lobby, PeerId(0), "in?"),
        lambda: bob.client.send_channel_datagram(lobby, "in?"),
        lambda: bob.client.send_peer_datagram(lobby, PeerId(0), "in?"),
        lambda: bob.client.leave_channel(lobby),
    ):
        assert send() is Result.NOT_IN_CHANNEL
    assert bob.client.queued_bytes == 0
    assert Result.NOT_IN_CHANNEL.text == "not in channel"
    assert ann.quiet()
