// Every named hex example of docs/protocol.md is a test vector: what the client sends is composed
// byte for byte, and what the server sends decodes to the event the document describes.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { compose, cutMessage, decodeDatagram, decodeMessage, frameMessage, handshake, handshakeOf, headerLength } from '../ostavin.js';
import { hexBlocks, hex, protocolDocument } from './support.js';

const banner = 'Ostavin server build 7 (Linux/ARMv6)';

// What the client does with a line: composes it (`sends`, `sendsDatagram`), decodes it
// (`decodes`, with the revision-4 layout when `context` says so), or decodes a datagram.
const sends = (make) => ({ sends: make });
const decodes = (event, context = undefined) => ({ decodes: event, context });
// The examples of revision 4 show the Connect request's 17-byte form (no acknowledgements).
const revision4 = { revision: 4, acknowledged: false };
const decodesDatagram = (event) => ({ decodesDatagram: event });
const key = new Uint8Array(16); // ".." in the document, read as 0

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
  'udp-registration': [
    sends(() => compose.udpRegistration(5, null, Uint8Array.of(0xab))),
    decodesDatagram({ type: 'UdpReply', body: [0x05, 0x00, 0xab] }),
  ],
  'channel-datagram': [
    sends(() => compose.channelDatagram(5, 3, 7, Uint8Array.of(0x10, 0x11), 1)),
    decodesDatagram({ type: 'ChannelMessage', lowBits: 1, tag: 7, channelId: 3, senderId: 5, data: [0x10, 0x11], transport: 'udp' }),
  ],
  'peer-datagram': [
    sends(() => compose.peerDatagram(5, 3, 9, 7, Uint8Array.of(0x42))),
    decodesDatagram({ type: 'PeerMessage', lowBits: 0, tag: 7, channelId: 3, senderId: 5, data: [0x42] }),
  ],
  'r4-opening': [sends(() => handshakeOf(4)), sends(() => compose.connect(key, null))],
  'r4-new-session': [decodes({ type: 'Connected', peerId: 0, sessionKey: [...key], banner }, revision4)],
  'r4-taken-back': [
    decodes({ type: 'SessionTakenBack', peerId: 0, sessionKey: [...key], taken: null, banner }, revision4),
    decodes({
      type: 'ChannelState',
      channelId: 0,
      channelName: 'lobby',
      members: [
        { peerId: 0, master: true, name: 'alice' },
        { peerId: 1, master: false, name: 'bob' },
      ],
    }),
  ],
  'r4-no-such-session': [
    decodes({ type: 'ConnectRefused', reason: 'No such session' }, revision4),
    decodes({ type: 'Closing', reason: 8, text: 'No such session' }),
  ],
  'r4-goodbye': [sends(() => compose.goodbye()), decodes({ type: 'Closing', reason: 9, text: 'Goodbye' })],
  'r4-acknowledged-opening': [sends(() => handshakeOf(4)), sends(() => compose.connect(key, 0))],
  'r4-acknowledged-session': [
    decodes({ type: 'Connected', peerId: 0, sessionKey: [...key], banner }, { revision: 4, acknowledged: true }),
  ],
  'r4-acknowledged-heartbeat': [decodes({ type: 'Heartbeat', taken: 8 }), sends(() => compose.acknowledgement(20))],
  'r4-udp-registration': [
    sends(() => compose.udpRegistration(5, key, Uint8Array.of(0xab))),
    decodesDatagram({ type: 'UdpReply', body: [0x05, 0x00, ...key, 0xab] }),
  ],
};

// The fields of an event that the document fixes, as plain values.
function plain(event, expected) {
  const out = {};
  for (const key of Object.keys(expected)) {
    if (key === 'text') out.text = event.text;
    else if (key === 'data' || key === 'body' || key === 'sessionKey') out[key] = [...event[key]];
    else out[key] = event[key];
  }
  return out;
}

function decodeWhole(bytes, context) {
  const message = cutMessage(bytes);
  assert.ok(message, 'a whole message');
  assert.equal(message.framedLength, bytes.length, 'exactly one message');
  return decodeMessage(message.type, message.payload, context);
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
          assert.deepEqual(plain(decodeWhole(bytes, line.context), line.decodes), line.decodes, `line ${index} decoded`);
        } else {
          assert.deepEqual(plain(decodeDatagram(bytes), line.decodesDatagram), line.decodesDatagram, `line ${index} decoded`);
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
