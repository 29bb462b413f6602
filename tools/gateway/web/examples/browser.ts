// The browser: the page's own WebSocket class, to a gateway (ostavin-gateway) at the page's host.
import { Client, type Event, Result } from 'ostavin';

const client = new Client({ WebSocket, reconnect: true }); // WebSocket is also the default
const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/`;
if (client.connect(url) !== Result.Ok) throw new Error('no WebSocket');
client.setName('ann');
client.joinChannel('lobby');

function handle(event: Event): void {
  switch (event.type) {
    case 'ChannelJoined':
      client.sendChannelMessage(event.channelId, 0, 'hello');
      break;
    case 'ChannelMessage': {
      const sender = client.channel(event.channelId)?.members.find((member) => member.peerId === event.senderId);
      document.title = `${sender?.name ?? `#${event.senderId}`}: ${event.text}`;
      break;
    }
    case 'MemberLeft':
      console.log(`${event.name ?? event.peerId} left`);
      break;
    case 'MasterChanged':
      console.log(`${event.name} leads now`);
      break;
    case 'Resumed':
      if (!event.complete) console.log('back, but something may be missing');
      break;
    case 'Disconnected':
      console.log(event.text);
      break;
  }
}

function frame(): void {
  client.poll().forEach(handle);
  client.flush();
  requestAnimationFrame(frame);
}
requestAnimationFrame(frame);
