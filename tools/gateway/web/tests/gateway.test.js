// The client against a real server through a real gateway, each on a free port: the channel
// roster and master, relayed messages both ways, renames, refusals, and the ends of a session.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client, DisconnectReason, Result } from '../ostavin.js';
import { WebSocket, closedPort, isType, pollUntil, startGateway, startServer } from './support.js';

function newClient() {
  return new Client({ WebSocket });
}

// Sends wait for poll() or flush(), as in the C++ library: the tests flush the sender at once.
function sent(client, result) {
  client.flush();
  return result;
}

async function admitted(url, name) {
  const client = newClient();
  assert.equal(client.connect(url), Result.Ok);
  sent(client, client.setName(name));
  await pollUntil(client, isType('NameSet'));
  return client;
}

describe('through a real gateway', () => {
  let server;
  let gateway;
  let url;
  before(async () => {
    server = await startServer();
    gateway = await startGateway(server.port);
    url = `ws://127.0.0.1:${gateway.port}/`;
  });
  after(async () => {
    await gateway?.stop();
    await server?.stop();
  });

  test('a channel of three: roster, master, messages, renames, refusals and leaving', async () => {
    const ann = await admitted(url, 'ann');
    sent(ann, ann.joinChannel('lobby'));
    const created = await pollUntil(ann, isType('ChannelJoined'));
    assert.equal(created.created, true);
    const lobby = created.channelId;

    const bob = await admitted(url, 'bob');
    sent(bob, bob.joinChannel('lobby'));
    const joined = await pollUntil(bob, isType('ChannelJoined'));
    assert.deepEqual(joined.members, [{ peerId: ann.peerId, master: true, name: 'ann' }]);
    const update = await pollUntil(ann, isType('MemberUpdate'));
    assert.deepEqual({ peerId: update.peerId, name: update.name, joined: update.joined }, { peerId: bob.peerId, name: 'bob', joined: true });
    for (const client of [ann, bob]) {
      assert.deepEqual(client.channel(lobby).members.map((member) => member.name), ['ann', 'bob']);
      assert.equal(client.channel(lobby).master, ann.peerId);
    }

    // Text and bytes, each way; the low bits and the tag arrive as sent.
    assert.equal(sent(ann, ann.sendChannelMessage(lobby, 7, 'héllo bob', 0x3)), Result.Ok);
    const message = await pollUntil(bob, isType('ChannelMessage'));
    assert.deepEqual(
      { text: message.text, tag: message.tag, lowBits: message.lowBits, senderId: message.senderId },
      { text: 'héllo bob', tag: 7, lowBits: 0x3, senderId: ann.peerId },
    );
    sent(bob, bob.sendPeerMessage(lobby, ann.peerId, 1, Uint8Array.of(0, 255, 128)));
    const direct = await pollUntil(ann, isType('PeerMessage'));
    assert.deepEqual([...direct.data], [0, 255, 128]);

    // The largest message the server takes, through the gateway's largest WebSocket message.
    const large = new Uint8Array(65529).map((_, i) => i & 0xff);
    assert.equal(sent(ann, ann.sendChannelMessage(lobby, 2, large)), Result.Ok);
    const arrived = await pollUntil(bob, (event) => event.type === 'ChannelMessage' && event.tag === 2);
    assert.equal(arrived.data.length, 65529);
    assert.ok(arrived.data.every((byte, i) => byte === (i & 0xff)));

    // A rename is an update that is not a join.
    sent(bob, bob.setName('bobby'));
    const renamed = await pollUntil(ann, isType('MemberUpdate'));
    assert.equal(renamed.joined, false);
    assert.deepEqual(ann.channel(lobby).members.map((member) => member.name), ['ann', 'bobby']);

    // Refusals carry the server's text.
    sent(bob, bob.joinChannel('lobby'));
    const refused = await pollUntil(bob, isType('RequestRefused'));
    assert.deepEqual({ subject: refused.subject, error: refused.error }, { subject: 'lobby', error: 'You are in this channel already' });

    const carol = await admitted(url, 'carol');
    sent(carol, carol.joinChannel('lobby'));
    await pollUntil(carol, isType('ChannelJoined'));
    sent(carol, carol.requestChannelList());
    const list = await pollUntil(carol, isType('ChannelList'));
    assert.deepEqual(list.channels, [{ memberCount: 3, name: 'lobby' }]);

    // The master leaves: the longest-standing member takes over, as every roster shows.
    sent(ann, ann.leaveChannel(lobby));
    await pollUntil(ann, isType('ChannelLeft'));
    assert.equal(ann.channel(lobby), null);
    await pollUntil(bob, isType('MemberLeft'));
    await pollUntil(carol, isType('MemberLeft'));
    assert.equal(bob.channel(lobby).master, bob.peerId);
    assert.equal(carol.channel(lobby).master, bob.peerId);

    // finish(): bob's last message reaches carol, then bob is told Finished and carol that he left.
    const bobId = bob.peerId; // gone with the connection
    sent(bob, bob.sendChannelMessage(lobby, 9, 'bye'));
    assert.equal(bob.finish(), Result.Ok);
    const end = await pollUntil(bob, isType('Disconnected'));
    assert.equal(end.reason, DisconnectReason.Finished);
    const bye = await pollUntil(carol, isType('ChannelMessage'));
    assert.equal(bye.text, 'bye');
    const left = await pollUntil(carol, isType('MemberLeft'));
    assert.equal(left.peerId, bobId);

    for (const client of [ann, carol]) client.disconnect();
    // finish() says Goodbye and closes the WebSocket; the server ends bob's session and closes its
    // side: whichever close reaches the gateway first, the session ends cleanly.
    assert.ok(
      gateway.lines.some((line) => / closed: (closed by the client: "finished"|server closed the connection) \(1000\)/.test(line)),
      gateway.lines.join('\n'),
    );
  });
});

test('a gateway whose server is down: ServerUnreachable, with the gateway\'s reason', async () => {
  const gateway = await startGateway(await closedPort());
  try {
    const client = newClient();
    client.connect(`ws://127.0.0.1:${gateway.port}/`);
    const end = await pollUntil(client, isType('Disconnected'));
    assert.equal(end.reason, DisconnectReason.ServerUnreachable);
    assert.equal(end.closeCode, 1013);
    assert.equal(end.text, 'server unreachable: Connection refused');
  } finally {
    await gateway.stop();
  }
});

test('no gateway at the address: ConnectFailed', async () => {
  const client = newClient();
  client.connect(`ws://127.0.0.1:${await closedPort()}/`);
  const end = await pollUntil(client, isType('Disconnected'));
  assert.equal(end.reason, DisconnectReason.ConnectFailed);
});
