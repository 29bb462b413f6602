// Node straight to the server over TCP, with UDP beside it; no gateway.
import { Client, TcpSocket, UdpSocket, type ChannelRoster, type ResultValue } from 'ostavin/node';

const client = new Client({ reconnect: true }); // TcpSocket and UdpSocket by default
const same = new Client({ Socket: TcpSocket, Datagram: UdpSocket });
const started: ResultValue = client.connect('tcp://127.0.0.1:6123');
console.log(started, same.state);
const timer = setInterval(() => {
  for (const event of client.poll()) {
    if (event.type === 'Connected') client.registerUdp();
    if (event.type === 'UdpRegistered') client.joinChannel('arena');
    if (event.type === 'ChannelJoined') {
      const room: ChannelRoster | null = client.channel(event.channelId);
      client.sendChannelDatagram(event.channelId, 1, Uint8Array.of(1, 2, 3));
      console.log(room?.members.length);
      client.finish();
    }
    if (event.type === 'ChannelMessage' && event.transport === 'udp') console.log(event.data);
    if (event.type === 'Disconnected') clearInterval(timer);
  }
}, 16);
