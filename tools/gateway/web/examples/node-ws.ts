// Node through a gateway with the ws package's WebSocket class.
import WebSocket from 'ws';
import { Client, type ClientSettings } from 'ostavin';

const settings: ClientSettings = { WebSocket, reconnect: true };
const client = new Client(settings);
client.connect('ws://127.0.0.1:6180/');
client.setName('bob');
const timer = setInterval(() => {
  for (const event of client.poll()) {
    if (event.type === 'NameSet') client.finish();
    if (event.type === 'Disconnected') clearInterval(timer);
  }
}, 16);
