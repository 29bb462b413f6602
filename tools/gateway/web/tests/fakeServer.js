// A small revision-4 server with the acknowledged stream, for the tests of what the real server
// may not do yet: sessions kept while their connection is gone, counted streams both ways with
// replay on a take-back, Goodbye, and a log of how each connection ended (FIN or reset). One
// channel only, "lobby", channel 0. And a TCP proxy whose connections a test can cut.

import { randomBytes } from 'node:crypto';
import net from 'node:net';

import { cutMessage, frameMessage, handshakeOf } from '../ostavin.js';

const banner = new TextEncoder().encode('Ostavin server build 7 (Linux/ARMv6)');
const text = (value) => new TextEncoder().encode(value);
const u16 = (value) => Uint8Array.of(value & 0xff, value >> 8);
const hexOf = (bytes) => Buffer.from(bytes).toString('hex');

function u64(value) {
  const out = Buffer.alloc(8);
  out.writeBigUInt64LE(BigInt(value));
  return out;
}

export class FakeServer {
  static async start() {
    const server = new FakeServer();
    await new Promise((resolve) => server.listener.listen(0, '127.0.0.1', resolve));
    server.port = server.listener.address().port;
    return server;
  }

  constructor() {
    this.sessions = new Map(); // key hex -> session
    this.log = []; // lines a test reads: "goodbye ann", "fin ann", "reset ann", "resumed ann"...
    this.nextPeer = 0;
    this.connections = new Set();
    this.listener = net.createServer((socket) => this.accept(socket));
    // Every 3 s, as the real server, so that clients do not find it silent.
    this.heartbeats = setInterval(() => this.heartbeat(), 3000);
    this.heartbeats.unref();
  }

  stop() {
    clearInterval(this.heartbeats);
    for (const socket of this.connections) socket.destroy();
    return new Promise((resolve) => this.listener.close(resolve));
  }

  session(name) {
    return [...this.sessions.values()].find((session) => session.name === name);
  }

  /** A heartbeat to every connected session, with what the server has taken. */
  heartbeat() {
    for (const session of this.sessions.values()) if (session.socket) this.send(session, frameMessage(0xb0, u64(session.taken)));
  }

  accept(socket) {
    this.connections.add(socket);
    let buffer = Buffer.alloc(0);
    let session = null;
    let ended = false;
    const who = () => session?.name || (session ? `#${session.peer}` : 'unadmitted');
    socket.on('error', () => {});
    socket.on('end', () => {
      this.log.push(`fin ${who()}`);
      socket.end();
    });
    socket.on('close', (hadError) => {
      this.connections.delete(socket);
      if (hadError) this.log.push(`reset ${who()}`);
      if (session && session.socket === socket) session.socket = null; // the session waits
    });
    socket.on('data', (chunk) => {
      if (ended) return; // read and dropped after a Goodbye
      buffer = Buffer.concat([buffer, chunk]);
      if (!session) {
        if (buffer.length < 14 + 27) return;
        if (!buffer.subarray(0, 14).equals(Buffer.from(handshakeOf(4))) || buffer[15] !== 25) {
          socket.destroy();
          return;
        }
        session = this.open(socket, buffer.subarray(17, 33), Number(buffer.readBigUInt64LE(33)));
        buffer = buffer.subarray(41);
        if (!session) return;
      }
      for (;;) {
        const message = cutMessage(buffer);
        if (!message) break;
        buffer = buffer.subarray(message.framedLength);
        session.taken += message.framedLength;
        if (this.handle(session, message)) {
          ended = true;
          return;
        }
      }
    });
  }

  open(socket, key, received) {
    if (key.every((byte) => byte === 0)) {
      const session = { peer: this.nextPeer++, key: randomBytes(16), name: '', joined: false, socket, taken: 0, sent: 0, retained: [] };
      this.sessions.set(hexOf(session.key), session);
      socket.write(frameMessage(0x00, Uint8Array.of(0, 1), u16(session.peer), session.key, u64(0), banner));
      return session;
    }
    const session = this.sessions.get(hexOf(key));
    if (!session) {
      socket.write(frameMessage(0x00, Uint8Array.of(0, 0), text('No such session')));
      socket.end(frameMessage(0xc0, Uint8Array.of(8), text('No such session')));
      return null;
    }
    session.socket?.destroy();
    session.socket = socket;
    this.log.push(`resumed ${session.name}`);
    socket.write(frameMessage(0x00, Uint8Array.of(0, 2), u16(session.peer), session.key, u64(session.taken), banner));
    session.retained = session.retained.filter((kept) => kept.end > received);
    for (const kept of session.retained) socket.write(kept.bytes);
    if (session.joined) {
      const members = this.members().map((other) => Uint8Array.of(...u16(other.peer), other === this.master() ? 1 : 0, other.name.length, ...text(other.name)));
      this.send(session, frameMessage(0x00, Uint8Array.of(2, 3, 5), text('lobby'), u16(0), ...members));
    }
    return session;
  }

  members() {
    return [...this.sessions.values()].filter((session) => session.joined).sort((a, b) => a.joinedAt - b.joinedAt);
  }

  master() {
    return this.members()[0];
  }

  // Counted and kept until acknowledged; sent at once when the session has a connection.
  send(session, bytes) {
    session.sent += bytes.length;
    session.retained.push({ bytes, end: session.sent });
    session.socket?.write(bytes);
  }

  // True when the connection is done (Goodbye).
  handle(session, { type, payload }) {
    if (type >> 4 === 0x9) {
      if (payload.length === 8) {
        const received = Number(Buffer.from(payload).readBigUInt64LE(0));
        session.retained = session.retained.filter((kept) => kept.end > received);
      }
      return false;
    }
    if (type >> 4 === 0x2 && payload.length >= 3 && session.joined) {
      this.log.push(`message ${session.name} ${new TextDecoder().decode(payload.subarray(3))}`);
      for (const other of this.members())
        if (other !== session) this.send(other, frameMessage(type, payload.subarray(0, 3), u16(session.peer), payload.subarray(3)));
      return false;
    }
    if (type >> 4 !== 0x0 || payload.length === 0) return false;
    switch (payload[0]) {
      case 1:
        session.name = new TextDecoder().decode(payload.subarray(1));
        this.send(session, frameMessage(0x00, Uint8Array.of(1, 1, payload.length - 1), payload.subarray(1)));
        return false;
      case 2: {
        const others = this.members();
        session.joined = true;
        session.joinedAt = this.nextPeer++;
        for (const other of others) this.send(other, frameMessage(0x90, u16(0), u16(session.peer), Uint8Array.of(0), text(session.name)));
        const entries = others.map((other, index) => Uint8Array.of(...u16(other.peer), index === 0 ? 1 : 0, other.name.length, ...text(other.name)));
        this.send(session, frameMessage(0x00, Uint8Array.of(2, 1, others.length === 0 ? 1 : 0, 5), text('lobby'), u16(0), ...entries));
        return false;
      }
      case 5:
        this.log.push(`goodbye ${session.name}`);
        this.depart(session);
        session.socket.end(frameMessage(0xc0, Uint8Array.of(9), text('Goodbye')));
        return true;
      default:
        return false;
    }
  }

  depart(session) {
    this.sessions.delete(hexOf(session.key));
    if (!session.joined) return;
    session.joined = false;
    for (const other of this.members()) this.send(other, frameMessage(0x90, u16(0), u16(session.peer)));
  }
}

/** A TCP proxy to `port`; cut() resets every connection through it, on both sides. */
export class CuttingProxy {
  static async start(port) {
    const proxy = new CuttingProxy(port);
    await new Promise((resolve) => proxy.listener.listen(0, '127.0.0.1', resolve));
    proxy.port = proxy.listener.address().port;
    return proxy;
  }

  constructor(port) {
    this.pairs = new Set();
    this.listener = net.createServer((inner) => {
      const outer = net.connect(port, '127.0.0.1');
      const pair = [inner, outer];
      this.pairs.add(pair);
      for (const socket of pair) socket.on('error', () => {});
      inner.pipe(outer);
      outer.pipe(inner);
      inner.on('close', () => {
        outer.destroy();
        this.pairs.delete(pair);
      });
      outer.on('close', () => inner.destroy());
    });
  }

  /** Resets every connection now through the proxy (both sides see a reset). */
  cut() {
    const count = this.pairs.size;
    for (const [inner, outer] of this.pairs) {
      inner.resetAndDestroy();
      outer.resetAndDestroy();
    }
    this.pairs.clear();
    return count;
  }

  stop() {
    this.cut();
    return new Promise((resolve) => this.listener.close(resolve));
  }
}
