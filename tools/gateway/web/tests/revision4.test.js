// Revision 4 with the acknowledged stream, against a WebSocket the test plays the server side of
// and a clock the test moves: the opening, acknowledgements both ways, retention and resend on a
// take-back, Missed, a lost session, the fall-backs, Goodbye, and the room model's own events.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { Client, ClientState, DisconnectReason, Result, compose, frameMessage, handshakeOf } from '../ostavin.js';
import { FakeWebSocket, hex, manualClock } from './support.js';

const text = (value) => new TextEncoder().encode(value);
const banner = text('Ostavin server build 7 (Linux/ARMv6)');
const key = Uint8Array.from({ length: 16 }, (_, i) => 0xa0 + i);
const zeros = (n) => new Uint8Array(n);

function u64(value) {
  const out = new Uint8Array(8);
  new DataView(out.buffer).setBigUint64(0, BigInt(value), true);
  return out;
}
const u16 = (value) => Uint8Array.of(value & 0xff, value >> 8);

// What the server sends.
const answer = (status, peer, taken) => frameMessage(0x00, Uint8Array.of(0, status), u16(peer), key, u64(taken), banner);
const heartbeat = (taken) => frameMessage(0xb0, u64(taken));
const closing = (code, words) => frameMessage(0xc0, Uint8Array.of(code), text(words));
const missed = (messages, bytes) => frameMessage(0xd0, Uint8Array.of(messages, 0, 0, 0), u64(bytes));
const created = (name, id) => frameMessage(0x00, Uint8Array.of(2, 1, 1, name.length), text(name), u16(id));
const member = (peer, master, name) => Uint8Array.of(...u16(peer), master ? 1 : 0, name.length, ...text(name));
const joined = (name, id, ...members) => frameMessage(0x00, Uint8Array.of(2, 1, 0, name.length), text(name), u16(id), ...members);
const channelState = (name, id, ...members) => frameMessage(0x00, Uint8Array.of(2, 3, name.length), text(name), u16(id), ...members);
const memberUpdate = (channel, peer, master, name) => frameMessage(0x90, u16(channel), u16(peer), Uint8Array.of(master ? 1 : 0), text(name));
const memberLeft = (channel, peer) => frameMessage(0x90, u16(channel), u16(peer));
const leftResponse = (id) => frameMessage(0x00, Uint8Array.of(3, 1), u16(id));
const nameSet = (name) => frameMessage(0x00, Uint8Array.of(1, 1, name.length), text(name));
const refused = (words) => frameMessage(0x00, Uint8Array.of(0, 0), text(words));
const goodbye = hex(Uint8Array.of(0x00, 0x01, 0x05));

const opening = (sessionKey, received) => hex(Uint8Array.of(...handshakeOf(4), 0x00, 0x19, 0x00, ...sessionKey, ...u64(received)));

const types = (events) => events.map((event) => event.type);

// A client admitted as peer 5 in a new session, named ann, in lobby (channel 0) with bob (peer 1, master).
function admitted(settings = {}) {
  const clock = manualClock();
  const client = new Client({ WebSocket: FakeWebSocket, now: clock.now, reconnect: true, ...settings });
  assert.equal(client.connect('ws://gateway.test/'), Result.Ok);
  const socket = FakeWebSocket.last;
  client.setName('ann');
  client.joinChannel('lobby');
  socket.open();
  socket.receive(answer(1, 5, 0));
  socket.receive(nameSet('ann'));
  socket.receive(joined('lobby', 0, member(1, true, 'bob')));
  assert.deepEqual(types(client.poll()), ['Connected', 'NameSet', 'ChannelJoined']);
  socket.sent.length = 0;
  return { client, socket, clock, received: nameSet('ann').length + joined('lobby', 0, member(1, true, 'bob')).length };
}

// The link drops; the client opens a new WebSocket with the key at once.
function dropLink(client, socket) {
  socket.closeFromServer(1006);
  const events = client.poll();
  assert.deepEqual(types(events), ['Reconnecting']);
  assert.equal(events[0].attempt, 1);
  assert.equal(events[0].cause.reason, DisconnectReason.SocketError);
  assert.equal(client.state, ClientState.Reconnecting);
  const next = FakeWebSocket.last;
  assert.notEqual(next, socket);
  next.open();
  return next;
}

describe('the opening', () => {
  test('handshake and the 25-byte Connect request; requests wait for the answer, then are counted', () => {
    const client = new Client({ WebSocket: FakeWebSocket, now: manualClock().now });
    client.connect('ws://gateway.test/');
    const socket = FakeWebSocket.last;
    client.setName('ann');
    socket.open();
    assert.deepEqual(socket.sent.map(hex), [opening(zeros(16), 0)]);
    socket.receive(answer(1, 5, 0));
    const [connected] = client.poll();
    assert.equal(connected.type, 'Connected');
    assert.equal(connected.peerId, 5);
    assert.equal(hex(connected.sessionKey), hex(key));
    assert.equal(connected.banner, 'Ostavin server build 7 (Linux/ARMv6)');
    assert.equal(hex(socket.sent[1]), hex(compose.setName('ann')));
    assert.equal(client.retainedBytes, compose.setName('ann').length);
  });

  test('a refused Connect: ConnectRefused, then the Closing and Refused with the server\'s words', () => {
    const client = new Client({ WebSocket: FakeWebSocket, reconnect: true });
    client.connect('ws://gateway.test/');
    const socket = FakeWebSocket.last;
    socket.open();
    socket.receive(refused('Server is full'));
    socket.receive(closing(2, 'Server is full'));
    socket.closeFromServer(1000, 'server closed the connection');
    const events = client.poll();
    assert.deepEqual(types(events), ['ConnectRefused', 'Disconnected']);
    assert.equal(events[1].reason, DisconnectReason.Refused);
    assert.equal(events[1].serverReason, 2);
  });

  test('a server that closes the opening unanswered speaks revision 3: it is used, without an event', () => {
    const client = new Client({ WebSocket: FakeWebSocket });
    client.connect('ws://gateway.test/');
    client.setName('ann');
    const first = FakeWebSocket.last;
    first.open();
    first.closeFromServer(1000, 'server closed the connection');
    assert.deepEqual(client.poll(), []);
    const second = FakeWebSocket.last;
    assert.notEqual(second, first);
    second.open();
    assert.equal(hex(second.sent[0]), hex(Uint8Array.of(...handshakeOf(3), ...compose.setName('ann'))));
    second.receive(frameMessage(0, Uint8Array.of(0, 1, 7, 0), banner));
    assert.deepEqual(types(client.poll()), ['Connected']);
    assert.equal(client.revision, 3);
  });

  test('a server that calls the 25-byte Connect a protocol error gets the 17-byte form', () => {
    const client = new Client({ WebSocket: FakeWebSocket });
    client.connect('ws://gateway.test/');
    const first = FakeWebSocket.last;
    first.open();
    first.receive(closing(5, 'Protocol error'));
    first.closeFromServer(1000, 'server closed the connection');
    assert.deepEqual(client.poll(), []);
    const second = FakeWebSocket.last;
    second.open();
    assert.equal(hex(second.sent[0]), hex(Uint8Array.of(...handshakeOf(4), 0x00, 0x11, 0x00, ...zeros(16))));
    second.receive(frameMessage(0, Uint8Array.of(0, 1, 7, 0), key, banner));
    const [connected] = client.poll();
    assert.equal(connected.peerId, 7);
    client.poll();
  });
});

describe('the acknowledged stream', () => {
  test('keep-alives carry the bytes received; heartbeats free what the server took, never backwards', () => {
    const { client, socket, clock, received } = admitted();
    const message = compose.channelMessage(0, 1, 'hello');
    assert.equal(client.sendChannelMessage(0, 1, 'hello'), Result.Ok);
    client.flush();
    socket.receive(heartbeat(0)); // counted: 10 bytes
    clock.advance(2000);
    client.poll();
    const ack = compose.acknowledgement(received + 10);
    assert.deepEqual(socket.sent.map(hex), [hex(message), hex(ack)]);
    const before = compose.setName('ann').length + compose.joinChannel('lobby').length;
    assert.equal(client.retainedBytes, before + message.length + ack.length);
    socket.receive(heartbeat(before + message.length));
    client.poll();
    assert.equal(client.retainedBytes, ack.length);
    socket.receive(heartbeat(before)); // a replayed, older acknowledgement
    client.poll();
    assert.equal(client.retainedBytes, ack.length);
  });

  test('64 KiB received since the last acknowledgement: one goes out before its time', () => {
    const { client, socket, received } = admitted();
    const relayed = frameMessage(0x20, Uint8Array.of(1, 0, 0, 1, 0), zeros(65000));
    socket.receive(relayed);
    client.poll();
    assert.deepEqual(socket.sent.map(hex), []);
    socket.receive(relayed);
    client.poll();
    assert.deepEqual(socket.sent.map(hex), [hex(compose.acknowledgement(received + 2 * relayed.length))]);
  });
});

describe('taking the session back', () => {
  test('what the server did not take is sent again, in order, before anything new; nothing is lost', () => {
    const { client, socket, received } = admitted();
    const first = compose.setName('ann').length + compose.joinChannel('lobby').length;
    client.sendChannelMessage(0, 1, 'one');
    client.sendChannelMessage(0, 1, 'two');
    client.flush();
    socket.receive(relayedText('from bob'));
    client.poll();
    const next = dropLink(client, socket);
    assert.equal(client.sendChannelMessage(0, 1, 'while away'), Result.Reconnecting);
    assert.deepEqual(next.sent.map(hex), [opening(key, received + relayedText('from bob').length)]);
    // The server took the name, the join and "one"; "two" was lost with the link.
    next.receive(answer(2, 5, first + compose.channelMessage(0, 1, 'one').length));
    next.receive(relayedText('replayed'));
    next.receive(channelState('lobby', 0, member(1, true, 'bob'), member(5, false, 'ann')));
    const events = client.poll();
    assert.deepEqual(types(events), ['Resumed', 'ChannelMessage', 'ChannelState']);
    assert.deepEqual(pick(events[0], ['peerId', 'name', 'complete', 'sendsLost', 'missedMessages']), {
      peerId: 5, name: 'ann', complete: true, sendsLost: false, missedMessages: 0,
    });
    assert.equal(events[1].text, 'replayed');
    assert.equal(hex(next.sent[1]), hex(compose.channelMessage(0, 1, 'two')));
    assert.equal(client.sendChannelMessage(0, 1, 'three'), Result.Ok);
    client.flush();
    assert.equal(hex(next.sent[2]), hex(compose.channelMessage(0, 1, 'three')));
    assert.deepEqual(client.channel(0).members.map((m) => m.name), ['bob', 'ann']);
  });

  test('Missed: Resumed says how much, and the count of bytes received goes past it', () => {
    const { client, socket, clock, received } = admitted();
    const next = dropLink(client, socket);
    next.receive(answer(2, 5, 0));
    next.receive(missed(3, 300));
    next.receive(channelState('lobby', 0, member(1, true, 'bob'), member(5, false, 'ann')));
    const events = client.poll();
    assert.deepEqual(types(events), ['Resumed', 'ChannelState']);
    assert.deepEqual(pick(events[0], ['complete', 'missedMessages', 'missedBytes']), { complete: false, missedMessages: 3, missedBytes: 300 });
    next.sent.length = 0;
    clock.advance(2000);
    client.poll();
    const state = channelState('lobby', 0, member(1, true, 'bob'), member(5, false, 'ann'));
    assert.equal(hex(next.sent.at(-1)), hex(compose.acknowledgement(received + 300 + state.length)));
  });

  test('past 256 KiB unacknowledged the oldest sends go: the take-back says so and the counts agree again', () => {
    const { client, socket } = admitted();
    const data = zeros(60000);
    for (let i = 0; i < 5; ++i) assert.equal(client.sendChannelMessage(0, i, data), Result.Ok);
    client.flush();
    assert.ok(client.retainedBytes <= 256 * 1024, `${client.retainedBytes}`);
    const next = dropLink(client, socket);
    next.receive(answer(2, 5, 0)); // the server took nothing
    next.receive(channelState('lobby', 0, member(1, true, 'bob'), member(5, false, 'ann')));
    const [resumed] = client.poll();
    assert.equal(resumed.sendsLost, true);
    assert.equal(resumed.complete, false);
    const resent = next.sent.slice(1).flatMap((message) => [...message]);
    const size = compose.channelMessage(0, 0, data).length;
    assert.equal(resent.length, 4 * size, 'the four newest whole messages');
    assert.equal(resent[4], 1, 'starting with the second');
    // The server counts from what it got: its acknowledgement of all of it frees everything.
    next.receive(heartbeat(4 * size));
    client.poll();
    assert.equal(client.retainedBytes, 0);
  });

  test('a channel the server no longer restates was closed meanwhile', () => {
    const { client, socket } = admitted();
    socket.receive(created('quiz', 1));
    client.poll();
    const next = dropLink(client, socket);
    next.receive(answer(2, 5, 0));
    next.receive(missed(1, 4));
    next.receive(channelState('quiz', 1, member(5, true, 'ann')));
    next.receive(heartbeat(0));
    const events = client.poll();
    assert.deepEqual(types(events), ['Resumed', 'ChannelClosed', 'ChannelState', 'Heartbeat']);
    assert.equal(events[1].channelName, 'lobby');
    assert.deepEqual(client.channels.map((channel) => channel.name), ['quiz']);
  });

  test('the key no longer known: a new session, SessionLost then Connected; name and channels gone', () => {
    const { client, socket } = admitted();
    const next = dropLink(client, socket);
    next.receive(refused('No such session'));
    next.receive(closing(8, 'No such session'));
    next.closeFromServer(1000, 'server closed the connection');
    assert.deepEqual(client.poll(), []);
    const third = FakeWebSocket.last;
    third.open();
    assert.deepEqual(third.sent.map(hex), [opening(zeros(16), 0)]);
    third.receive(answer(1, 9, 0));
    const events = client.poll();
    assert.deepEqual(types(events), ['SessionLost', 'Connected']);
    assert.equal(events[0].reason, 8);
    assert.equal(client.peerId, 9);
    assert.equal(client.name, '');
    assert.deepEqual(client.channels, []);
  });

  test('taken over: no attempt, the session ends', () => {
    const { client, socket } = admitted();
    socket.receive(closing(6, 'Taken over'));
    socket.closeFromServer(1000, 'server closed the connection');
    const events = client.poll();
    assert.deepEqual(types(events), ['Disconnected']);
    assert.equal(events[0].text, 'server closed the connection');
    assert.equal(events[0].serverText, 'Taken over');
  });

  test('attempts that fail: each after the delay, then Disconnected', () => {
    const { client, socket, clock } = admitted({ reconnectAttempts: 2, reconnectDelay: 1000 });
    const next = dropLink(client, socket);
    next.closeFromServer(1013, 'server unreachable');
    assert.deepEqual(client.poll(), []);
    clock.advance(999);
    assert.deepEqual(client.poll(), []);
    clock.advance(1);
    assert.deepEqual(types(client.poll()), ['Reconnecting']);
    FakeWebSocket.last.closeFromServer(1006);
    const [end] = client.poll();
    assert.equal(end.type, 'Disconnected');
    assert.equal(end.reason, DisconnectReason.ConnectFailed);
    assert.equal(client.state, ClientState.Idle);
  });
});

describe('UDP beside the link (node.js gives the datagram socket)', () => {
  class FakeDatagram {
    static made = [];
    constructor(address) {
      this.address = address;
      this.sent = [];
      this.onmessage = null;
      this.closed = false;
      FakeDatagram.made.push(this);
    }
    send(bytes) {
      this.sent.push(hex(bytes));
    }
    close() {
      this.closed = true;
    }
  }

  test('the registration carries the key, goes every 250 ms, and is made again after a take-back', () => {
    const { client, socket, clock } = admitted({ Datagram: FakeDatagram });
    Object.assign(socket, { remoteAddress: '127.0.0.1', remotePort: 6123, localAddress: '127.0.0.1' });
    assert.equal(client.registerUdp(), Result.Ok);
    client.poll();
    const udp = FakeDatagram.made.at(-1);
    assert.deepEqual(udp.address, { host: '127.0.0.1', port: 6123, localAddress: '127.0.0.1' });
    assert.equal(udp.sent.length, 1);
    const registration = udp.sent[0].split(' ').map((byte) => parseInt(byte, 16));
    assert.equal(hex(registration.slice(0, 19)), hex(Uint8Array.of(0x70, 5, 0, ...key)));
    assert.equal(registration.length, 23, 'a 4-byte token');
    clock.advance(249);
    client.poll();
    assert.equal(udp.sent.length, 1);
    clock.advance(1);
    client.poll();
    assert.equal(udp.sent.length, 2);
    udp.onmessage(Uint8Array.of(0xa0, ...registration.slice(1)));
    assert.deepEqual(types(client.poll()), ['UdpRegistered']);
    assert.equal(client.sendChannelDatagram(0, 7, 'hi'), Result.Ok);
    assert.equal(udp.sent.at(-1), hex(Uint8Array.of(0x20, 5, 0, 7, 0, 0, 0x68, 0x69)));
    udp.onmessage(Uint8Array.of(0x21, 7, 0, 0, 1, 0, 0x42));
    const [datagram] = client.poll();
    assert.deepEqual(pick(datagram, ['type', 'transport', 'senderName', 'lowBits']), { type: 'ChannelMessage', transport: 'udp', senderName: 'bob', lowBits: 1 });

    const next = dropLink(client, socket);
    Object.assign(next, { remoteAddress: '127.0.0.1', remotePort: 6123, localAddress: '127.0.0.1' });
    next.receive(answer(2, 5, 0));
    client.poll();
    assert.equal(udp.closed, true);
    assert.equal(FakeDatagram.made.at(-1).sent.length, 1, 'registered again');
  });

  test('no reply after 20 tries: UdpUnavailable', () => {
    const { client, socket, clock } = admitted({ Datagram: FakeDatagram });
    Object.assign(socket, { remoteAddress: '127.0.0.1', remotePort: 6123, localAddress: '127.0.0.1' });
    client.registerUdp();
    const seen = [];
    for (let i = 0; i < 21; ++i) {
      seen.push(...client.poll());
      clock.advance(250);
    }
    assert.equal(FakeDatagram.made.at(-1).sent.length, 20);
    assert.deepEqual(types(seen), ['UdpUnavailable']);
  });
});

describe('leaving on purpose', () => {
  test('finish(): queued messages, Goodbye, then the close; Finished', () => {
    const { client, socket } = admitted();
    client.sendChannelMessage(0, 1, 'last words');
    assert.equal(client.finish(), Result.Ok);
    assert.deepEqual(socket.sent.map(hex), [hex(Uint8Array.of(...compose.channelMessage(0, 1, 'last words'), 0x00, 0x01, 0x05))]);
    assert.equal(socket.closedWith.code, 1000);
    socket.receive(closing(9, 'Goodbye'));
    socket.closeFromServer(1000, 'server closed the connection');
    const events = client.poll();
    assert.deepEqual(types(events), ['Disconnected']);
    assert.equal(events[0].reason, DisconnectReason.Finished);
  });

  test('disconnect(): Goodbye at once, queued messages dropped; no attempt to come back', () => {
    const { client, socket } = admitted();
    client.sendChannelMessage(0, 1, 'dropped');
    client.disconnect();
    assert.deepEqual(socket.sent.map(hex), [goodbye]);
    assert.deepEqual(types(client.poll()), ['Disconnected']);
    assert.equal(FakeWebSocket.last, socket);
  });
});

describe('the room model', () => {
  test('a master that leaves: MemberLeft with its name, then MasterChanged to the earliest-joined', () => {
    const { client, socket } = admitted();
    socket.receive(memberUpdate(0, 2, false, 'cy'));
    socket.receive(memberUpdate(0, 2, false, 'cyd'));
    socket.receive(memberLeft(0, 1));
    const events = client.poll();
    assert.deepEqual(types(events), ['MemberUpdate', 'MemberUpdate', 'MemberLeft', 'MasterChanged']);
    assert.deepEqual(pick(events[1], ['joined', 'previousName', 'name']), { joined: false, previousName: 'cy', name: 'cyd' });
    assert.equal(events[2].name, 'bob');
    assert.deepEqual(pick(events[3], ['channelId', 'peerId', 'name']), { channelId: 0, peerId: 5, name: 'ann' });
    assert.equal(client.channel(0).master, 5);
  });

  test('a ChannelLeft not asked for is ChannelClosed; one asked for is ChannelLeft', () => {
    const { client, socket } = admitted();
    socket.receive(created('quiz', 1));
    client.poll();
    assert.equal(client.leaveChannel(1), Result.Ok);
    socket.receive(leftResponse(1));
    socket.receive(leftResponse(0));
    const events = client.poll();
    assert.deepEqual(types(events), ['ChannelLeft', 'ChannelClosed']);
    assert.equal(events[1].channelName, 'lobby');
  });

  test('sends to a channel the client is not in are refused', () => {
    const { client } = admitted();
    assert.equal(client.sendChannelMessage(3, 0, 'x'), Result.NotInChannel);
    assert.equal(client.sendPeerMessage(3, 1, 0, 'x'), Result.NotInChannel);
    assert.equal(client.leaveChannel(3), Result.NotInChannel);
    assert.equal(client.sendChannelDatagram(0, 0, 'x'), Result.UdpNotRegistered);
    assert.equal(client.registerUdp(), Result.SystemError, 'no datagram socket in a browser');
  });
});

function relayedText(words) {
  return frameMessage(0x20, Uint8Array.of(1, 0, 0, 1, 0), text(words));
}

function pick(object, keys) {
  return Object.fromEntries(keys.map((key) => [key, object[key]]));
}
