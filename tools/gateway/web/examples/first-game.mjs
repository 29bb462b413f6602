// @ts-check
// A first game in Node: joins a channel, says hello, prints what others say, and leaves once its
// message is out. Straight to the server over TCP, or through ostavin-gateway over a WebSocket:
//
//   node first-game.mjs tcp://127.0.0.1:6123 ann
//   node --experimental-websocket first-game.mjs ws://127.0.0.1:6180/ ann   (Node 20; 22 needs no flag)

import { Client } from 'ostavin/node';

const [url = 'tcp://127.0.0.1:6123', name = 'ann', channelName = 'lobby'] = process.argv.slice(2);
// Over a gateway the socket is a WebSocket: Node's own here (ws's class works the same way).
const client = url.startsWith('ws') ? new Client({ WebSocket: globalThis.WebSocket, reconnect: true }) : new Client({ reconnect: true });

if (client.connect(url) !== 'Ok') process.exit(1);
client.setName(name);
client.joinChannel(channelName); // queued behind the handshake; answered in order

const timer = setInterval(() => {
  // The game loop: poll once per frame and handle what happened since the last one.
  for (const event of client.poll()) {
    switch (event.type) {
      case 'ChannelJoined': {
        const others = event.members.map((member) => member.name).join(', ') || 'nobody yet';
        console.log(`joined ${event.channelName} as ${name} (peer ${client.peerId}); there: ${others}`);
        client.sendChannelMessage(event.channelId, 0, `hello from ${name}`);
        client.finish(); // this example leaves once its message is out
        break;
      }
      case 'ChannelMessage':
        console.log(`${client.channel(event.channelId)?.members.find((m) => m.peerId === event.senderId)?.name}: ${event.text}`);
        break;
      case 'Reconnecting':
        console.log(`link lost (${event.cause.text}); taking the session back`);
        break;
      case 'RequestRefused':
        console.log(`refused: ${event.subject}: ${event.error}`);
        break;
      case 'Disconnected':
        console.log(`disconnected: ${event.text}`);
        clearInterval(timer);
        process.exitCode = event.reason === 'Finished' ? 0 : 1;
        break;
    }
  }
  client.flush(); // sends wait in a queue until poll() or flush()
}, 16);
