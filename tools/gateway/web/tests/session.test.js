// The client's own rules, against a WebSocket the test plays the other side of and a clock the
// test moves: keep-alives, time-outs, queueing, batching, the close codes and the stream cut, on a
// revision-3 connection (revision 4's own rules are in revision4.test.js).

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { Client, ClientState, DisconnectReason, Result, compose, frameMessage, handshake } from '../ostavin.js';
import { FakeWebSocket, hex, manualClock } from './support.js';

const connectAccepted = frameMessage(0x00, Uint8Array.of(0, 1, 5, 0), new TextEncoder().encode('Ostavin server build 7 (Linux/ARMv6)'));
const lobbyCreated = frameMessage(0x00, Uint8Array.of(2, 1, 1, 5), new TextEncoder().encode('lobby'), Uint8Array.of(0, 0));
const heartbeat = Uint8Array.of(0xb0, 0x00);
const keepAlive = hex(compose.keepAlive());

function connected(settings = {}) {
  const clock = manualClock();
  const client = new Client({ WebSocket: FakeWebSocket, now: clock.now, revision: 3, ...settings });
  assert.equal(client.connect('ws://gateway.test/'), Result.Ok);
  const socket = FakeWebSocket.last;
  socket.open();
  socket.receive(connectAccepted);
  socket.receive(lobbyCreated); // channel 0, for the sends below
  const events = client.poll();
  assert.deepEqual(events.map((event) => event.type), ['Connected', 'ChannelJoined']);
  socket.sent.length = 0;
  return { client, socket, clock };
}

describe('sending', () => {
  test('requests queued before the WebSocket opens go out behind the handshake, in one message', () => {
    const client = new Client({ WebSocket: FakeWebSocket, now: manualClock().now, revision: 3 });
    client.connect('ws://gateway.test/');
    const socket = FakeWebSocket.last;
    assert.equal(client.setName('ann'), Result.Ok);
    assert.equal(client.joinChannel('lobby', { hidden: true, closedOnLeave: true }), Result.Ok);
    client.poll();
    assert.equal(socket.sent.length, 0, 'nothing before the WebSocket is open');
    socket.open();
    assert.equal(socket.sent.length, 1);
    assert.equal(
      hex(socket.sent[0]),
      hex(Uint8Array.of(...handshake, ...compose.setName('ann'), 0x00, 0x07, 0x02, 0x03, ...new TextEncoder().encode('lobby'))),
    );
  });

  test('a frame of messages leaves as WebSocket messages of at most 65536 bytes, in order', () => {
    const { client, socket } = connected();
    const data = new Uint8Array(30000).fill(7);
    for (let i = 0; i < 5; ++i) assert.equal(client.sendChannelMessage(0, i, data), Result.Ok);
    client.flush();
    // 30007 bytes each (4-byte header, 3 + 30000 payload): two fit in 65536, the fifth goes alone.
    assert.deepEqual(socket.sent.map((message) => message.length), [60014, 60014, 30007]);
    const stream = socket.stream();
    const tags = [];
    for (let at = 0; at < stream.length; at += 30007) tags.push(stream[at + 4]);
    assert.deepEqual(tags, [0, 1, 2, 3, 4]);
  });

  test('the largest messages the server takes are sent; one byte more is TooLarge', () => {
    const { client } = connected();
    assert.equal(client.sendChannelMessage(0, 0, new Uint8Array(65529)), Result.Ok);
    assert.equal(client.sendChannelMessage(0, 0, new Uint8Array(65530)), Result.TooLarge);
    assert.equal(client.sendPeerMessage(0, 1, 0, new Uint8Array(65527)), Result.Ok);
    assert.equal(client.sendPeerMessage(0, 1, 0, new Uint8Array(65528)), Result.TooLarge);
    assert.equal(client.sendMessage(0x90, new Uint8Array(65532)), Result.Ok);
    assert.equal(client.sendMessage(0x90, new Uint8Array(65533)), Result.TooLarge);
  });

  test('past maxQueuedBytes, here and in the WebSocket, sends fail with QueueFull', () => {
    const { client, socket } = connected({ maxQueuedBytes: 1000 });
    socket.bufferedAmount = 900; // a gateway that does not read
    assert.equal(client.sendChannelMessage(0, 0, new Uint8Array(90)), Result.Ok);
    assert.equal(client.sendChannelMessage(0, 0, new Uint8Array(10)), Result.QueueFull);
  });

  test('sends before connect and after finish are refused', () => {
    const client = new Client({ WebSocket: FakeWebSocket });
    assert.equal(client.setName('x'), Result.NotConnected);
    const session = connected();
    assert.equal(session.client.finish(), Result.Ok);
    assert.equal(session.client.setName('x'), Result.Finishing);
    assert.equal(session.client.connect('ws://other/'), Result.AlreadyConnected);
  });
});

describe('keep-alive', () => {
  test('one every 2 s of the clock, from poll()', () => {
    const { client, socket, clock } = connected();
    clock.advance(1999);
    client.poll();
    assert.equal(socket.sent.length, 0);
    clock.advance(1);
    client.poll();
    assert.deepEqual(socket.sent.map(hex), [keepAlive]);
    clock.advance(2000);
    client.poll();
    assert.equal(socket.sent.length, 2);
  });

  test('also when bytes arrive and nothing polls, as in a hidden browser tab', () => {
    const { client, socket, clock } = connected();
    for (let second = 3; second <= 12; second += 3) {
      clock.advance(3000);
      socket.receive(heartbeat); // the server's heartbeat; no poll() meanwhile
    }
    assert.equal(socket.sent.length, 4);
    assert.ok(socket.sent.every((message) => hex(message) === keepAlive));
    assert.equal(client.poll().filter((event) => event.type === 'Heartbeat').length, 4);
  });
});

describe('time-outs', () => {
  const cases = [
    { name: 'the WebSocket does not open', stage: 'connecting', after: 5000, reason: DisconnectReason.ConnectTimedOut },
    { name: 'no answer to the handshake', stage: 'open', after: 5000, reason: DisconnectReason.HandshakeTimedOut },
    { name: 'a server that stopped sending', stage: 'admitted', after: 10000, reason: DisconnectReason.ServerSilent },
  ];
  for (const { name, stage, after, reason } of cases) {
    test(name, () => {
      const clock = manualClock();
      const client = new Client({ WebSocket: FakeWebSocket, now: clock.now, revision: 3 });
      client.connect('ws://gateway.test/');
      const socket = FakeWebSocket.last;
      if (stage !== 'connecting') socket.open();
      if (stage === 'admitted') {
        socket.receive(connectAccepted);
        client.poll();
      }
      clock.advance(after - 1);
      assert.deepEqual(client.poll().filter((event) => event.type === 'Disconnected'), []);
      clock.advance(1);
      const [end] = client.poll().filter((event) => event.type === 'Disconnected');
      assert.equal(end?.reason, reason);
      assert.equal(client.state, ClientState.Idle);
      assert.equal(socket.closedWith?.code, 1000, 'the WebSocket is closed');
    });
  }
});

describe('the end of a connection', () => {
  const closes = [
    { code: 1000, reason: 'server closed the connection', expected: DisconnectReason.ClosedByServer },
    { code: 1013, reason: 'server unreachable: Connection refused', expected: DisconnectReason.ServerUnreachable },
    { code: 1011, reason: 'server connection failed: Connection reset by peer', expected: DisconnectReason.ServerUnreachable },
    { code: 1009, reason: '', expected: DisconnectReason.ProtocolError },
    { code: 1003, reason: 'text frames are not carried: send binary frames', expected: DisconnectReason.ProtocolError },
    { code: 1001, reason: 'gateway shutting down', expected: DisconnectReason.ClosedByServer },
    { code: 1006, reason: '', expected: DisconnectReason.SocketError },
  ];
  for (const { code, reason, expected } of closes) {
    test(`close ${code} from the gateway: ${expected}, after the bytes that came before it`, () => {
      const { client, socket } = connected();
      socket.receive(heartbeat);
      socket.closeFromServer(code, reason);
      const events = client.poll();
      assert.deepEqual(events.map((event) => event.type), ['Heartbeat', 'Disconnected']);
      assert.equal(events[1].reason, expected);
      assert.equal(events[1].closeCode, code);
      assert.equal(events[1].closeReason, reason);
      assert.equal(events[1].text, reason || { ProtocolError: 'protocol error', SocketError: 'socket error' }[expected]);
      assert.deepEqual(client.poll(), [], 'one Disconnected per connection');
    });
  }

  test('a WebSocket that never opened: ConnectFailed', () => {
    const client = new Client({ WebSocket: FakeWebSocket });
    client.connect('ws://nowhere.test/');
    FakeWebSocket.last.closeFromServer(1006);
    assert.deepEqual(client.poll().map((event) => event.reason), [DisconnectReason.ConnectFailed]);
  });

  test('finish(): queued messages, then the close, then Finished', () => {
    const { client, socket } = connected();
    client.sendChannelMessage(0, 1, 'last words');
    assert.equal(client.finish(), Result.Ok);
    assert.equal(client.state, ClientState.Finishing);
    assert.equal(socket.sent.length, 1);
    assert.deepEqual(socket.closedWith, { code: 1000, reason: 'finished' });
    socket.closeFromServer(1000, '');
    assert.deepEqual(client.poll().map((event) => event.reason), [DisconnectReason.Finished]);
  });

  test('disconnect(): at once, Disconnected at the next poll', () => {
    const { client, socket } = connected();
    client.sendChannelMessage(0, 1, 'dropped');
    client.disconnect();
    assert.equal(socket.sent.length, 0);
    assert.equal(client.state, ClientState.Idle);
    assert.deepEqual(client.poll().map((event) => event.reason), [DisconnectReason.Disconnected]);
  });

  test('a refused handshake: ConnectRefused, then Refused', () => {
    const client = new Client({ WebSocket: FakeWebSocket, revision: 3 });
    client.connect('ws://gateway.test/');
    const socket = FakeWebSocket.last;
    socket.open();
    socket.receive(frameMessage(0, Uint8Array.of(0, 0), new TextEncoder().encode('Server is full')));
    const events = client.poll();
    assert.deepEqual(events.map((event) => event.type), ['ConnectRefused', 'Disconnected']);
    assert.equal(events[0].reason, 'Server is full');
    assert.equal(events[1].reason, DisconnectReason.Refused);
  });

  test('a message longer than any server sends: ProtocolError', () => {
    const { client, socket } = connected();
    socket.receive(Uint8Array.of(0x20, 0xff, 0x00, 0x00, 0x02, 0x00)); // 131072 bytes announced
    assert.deepEqual(client.poll().map((event) => event.reason), [DisconnectReason.ProtocolError]);
  });
});

test('the stream is cut into messages whatever the pieces it comes in', () => {
  const { client, socket } = connected();
  const stream = Uint8Array.of(
    ...frameMessage(0x2a, Uint8Array.of(7, 3, 0, 5, 0), new TextEncoder().encode('hi')),
    ...frameMessage(0x90, Uint8Array.of(0, 0, 1, 0, 1), new TextEncoder().encode('bob')),
    0x30, 0xfe, 0x06, 0x00, 7, 3, 0, 9, 0, 0x42, // a 4-byte header for a short message
    ...heartbeat,
  );
  const events = [];
  for (const byte of stream) {
    socket.receive(Uint8Array.of(byte));
    events.push(...client.poll());
  }
  assert.deepEqual(events.map((event) => event.type), ['ChannelMessage', 'MemberUpdate', 'PeerMessage', 'Heartbeat']);
  assert.equal(events[0].text, 'hi');
  assert.equal(events[0].lowBits, 0xa);
  assert.deepEqual([...events[2].data], [0x42]);
});
