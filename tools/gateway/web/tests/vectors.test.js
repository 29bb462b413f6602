// Every named hex example of docs/protocol.md is a test vector: what the client sends is composed
// byte for byte, and what the server sends decodes to the event the document describes.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { compose, cutMessage, decodeMessage, frameMessage, handshake, headerLength } from '../ostavin.js';
import { hexBlocks, hex, protocolDocument } from './support.js';

const banner = 'Ostavin server build 7 (Linux/ARMv6)';

// What the client does with a line: composes it (`sends`), decodes it (`decodes`), or, for the
// lines of UDP, nothing: web clients have no UDP (`udpOnly`).
const sends = (make) => ({ sends: make });
const decodes = (event) => ({ decodes: event });
const udpOnly = { udpOnly: true };
// Revision 4 (sessions): this client speaks revision 3; the gateway carries revision 4's bytes as
// it carries any others.
const revision4Only = { revision4Only: true };
// A datagram the server relays has the layout of a relayed TCP message after its type byte.
const decodesDatagram = (event) => ({ decodesDatagram: event });

const examples = {
  handshake: [sends(() => handshake)],
  'connect-accepted': [decodes({ type: 'Connected', peerId: 5, banner })],
  'connect-refused': [decodes({ type: 'ConnectRefused', reason: 'Server is full' })],
  'set-name': [sends(() => compose.setName('alice'))],
  'name-set': [decodes({ type: 'NameSet', name: 'alice' })],
  'blank-name-refused': [
    sends(() => compose.setName('')),
    decodes({ type: 'RequestRefused', request: 1, subject: '', error: "Can't set a blank name" }),
  ],
  'join-lobby': [sends(() => compose.joinChannel('lobby'))],
  'lobby-created': [decodes({ type: 'ChannelJoined', channelId: 0, channelName: 'lobby', created: true, members: [] })],
  'lobby-joined': [
    decodes({
      type: 'ChannelJoined',
      channelId: 0,
      channelName: 'lobby',
      created: false,
      members: [{ peerId: 0, master: true, name: 'alice' }],
    }),
  ],
  leave: [sends(() => compose.leaveChannel(0)), decodes({ type: 'ChannelLeft', channelId: 0 })],
  'channel-list': [sends(() => compose.channelList())],
  'channel-list-answer': [
    decodes({
      type: 'ChannelList',
      channels: [
        { memberCount: 2, name: 'lobby' },
        { memberCount: 1, name: 'quiz' },
      ],
    }),
  ],
  'channel-list-empty': [decodes({ type: 'ChannelList', channels: [] })],
  'member-update': [decodes({ type: 'MemberUpdate', channelId: 0, peerId: 1, master: false, name: 'bob', joined: true })],
  'member-left': [decodes({ type: 'MemberLeft', channelId: 0, peerId: 1 })],
  'channel-message': [
    sends(() => compose.channelMessage(3, 7, 'hi', 0xa)),
    decodes({ type: 'ChannelMessage', lowBits: 0xa, tag: 7, channelId: 3, senderId: 5, text: 'hi' }),
  ],
  'channel-message-long-headers': [
    { readsAs: () => compose.channelMessage(3, 7, 'hi', 0xa) },
    { readsAs: () => compose.channelMessage(3, 7, 'hi', 0xa) },
    decodes({ type: 'ChannelMessage', lowBits: 0xa, tag: 7, channelId: 3, senderId: 5, text: 'hi' }),
  ],
  'peer-message': [
    sends(() => compose.peerMessage(3, 9, 7, 'hi')),
    decodes({ type: 'PeerMessage', lowBits: 0, tag: 7, channelId: 3, senderId: 5, text: 'hi' }),
  ],
  'keep-alive': [sends(() => compose.keepAlive()), decodes({ type: 'Heartbeat' })],
  'udp-registration': [udpOnly, udpOnly],
  'channel-datagram': [
    udpOnly,
    decodesDatagram({ type: 'ChannelMessage', lowBits: 1, tag: 7, channelId: 3, senderId: 5, data: [0x10, 0x11] }),
  ],
  'peer-datagram': [udpOnly, decodesDatagram({ type: 'PeerMessage', lowBits: 0, tag: 7, channelId: 3, senderId: 5, data: [0x42] })],
  'r4-opening': [revision4Only, revision4Only],
  'r4-new-session': [revision4Only],
  'r4-taken-back': [revision4Only, revision4Only],
  'r4-no-such-session': [revision4Only, revision4Only],
  'r4-udp-registration': [revision4Only, revision4Only],
};

// The fields of an event that the document fixes, as plain values.
function plain(event, expected) {
  const out = {};
  for (const key of Object.keys(expected)) {
    if (key === 'text') out.text = event.text;
    else if (key === 'data') out.data = [...event.data];
    else out[key] = event[key];
  }
  return out;
}

function decodeWhole(bytes) {
  const message = cutMessage(bytes);
  assert.ok(message, 'a whole message');
  assert.equal(message.framedLength, bytes.length, 'exactly one message');
  return decodeMessage(message.type, message.payload);
}

const blocks = hexBlocks();

describe('every named hex example of docs/protocol.md', () => {
  for (const [name, lines] of Object.entries(examples)) {
    test(name, () => {
      const block = blocks.get(name);
      assert.ok(block, `a block \`\`\`hex ${name} in the document`);
      assert.equal(block.length, lines.length, 'every line of the block has its check');
      lines.forEach((line, index) => {
        const bytes = block[index];
        if (line.sends) {
          assert.equal(hex(line.sends()), hex(bytes), `line ${index} composed`);
        } else if (line.readsAs) {
          const read = cutMessage(bytes);
          const composed = cutMessage(line.readsAs());
          assert.equal(read.framedLength, bytes.length);
          assert.equal(read.type, composed.type);
          assert.equal(hex(read.payload), hex(composed.payload), `line ${index} read as the composed message`);
        } else if (line.decodes) {
          assert.deepEqual(plain(decodeWhole(bytes), line.decodes), line.decodes, `line ${index} decoded`);
        } else if (line.decodesDatagram) {
          const event = decodeMessage(bytes[0], bytes.subarray(1));
          assert.deepEqual(plain(event, line.decodesDatagram), line.decodesDatagram, `line ${index} decoded`);
        } else {
          assert.ok(line.udpOnly || line.revision4Only);
        }
      });
    });
  }

  test('no block of the document goes unchecked', () => {
    assert.deepEqual([...blocks.keys()].sort(), Object.keys(examples).sort());
  });
});

// The framing table, "| payload size | header |" with rows like "| 300 | `T FE 2C 01` |".
test('headers of the framing table', () => {
  const document = protocolDocument();
  const table = document.slice(document.indexOf('| payload size | header |'));
  const lines = table.split('\n').slice(2);
  const rows = lines.slice(0, lines.findIndex((line) => !line.startsWith('| ')));
  assert.ok(rows.length >= 7, 'the table is in the document');
  for (const row of rows) {
    const size = Number(row.split('|')[1].trim());
    const header = row.match(/`T ([0-9A-F ]*)`/)[1].split(' ').map((word) => parseInt(word, 16));
    const message = frameMessage(0x20, new Uint8Array(size));
    assert.equal(headerLength(size), header.length + 1, row);
    assert.equal(hex(message.subarray(1, header.length + 1)), hex(header), row);
    const read = cutMessage(message, Infinity);
    assert.equal(read.payload.length, size, row);
  }
});
