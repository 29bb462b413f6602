// The Ostavin client in Node, straight to the server: plain TCP (node:net) and UDP (node:dgram),
// no gateway. Everything of ostavin.js, and a Client whose sockets are these two:
//
//   import { Client } from 'ostavin/node';
//   const client = new Client({ reconnect: true });
//   client.connect('tcp://127.0.0.1:6123');
//
// TcpSocket and UdpSocket give the client's socket interface (WebSocketLike in ostavin.d.ts), so
// ostavin.js itself imports nothing of Node's and runs in browsers unchanged.

import dgram from 'node:dgram';
import net from 'node:net';

import { Client as SocketClient } from './ostavin.js';

export * from './ostavin.js';

// After its own close, a connection keeps reading until the server's FIN, at most this long, so
// that no unread byte turns the close into a reset.
const closeBound = 1000;

/** "tcp://host:port", "host:port" or "[v6]:port". */
function addressOf(url) {
  const match = /^(?:tcp:\/\/)?(?:\[([^\]]+)\]|([^:/]+)):(\d+)\/?$/.exec(url);
  if (!match) throw new TypeError(`not a TCP address: ${url}`);
  const port = Number(match[3]);
  if (port < 1 || port > 65535) throw new RangeError(`no such port: ${url}`);
  return { host: match[1] ?? match[2], port };
}

/**
 * A TCP connection with the interface the client takes from a WebSocket: onopen, onmessage
 * ({ data: ArrayBuffer }), onclose ({ code, reason }: 1000 for the server's FIN, 1006 for a reset
 * or an error), send(), close() (graceful: FIN, then reading until the server's FIN).
 */
export class TcpSocket {
  constructor(url) {
    const { host, port } = addressOf(url);
    this.binaryType = 'arraybuffer';
    this.readyState = 0;
    this.onopen = this.onmessage = this.onclose = this.onerror = null;
    this.remoteAddress = undefined;
    this.remotePort = port;
    this.localAddress = undefined;
    this._error = null;
    this._bound = null;
    const socket = net.connect({ host, port });
    this._socket = socket;
    socket.setNoDelay(true);
    socket.on('connect', () => {
      if (this.readyState !== 0) return;
      this.readyState = 1;
      this.remoteAddress = socket.remoteAddress;
      this.localAddress = socket.localAddress;
      this.onopen?.({});
    });
    socket.on('data', (chunk) => {
      // After close() the bytes are read and dropped.
      if (this.readyState !== 1) return;
      this.onmessage?.({ data: chunk.buffer.slice(chunk.byteOffset, chunk.byteOffset + chunk.length) });
    });
    socket.on('error', (error) => {
      this._error = error;
      this.onerror?.(error);
    });
    socket.on('close', () => {
      clearTimeout(this._bound);
      this.readyState = 3;
      const error = this._error;
      this.onclose?.({ code: error ? 1006 : 1000, reason: error ? error.message : '' });
    });
  }

  get bufferedAmount() {
    return this._socket.writableLength;
  }

  send(data) {
    if (this.readyState !== 1) throw new Error('send on a connection that is not open');
    this._socket.write(data);
  }

  close() {
    if (this.readyState >= 2) return;
    const connecting = this.readyState === 0;
    this.readyState = 2;
    if (connecting) {
      this._socket.destroy();
      return;
    }
    this._socket.end();
    this._bound = setTimeout(() => this._socket.destroy(), closeBound);
  }
}

/**
 * A UDP socket bound to the address of the TCP connection (the server takes datagrams only from
 * there) and talking to the server's port; onmessage gets each datagram from the server.
 */
export class UdpSocket {
  constructor({ host, port, localAddress }) {
    this.onmessage = null;
    this._host = host;
    this._port = port;
    const socket = dgram.createSocket(net.isIPv6(host) ? 'udp6' : 'udp4');
    this._socket = socket;
    socket.on('error', () => {}); // a lost datagram is as any other; registration tries again
    socket.on('message', (message, from) => {
      if (from.port !== port || from.address !== host) return;
      this.onmessage?.(new Uint8Array(message.buffer, message.byteOffset, message.length));
    });
    socket.bind({ address: localAddress, port: 0 });
  }

  send(bytes) {
    this._socket.send(bytes, this._port, this._host);
  }

  close() {
    this._socket.close();
  }
}

/** The client over TcpSocket and UdpSocket, unless settings name another socket (ws's WebSocket). */
export class Client extends SocketClient {
  constructor(settings = {}) {
    const direct = settings.Socket === undefined && settings.WebSocket === undefined;
    super({ ...(direct ? { Socket: TcpSocket } : {}), Datagram: UdpSocket, ...settings });
  }
}
