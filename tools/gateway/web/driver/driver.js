// The behaviour-table driver for the JavaScript client in Node, over plain TCP and UDP
// (node.js): commands on standard input, one answer line per command on standard output
// (client/behaviour/README.md has the protocol). Each player is one Client with reconnection
// on, revision 4 with its fall-back.

import { createInterface } from 'node:readline';

import { Client } from '../node.js';

const results = {
  Ok: 'ok',
  NotConnected: 'error not-connected',
  AlreadyConnected: 'error already-connected',
  Finishing: 'error finishing',
  TooLarge: 'error too-large',
  QueueFull: 'error queue-full',
  UdpNotRegistered: 'error udp-not-registered',
  NotInChannel: 'error not-in-channel',
  Reconnecting: 'error reconnecting',
  SystemError: 'error system-error',
};

const reasons = {
  Finished: 'finished',
  Disconnected: 'disconnected',
  Refused: 'refused',
  ClosedByServer: 'server-closed',
  ServerUnreachable: 'server-closed',
  ServerSilent: 'server-silent',
  ProtocolError: 'protocol-error',
  ConnectFailed: 'connect-failed',
  ConnectTimedOut: 'connect-failed',
  HandshakeTimedOut: 'connect-failed',
  SocketError: 'socket-error',
};

const players = new Map(); // name -> { client, events: [] }

function player(name) {
  let found = players.get(name);
  if (!found) {
    found = { client: new Client({ reconnect: true }), events: [] };
    players.set(name, found);
  }
  return found;
}

const answer = (result) => results[result] ?? `error ${result}`;

// A send: its result, and what it queued goes out at once.
function sent(client, result) {
  client.flush();
  return answer(result);
}

function channelOf(client, channelName) {
  return client.channelNamed(channelName);
}

const nameOf = (roster, peerId) => roster?.members.find((member) => member.peerId === peerId)?.name ?? `#${peerId}`;

// One event as its line, or null for the events the table leaves out.
function line(client, event) {
  const channelName = (id) => client.channel(id)?.name ?? `#${id}`;
  switch (event.type) {
    case 'Connected':
      return 'connected';
    case 'Resumed':
      return 'resumed';
    case 'SessionLost':
      return 'session-lost';
    case 'Reconnecting':
      return 'reconnecting';
    case 'UdpRegistered':
      return 'udp-ready';
    case 'NameSet':
      return `name-set ${event.name}`;
    case 'RequestRefused':
      return `${event.request === 1 ? 'name' : 'join'}-refused ${event.subject} ${event.error}`;
    case 'ChannelJoined':
      return `joined ${event.channelName}`;
    case 'ChannelLeft':
      return `left ${event.channelName ?? `#${event.channelId}`}`;
    case 'ChannelClosed':
      return `channel-closed ${event.channelName}`;
    case 'MemberUpdate':
      return `member-${event.joined ? 'joined' : 'renamed'} ${channelName(event.channelId)} ${event.name}`;
    case 'MemberLeft':
      return `member-left ${channelName(event.channelId)} ${event.name ?? `#${event.peerId}`}`;
    case 'MasterChanged':
      return `master-changed ${channelName(event.channelId)} ${event.name}`;
    case 'ChannelMessage':
    case 'PeerMessage': {
      const from = event.senderName ?? `#${event.senderId}`;
      const kind = event.type === 'ChannelMessage' ? 'channel-message' : 'peer-message';
      return `${kind} ${channelName(event.channelId)} ${from} ${event.tag} ${event.transport} ${event.text}`;
    }
    case 'ChannelList':
      return ['channel-list', ...event.channels.map((channel) => `${channel.name}:${channel.memberCount}`)].join(' ');
    case 'Disconnected':
      return `disconnected ${reasons[event.reason] ?? event.reason}`;
    default:
      return null; // heartbeats, ChannelState, unknown messages
  }
}

// Polls every client and queues each one's events, as lines, in its own FIFO. The line is made
// at once: names come from the room model as it stands when the event arrives.
function pollAll() {
  for (const each of players.values()) {
    for (const event of each.client.poll()) {
      const text = line(each.client, event);
      if (text !== null) each.events.push(text);
    }
    each.client.flush();
  }
}

async function next(name, ms) {
  const waiting = player(name);
  const deadline = Date.now() + ms;
  for (;;) {
    pollAll();
    if (waiting.events.length > 0) return `event ${waiting.events.shift()}`;
    if (Date.now() >= deadline) return 'none';
    await new Promise((resolve) => setTimeout(resolve, Math.min(5, Math.max(1, deadline - Date.now()))));
  }
}

// TEXT is the rest of the line after `count` tokens (single spaces; a token may be empty).
function rest(text, count) {
  let at = 0;
  for (let i = 0; i < count; ++i) {
    const space = text.indexOf(' ', at);
    if (space < 0) return '';
    at = space + 1;
  }
  return text.slice(at);
}

async function run(command) {
  const words = command.split(' ');
  const [verb, name] = words;
  if (verb === 'quit') return 'ok';
  if (verb === 'next') return next(name, Number(words[2]));
  const { client } = player(name);
  switch (verb) {
    case 'connect': {
      const host = words[2].includes(':') ? `[${words[2]}]` : words[2];
      return sent(client, client.connect(`tcp://${host}:${words[3]}`));
    }
    case 'name':
      return sent(client, client.setName(rest(command, 2)));
    case 'join': {
      const flags = new Set(words.slice(3));
      return sent(client, client.joinChannel(words[2], { hidden: flags.has('hidden'), closedOnLeave: flags.has('closed-on-leave') }));
    }
    case 'leave': {
      const roster = channelOf(client, words[2]);
      return roster ? sent(client, client.leaveChannel(roster.id)) : results.NotInChannel;
    }
    case 'udp':
      return sent(client, client.registerUdp());
    case 'channel':
    case 'channel-size': {
      const roster = channelOf(client, words[2]);
      if (!roster) return results.NotInChannel;
      const udp = words[3] === 'udp';
      const tag = verb === 'channel' ? Number(words[4]) : 0;
      const text = verb === 'channel' ? rest(command, 5) : 'x'.repeat(Number(words[4]));
      return sent(client, udp ? client.sendChannelDatagram(roster.id, tag, text) : client.sendChannelMessage(roster.id, tag, text));
    }
    case 'peer': {
      const roster = channelOf(client, words[2]);
      if (!roster) return results.NotInChannel;
      const target = roster.members.find((member) => member.name === words[3]);
      if (!target) return 'error no-such-member';
      const tag = Number(words[5]);
      const text = rest(command, 6);
      const result =
        words[4] === 'udp'
          ? client.sendPeerDatagram(roster.id, target.peerId, tag, text)
          : client.sendPeerMessage(roster.id, target.peerId, tag, text);
      return sent(client, result);
    }
    case 'members': {
      const roster = channelOf(client, words[2]);
      if (!roster) return 'members';
      return ['members', ...roster.members.map((member) => member.name + (member.peerId === roster.master ? '*' : ''))].join(' ');
    }
    case 'list':
      return sent(client, client.requestChannelList());
    case 'disconnect':
      client.disconnect();
      return 'ok';
    default:
      process.stderr.write(`unknown command: ${command}\n`);
      return 'error unknown-command';
  }
}

// One command at a time, in order: a `next` waits while the lines behind it queue up.
const input = createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const command of input) {
  const reply = await run(command);
  process.stdout.write(`${reply}\n`);
  if (command === 'quit') {
    for (const { client } of players.values()) client.disconnect();
    process.exit(0);
  }
}
for (const { client } of players.values()) client.disconnect();
process.exit(0);
