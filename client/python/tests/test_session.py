"""A session against a real server: requests, their answers, the room model and the end of a
connection, read as the dataclasses a bot sees."""

from __future__ import annotations

import socket

import pytest

import ostavin
from ostavin import ChannelId, PeerId, Result, Tag, Transport
from support import Peer, Server, connect

BANNER = "Ostavin server build 7 (Linux/ARMv6)"


def test_requests_are_answered_in_order_and_others_are_told(server: Server, peers: list[Peer]) -> None:
    ann = Peer()
    peers.append(ann)
    assert ann.client.state is ostavin.State.IDLE
    assert ann.client.connect("127.0.0.1", server.port) is Result.OK
    assert ann.client.connect("127.0.0.1", server.port) is Result.ALREADY_CONNECTED
    assert ann.client.set_name("ann") is Result.OK  # queued behind the handshake
    assert ann.client.join_channel("lobby") is Result.OK
    assert ann.client.join_channel("quiz", hidden=True) is Result.OK
    assert ann.next() == ostavin.Connected(PeerId(0), BANNER)
    assert ann.client.state is ostavin.State.CONNECTED
    assert ann.next() == ostavin.NameSet("ann")
    assert ann.next() == ostavin.ChannelJoined(ChannelId(0), "lobby", created=True, members=())
    assert ann.next() == ostavin.ChannelJoined(ChannelId(1), "quiz", created=True, members=())

    bob = connect(peers, server, "bob")
    bob.client.join_channel("lobby")
    assert bob.next() == ostavin.ChannelJoined(
        ChannelId(0), "lobby", created=False, members=(ostavin.Member(PeerId(0), "ann", master=True),)
    )
    assert ann.next() == ostavin.MemberUpdate(ChannelId(0), PeerId(1), "bob", master=False, joined=True)

    bob.client.request_channel_list()  # the hidden channel is left out
    assert bob.next() == ostavin.ChannelList((ostavin.ChannelSummary("lobby", 2),))

    bob.client.set_name("ann")
    assert bob.next() == ostavin.RequestRefused(
        ostavin.Request.SET_NAME, "ann", "Name already taken in channel lobby"
    )
    bob.client.set_name("robert")
    assert bob.next() == ostavin.NameSet("robert")
    assert ann.next() == ostavin.MemberUpdate(ChannelId(0), PeerId(1), "robert", master=False, joined=False)

    assert bob.client.leave_channel(ChannelId(0)) is Result.OK
    assert bob.next() == ostavin.ChannelLeft(ChannelId(0))
    assert ann.next() == ostavin.MemberLeft(ChannelId(0), PeerId(1))


def test_every_connection_ends_with_one_disconnected_that_says_why(server: Server, peers: list[Peer]) -> None:
    ann = connect(peers, server, "ann", "lobby")
    bob = connect(peers, server, "bob", "lobby")
    ann.wait_for(ostavin.MemberUpdate)

    assert ann.client.finish() is Result.OK
    assert ann.client.state is ostavin.State.FINISHING
    assert ann.client.send_channel_message(ChannelId(0), "late") is Result.FINISHING
    end = ann.next()
    assert end == ostavin.Disconnected(ostavin.DisconnectReason.FINISHED, 0)
    assert isinstance(end, ostavin.Disconnected) and end.text == "finished"
    assert ann.client.state is ostavin.State.IDLE
    assert bob.next() == ostavin.MemberLeft(ChannelId(0), PeerId(0), "ann")
    assert bob.next() == ostavin.MasterChanged(ChannelId(0), PeerId(1), "bob")  # the earliest left is master
    lobby = bob.client.channel(ChannelId(0))
    assert lobby is not None and lobby.master == PeerId(1)
    assert lobby.members == (ostavin.Member(PeerId(1), "bob", master=True),)

    bob.client.disconnect()
    assert bob.next() == ostavin.Disconnected(ostavin.DisconnectReason.DISCONNECTED, 0)
    assert bob.quiet()
    assert bob.client.send_channel_message(ChannelId(0), "gone") is Result.NOT_CONNECTED


def test_leaving_the_with_block_closes_the_connection(server: Server, peers: list[Peer]) -> None:
    ann = connect(peers, server, "ann", "lobby")
    with ostavin.Client() as client:
        bob = Peer()
        bob.client.close()
        bob.client = client
        client.connect("127.0.0.1", server.port)
        client.set_name("bob")
        client.join_channel("lobby")
        bob.wait_for(ostavin.ChannelJoined)
        assert ann.next() == ostavin.MemberUpdate(ChannelId(0), PeerId(1), "bob", master=False, joined=True)
    assert client.closed
    assert ann.next() == ostavin.MemberLeft(ChannelId(0), PeerId(1))
    with pytest.raises(ValueError, match="closed"):
        client.poll()


def test_names_are_bytes_and_come_back_unchanged(server: Server, peers: list[Peer]) -> None:
    ann = connect(peers, server, "ann", "lobby")
    raw = b"b\xf6b \xff\xfe\x00\x1b[31m"  # Latin-1, bytes that are no UTF-8, a NUL, an escape
    bob = connect(peers, server)
    bob.client.set_name(raw)
    name_set = bob.next()
    assert isinstance(name_set, ostavin.NameSet)
    assert name_set.name.encode("utf-8", "surrogateescape") == raw
    assert bob.client.join_channel("lobby") is Result.OK
    bob.wait_for(ostavin.ChannelJoined)
    update = ann.wait_for(ostavin.MemberUpdate)
    assert update.name == name_set.name
    bob.client.set_name(name_set.name)  # the str goes back as the same bytes: the name is unchanged
    assert bob.next() == ostavin.NameSet(name_set.name)


def test_a_session_taken_back_loses_nothing(server: Server, peers: list[Peer]) -> None:
    ann = Peer(ostavin.Settings(reconnect=True))
    peers.append(ann)
    ann.client.connect("127.0.0.1", server.port)
    ann.client.set_name("ann")
    ann.client.join_channel("lobby")
    assert isinstance(ann.next(), ostavin.Connected)
    if not ann.client._acknowledged:  # type: ignore[attr-defined]
        pytest.skip("this server predates the acknowledged stream (it keeps nothing for a session)")
    bob = connect(peers, server, "bob", "lobby")
    ann.wait_for(ostavin.MemberUpdate)

    assert ann.client.send_channel_message(ChannelId(0), "sent as the link died") is Result.OK  # still queued
    ann.client._tcp.shutdown(socket.SHUT_RDWR)  # type: ignore[attr-defined]  # the link dies under ann
    bob.client.send_channel_message(ChannelId(0), "while ann was away")
    bob.client.send_peer_message(ChannelId(0), PeerId(0), "for ann alone")
    bob.client.flush()

    assert isinstance(ann.next(), ostavin.Reconnecting)
    resumed = ann.next()
    assert resumed == ostavin.Resumed(PeerId(0), "ann")
    assert isinstance(resumed, ostavin.Resumed) and resumed.complete
    assert ann.next() == ostavin.ChannelMessage(ChannelId(0), PeerId(1), b"while ann was away", Tag(0), Transport.TCP, 0)
    assert ann.next() == ostavin.PeerMessage(ChannelId(0), PeerId(1), b"for ann alone", Tag(0), Transport.TCP, 0)
    assert isinstance(ann.next(), ostavin.ChannelState)
    assert bob.next() == ostavin.ChannelMessage(ChannelId(0), PeerId(0), b"sent as the link died", Tag(0), Transport.TCP, 0)
    assert bob.quiet(0.3) and ann.quiet(0.1)  # each once
