// The client in Node over plain TCP and UDP (node.js), and through a real gateway, against the
// small revision-4 server of fakeServer.js (the acknowledged stream, Goodbye) and the real server:
// a cut link is taken back with nothing lost and nothing seen by the others; leaving on purpose
// says Goodbye and closes with a FIN; UDP beside TCP.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client as SocketClient } from '../ostavin.js';
import { Client } from '../node.js';
import { CuttingProxy, FakeServer } from './fakeServer.js';
import { WebSocket, isType, pollUntil, startGateway, startServer } from './support.js';

// Polls every client until `done()` holds; each client's events are kept in its own list.
async function pollAll(clients, done, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    for (const { client, events } of clients) {
      events.push(...client.poll());
      client.flush();
    }
    if (done()) return;
    if (Date.now() > deadline) {
      throw new Error(`not seen in time: ${what}; ${clients.map(({ name, events }) => `${name}: ${events.map((e) => e.type).join(',')}`).join(' | ')}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

function player(name, client) {
  return { name, client, events: [] };
}

const messages = (p) => p.events.filter((event) => event.type === 'ChannelMessage').map((event) => event.text);
const has = (p, type) => p.events.some((event) => event.type === type);

async function joinLobby(players) {
  for (const p of players) {
    p.client.setName(p.name);
    p.client.joinChannel('lobby');
    await pollAll(players, () => has(p, 'ChannelJoined'), `${p.name} joined`);
  }
}

// ann's link goes through a proxy that the test cuts; bob's goes straight. While ann is away bob
// talks; ann comes back to the same session and gets what was said (with the acknowledged stream;
// a server without it drops it, and Resumed says so), bob sees nothing of it.
async function cutAndResume(server, ann, bob, proxy) {
  await joinLobby([ann, bob]);
  const lobby = ann.client.channelNamed('lobby').id;
  ann.client.sendChannelMessage(lobby, 1, 'before');
  await pollAll([ann, bob], () => messages(bob).includes('before'), 'before at bob');
  server?.heartbeat();
  bob.events.length = 0;

  assert.equal(proxy.cut(), 1);
  await pollAll([ann, bob], () => has(ann, 'Reconnecting'), 'ann reconnecting');
  bob.client.sendChannelMessage(bob.client.channelNamed('lobby').id, 1, 'while away');
  await pollAll([ann, bob], () => has(ann, 'Resumed'), 'ann resumed');
  const resumed = ann.events.find(isType('Resumed'));
  if (resumed.complete) await pollAll([ann, bob], () => messages(ann).includes('while away'), 'the replay');
  assert.equal(resumed.peerId, ann.client.peerId);
  assert.equal(resumed.name, 'ann');
  ann.client.sendChannelMessage(lobby, 1, 'after');
  await pollAll([ann, bob], () => messages(bob).includes('after'), 'after at bob');
  assert.deepEqual(messages(ann), resumed.complete ? ['while away'] : [], 'once each, nothing lost');
  assert.deepEqual(messages(bob), ['after']);
  assert.deepEqual(bob.events.filter((event) => /^Member|^Master/.test(event.type)), [], 'bob saw nothing of it');
  assert.deepEqual(ann.client.channelNamed('lobby').members.map((member) => member.name), ['ann', 'bob'], JSON.stringify(ann.events.map((e) => [e.type, e.members ?? e.name])));
  return resumed;
}

describe('against a server with the acknowledged stream', () => {
  let server;
  let proxy;
  before(async () => {
    server = await FakeServer.start();
    proxy = await CuttingProxy.start(server.port);
  });
  after(async () => {
    await proxy?.stop();
    await server?.stop();
  });

  test('over TCP: a cut link is taken back; the replay brings what was said meanwhile, once', async () => {
    const ann = player('ann', new Client({ reconnect: true }));
    const bob = player('bob', new Client({ reconnect: true }));
    ann.client.connect(`tcp://127.0.0.1:${proxy.port}`);
    bob.client.connect(`tcp://127.0.0.1:${server.port}`);
    const resumed = await cutAndResume(server, ann, bob, proxy);
    assert.equal(resumed.complete, true);
    assert.deepEqual(server.log.filter((line) => line.startsWith('message ann')), ['message ann before', 'message ann after']);

    // Leaving on purpose: Goodbye, the client's FIN after it, never a reset; the game reads Finished.
    ann.client.finish();
    await pollAll([ann, bob], () => has(ann, 'Disconnected') && has(bob, 'MemberLeft'), 'ann finished');
    assert.equal(ann.events.find(isType('Disconnected')).reason, 'Finished');
    assert.deepEqual(bob.events.filter((event) => event.type === 'MemberLeft').map((event) => event.name), ['ann']);
    await new Promise((resolve) => setTimeout(resolve, 50));
    const annLines = server.log.filter((line) => line.endsWith(' ann'));
    assert.deepEqual(annLines.slice(annLines.indexOf('goodbye ann')), ['goodbye ann', 'fin ann'], server.log.join('\n'));

    bob.client.disconnect();
    await pollAll([bob], () => has(bob, 'Disconnected'), 'bob disconnected');
    await new Promise((resolve) => setTimeout(resolve, 50));
    assert.deepEqual(server.log.filter((line) => line.endsWith(' bob')), ['goodbye bob', 'fin bob']);
  });

  test('through a real gateway, a WebSocket cut between the client and the gateway is taken back', async () => {
    const gateway = await startGateway(server.port);
    const wsProxy = await CuttingProxy.start(gateway.port);
    try {
      const ann = player('ann', new SocketClient({ WebSocket, reconnect: true }));
      const bob = player('bob', new Client({ reconnect: true }));
      ann.client.connect(`ws://127.0.0.1:${wsProxy.port}/`);
      bob.client.connect(`tcp://127.0.0.1:${server.port}`);
      const resumed = await cutAndResume(server, ann, bob, wsProxy);
      assert.equal(resumed.complete, true);
      assert.equal(ann.events.find(isType('Reconnecting')).cause.reason, 'SocketError');
      for (const p of [ann, bob]) p.client.disconnect();
    } finally {
      await wsProxy.stop();
      await gateway.stop();
    }
  });
});

describe('against the real server', () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(async () => {
    await server?.stop();
  });

  test('over TCP: a cut link is taken back, the others see nothing of it', async () => {
    const proxy = await CuttingProxy.start(server.port);
    try {
      const ann = player('ann', new Client({ reconnect: true }));
      const bob = player('bob', new Client({ reconnect: true }));
      ann.client.connect(`tcp://127.0.0.1:${proxy.port}`);
      bob.client.connect(`tcp://127.0.0.1:${server.port}`);
      await cutAndResume(null, ann, bob, proxy);
      ann.client.finish();
      await pollAll([ann, bob], () => has(ann, 'Disconnected') && has(bob, 'MemberLeft'), 'ann left');
      bob.client.disconnect();
      bob.client.poll();
    } finally {
      await proxy.stop();
    }
  });

  test('over TCP and UDP: the room, and datagrams both ways after the registration', async () => {
    const ann = player('cy', new Client());
    const bob = player('dee', new Client());
    for (const p of [ann, bob]) assert.equal(p.client.connect(`tcp://127.0.0.1:${server.port}`), 'Ok');
    await joinLobby([ann, bob]);
    assert.equal(ann.client.revision, 4);
    const lobby = ann.client.channelNamed('lobby').id;
    assert.equal(ann.client.sendChannelDatagram(lobby, 1, 'x'), 'UdpNotRegistered');
    for (const p of [ann, bob]) assert.equal(p.client.registerUdp(), 'Ok');
    await pollAll([ann, bob], () => has(ann, 'UdpRegistered') && has(bob, 'UdpRegistered'), 'UDP registered');
    // Datagrams can be lost, even on loopback: a few tries.
    for (let attempt = 0; attempt < 20 && !has(bob, 'ChannelMessage'); ++attempt) {
      ann.client.sendChannelDatagram(lobby, 3, 'over udp');
      await pollAll([ann, bob], () => true, 'a poll');
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    await pollAll([ann, bob], () => has(bob, 'ChannelMessage'), 'the datagram at bob');
    const datagram = bob.events.find(isType('ChannelMessage'));
    assert.deepEqual({ transport: datagram.transport, tag: datagram.tag, text: datagram.text, from: datagram.senderId }, {
      transport: 'udp', tag: 3, text: 'over udp', from: ann.client.peerId,
    });
    ann.client.sendPeerMessage(lobby, bob.client.peerId, 4, 'over tcp');
    await pollAll([ann, bob], () => bob.events.some((event) => event.type === 'PeerMessage'), 'the peer message at bob');
    assert.equal(bob.events.find(isType('PeerMessage')).transport, 'tcp');
    ann.client.finish();
    await pollAll([ann, bob], () => has(ann, 'Disconnected') && has(bob, 'MemberLeft'), 'ann left');
    assert.equal(ann.events.find(isType('Disconnected')).reason, 'Finished');
    bob.client.disconnect();
    bob.client.poll();
  });
});

test('pollUntil is shared with the other tests', () => assert.equal(typeof pollUntil, 'function'));
