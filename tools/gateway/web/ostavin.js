// The Ostavin client for browsers and Node: the protocol of docs/protocol.md over a WebSocket to
// ostavin-gateway, which carries the bytes to the server unchanged. An ES module with no build
// step and no dependency; ostavin.d.ts declares its types.
//
// It mirrors the C++ library (client/include/ostavin/Client.h): call poll() once per frame and
// handle the events it returns. Sends are queued and leave at the next poll() or flush().
// Keep-alives go out from poll(), flush() and keepAlive(), and also whenever bytes arrive from the
// server (its heartbeat comes every 3 s): a hidden browser tab stops calling requestAnimationFrame
// and slows its timers, but still receives WebSocket messages, so its session stays alive.
//
// Web clients have no UDP: there is no registerUdp() and no datagram here.

// --- The wire ---

export const handshake = Uint8Array.of(0x00, 0x00, 0x0b, 0x00, ...new TextEncoder().encode('revision 3'));

export const MessageType = Object.freeze({
  request: 0x00,
  response: 0x00,
  channelMessage: 0x20,
  peerMessage: 0x30,
  keepAlive: 0x90,
  notification: 0x90,
  heartbeat: 0xb0,
});

export const RequestCode = Object.freeze({ Connect: 0, SetName: 1, JoinChannel: 2, LeaveChannel: 3, ChannelList: 4 });

// The server cuts messages out of a 65536-byte buffer: a longer framed message never completes
// there, and the gateway refuses a WebSocket message past it.
export const largestOutgoingFramed = 65536;
// Twice the largest message the server relays (65538 bytes framed), as the C++ library's buffer.
export const largestIncomingFramed = 131072;

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8', { fatal: false });

/** Bytes of a string (UTF-8) or of a byte array, as they go on the wire. */
export function bytesOf(data) {
  if (typeof data === 'string') return encoder.encode(data);
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError('data must be a string, a Uint8Array, an ArrayBuffer or a typed array');
}

function textOf(bytes) {
  return decoder.decode(bytes);
}

function readU16(bytes, at) {
  return bytes[at] | (bytes[at + 1] << 8);
}

function readU32(bytes, at) {
  return (bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16)) + bytes[at + 3] * 0x1000000;
}

/** The shortest header for a payload size: 2, 4 or 6 bytes (65535 already takes 6). */
export function headerLength(payloadSize) {
  return payloadSize <= 253 ? 2 : payloadSize <= 65534 ? 4 : 6;
}

/** One message: the shortest header, then the payload (the concatenation of `parts`). */
export function frameMessage(type, ...parts) {
  const size = parts.reduce((sum, part) => sum + part.length, 0);
  const header = headerLength(size);
  const out = new Uint8Array(header + size);
  out[0] = type;
  if (header === 2) {
    out[1] = size;
  } else if (header === 4) {
    out[1] = 254;
    out[2] = size & 0xff;
    out[3] = size >> 8;
  } else {
    out[1] = 255;
    out[2] = size & 0xff;
    out[3] = (size >> 8) & 0xff;
    out[4] = (size >> 16) & 0xff;
    out[5] = (size >>> 24) & 0xff;
  }
  let at = header;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

/**
 * The message at the front of `bytes`: { type, payload, framedLength }, or null while it is
 * incomplete. Every header class is read for every size. Throws RangeError for a message
 * longer than `largest` bytes framed, which no buffer of this client could ever hold.
 */
export function cutMessage(bytes, largest = largestIncomingFramed) {
  if (bytes.length < 2) return null;
  let header = 2;
  let size = bytes[1];
  if (size === 254) {
    if (bytes.length < 4) return null;
    header = 4;
    size = readU16(bytes, 2);
  } else if (size === 255) {
    if (bytes.length < 6) return null;
    header = 6;
    size = readU32(bytes, 2);
  }
  if (header + size > largest) throw new RangeError(`a message of ${header + size} bytes framed`);
  if (bytes.length < header + size) return null;
  return { type: bytes[0], payload: bytes.subarray(header, header + size), framedLength: header + size };
}

// --- Composing: the payload of each message a client sends ---

function u16(value) {
  return Uint8Array.of(value & 0xff, (value >> 8) & 0xff);
}

export const compose = Object.freeze({
  setName: (name) => frameMessage(MessageType.request, Uint8Array.of(RequestCode.SetName), bytesOf(name)),
  joinChannel: (channelName, flags = {}) =>
    frameMessage(
      MessageType.request,
      Uint8Array.of(RequestCode.JoinChannel, (flags.hidden ? 1 : 0) | (flags.closedOnLeave ? 2 : 0)),
      bytesOf(channelName),
    ),
  leaveChannel: (channelId) => frameMessage(MessageType.request, Uint8Array.of(RequestCode.LeaveChannel), u16(channelId)),
  channelList: () => frameMessage(MessageType.request, Uint8Array.of(RequestCode.ChannelList)),
  channelMessage: (channelId, tag, data, lowBits = 0) =>
    frameMessage(MessageType.channelMessage | (lowBits & 0x0f), Uint8Array.of(tag & 0xff), u16(channelId), bytesOf(data)),
  peerMessage: (channelId, target, tag, data, lowBits = 0) =>
    frameMessage(
      MessageType.peerMessage | (lowBits & 0x0f),
      Uint8Array.of(tag & 0xff),
      u16(channelId),
      u16(target),
      bytesOf(data),
    ),
  keepAlive: () => frameMessage(MessageType.keepAlive),
});

// --- Decoding: one message from the server into an event; total, like the C++ Decoder ---

function unknown(type, payload) {
  return { type: 'UnknownMessage', messageType: type, payload };
}

function readEntries(bytes, read) {
  const entries = [];
  let at = 0;
  while (at < bytes.length) {
    const entry = read(bytes, at);
    if (entry === null) return null;
    entries.push(entry.value);
    at = entry.end;
  }
  return entries;
}

// [peer u16][master u8][K u8][name K]
function readMember(bytes, at) {
  if (bytes.length < at + 4 || bytes.length < at + 4 + bytes[at + 3]) return null;
  const end = at + 4 + bytes[at + 3];
  return { value: { peerId: readU16(bytes, at), master: bytes[at + 2] !== 0, name: textOf(bytes.subarray(at + 4, end)) }, end };
}

// [members u16][L u8][name L]
function readSummary(bytes, at) {
  if (bytes.length < at + 3 || bytes.length < at + 3 + bytes[at + 2]) return null;
  const end = at + 3 + bytes[at + 2];
  return { value: { memberCount: readU16(bytes, at), name: textOf(bytes.subarray(at + 3, end)) }, end };
}

function decodeResponse(payload) {
  const type = MessageType.response;
  if (payload.length < 2) return unknown(type, payload);
  const [code, status] = payload;
  if (code === RequestCode.Connect) {
    if (status === 1 && payload.length >= 4) {
      return { type: 'Connected', peerId: readU16(payload, 2), banner: textOf(payload.subarray(4)) };
    }
    if (status === 0) return { type: 'ConnectRefused', reason: textOf(payload.subarray(2)) };
    return unknown(type, payload);
  }
  if (status === 0 && (code === RequestCode.SetName || code === RequestCode.JoinChannel)) {
    if (payload.length < 3 || payload.length < 3 + payload[2]) return unknown(type, payload);
    return {
      type: 'RequestRefused',
      request: code,
      subject: textOf(payload.subarray(3, 3 + payload[2])),
      error: textOf(payload.subarray(3 + payload[2])),
    };
  }
  if (status !== 1) return unknown(type, payload);
  switch (code) {
    case RequestCode.SetName:
      if (payload.length < 3 || payload.length !== 3 + payload[2]) return unknown(type, payload);
      return { type: 'NameSet', name: textOf(payload.subarray(3)) };
    case RequestCode.JoinChannel: {
      if (payload.length < 4) return unknown(type, payload);
      const nameLength = payload[3];
      if (payload.length < 6 + nameLength || payload[2] > 1) return unknown(type, payload);
      const created = payload[2] === 1;
      const members = readEntries(payload.subarray(6 + nameLength), readMember);
      if (members === null || (created && members.length > 0)) return unknown(type, payload);
      return {
        type: 'ChannelJoined',
        channelId: readU16(payload, 4 + nameLength),
        channelName: textOf(payload.subarray(4, 4 + nameLength)),
        created,
        members,
      };
    }
    case RequestCode.LeaveChannel:
      if (payload.length !== 4) return unknown(type, payload);
      return { type: 'ChannelLeft', channelId: readU16(payload, 2) };
    case RequestCode.ChannelList: {
      const channels = readEntries(payload.subarray(2), readSummary);
      return channels === null ? unknown(type, payload) : { type: 'ChannelList', channels };
    }
    default:
      return unknown(type, payload);
  }
}

class Relayed {
  constructor(type, messageType, body) {
    this.type = type;
    this.lowBits = messageType & 0x0f;
    this.tag = body[0];
    this.channelId = readU16(body, 1);
    this.senderId = readU16(body, 3);
    this.data = body.subarray(5);
  }
  /** The data as UTF-8 text. */
  get text() {
    return textOf(this.data);
  }
}

/**
 * One message from the server as an event object ({ type: 'NameSet', name } and so on; see
 * ostavin.d.ts). What matches no layout exactly comes out as UnknownMessage. Relayed messages
 * keep the bytes of the payload they were cut from: copy the data to keep it past the next poll.
 */
export function decodeMessage(messageType, payload) {
  if (messageType === MessageType.response) return decodeResponse(payload);
  if (messageType === MessageType.notification) {
    if (payload.length < 4) return unknown(messageType, payload);
    const channelId = readU16(payload, 0);
    const peerId = readU16(payload, 2);
    if (payload.length === 4) return { type: 'MemberLeft', channelId, peerId };
    return { type: 'MemberUpdate', channelId, peerId, master: payload[4] !== 0, name: textOf(payload.subarray(5)), joined: true };
  }
  if (messageType === MessageType.heartbeat && payload.length === 0) return { type: 'Heartbeat' };
  if (payload.length >= 5) {
    if (messageType >> 4 === 0x2) return new Relayed('ChannelMessage', messageType, payload);
    if (messageType >> 4 === 0x3) return new Relayed('PeerMessage', messageType, payload);
  }
  return unknown(messageType, payload);
}

// --- The client ---

export const ClientState = Object.freeze({
  Idle: 'Idle', // no connection
  Connecting: 'Connecting', // WebSocket being opened
  Handshaking: 'Handshaking', // handshake sent, waiting for the server's answer
  Connected: 'Connected', // admitted: peerId is valid
  Finishing: 'Finishing', // finish() called: queued messages leave, then the WebSocket closes
});

export const Result = Object.freeze({
  Ok: 'Ok',
  NotConnected: 'NotConnected',
  AlreadyConnected: 'AlreadyConnected',
  Finishing: 'Finishing',
  TooLarge: 'TooLarge',
  QueueFull: 'QueueFull',
  SystemError: 'SystemError', // the WebSocket could not be created (a malformed URL...)
});

export const DisconnectReason = Object.freeze({
  ConnectFailed: 'ConnectFailed', // the WebSocket did not open (no gateway there, TLS or origin refused...)
  ConnectTimedOut: 'ConnectTimedOut', // the WebSocket did not open within connectTimeout
  HandshakeTimedOut: 'HandshakeTimedOut', // open, but no answer to the handshake within handshakeTimeout
  Refused: 'Refused', // the server refused the handshake (ConnectRefused says why)
  ServerSilent: 'ServerSilent', // nothing from the server (not even a heartbeat) for serverSilenceTimeout
  ServerUnreachable: 'ServerUnreachable', // the gateway could not reach the server, or lost it (1013, 1011)
  ClosedByServer: 'ClosedByServer', // the server or the gateway closed the connection
  ProtocolError: 'ProtocolError', // bytes no server of this protocol sends, or a close for bad frames
  SocketError: 'SocketError', // the connection broke without a close (1006)
  Disconnected: 'Disconnected', // the client's own disconnect()
  Finished: 'Finished', // the client's own finish() completed
});

const reasonTexts = {
  ConnectFailed: 'connection failed',
  ConnectTimedOut: 'connection timed out',
  HandshakeTimedOut: 'handshake timed out',
  Refused: 'refused by the server',
  ServerSilent: 'server silent',
  ServerUnreachable: 'server unreachable',
  ClosedByServer: 'closed by the server',
  ProtocolError: 'protocol error',
  SocketError: 'socket error',
  Disconnected: 'disconnected by the client',
  Finished: 'finished',
};

/** A short English text for a DisconnectReason, as the C++ library's toString. */
export function reasonText(reason) {
  return reasonTexts[reason] ?? 'unknown';
}

// How the gateway's close codes read to a game (tools/gateway/Ending.h).
function reasonOfClose(code) {
  switch (code) {
    case 1013:
    case 1011:
      return DisconnectReason.ServerUnreachable;
    case 1002:
    case 1003:
    case 1009:
      return DisconnectReason.ProtocolError;
    case 1006:
      return DisconnectReason.SocketError;
    default:
      return DisconnectReason.ClosedByServer;
  }
}

const defaults = Object.freeze({
  keepAliveInterval: 2000, // the server drops a peer after 6 s without one
  connectTimeout: 5000,
  handshakeTimeout: 5000,
  serverSilenceTimeout: 10000, // the server's heartbeat comes every 3 s; zero turns the three off
  maxQueuedBytes: 1 << 20, // queued here and in the WebSocket; sends fail past it
  WebSocket: undefined, // the WebSocket class: the browser's by default, the ws package's in Node
  now: undefined, // milliseconds, monotonic: performance.now() by default; tests give their own
});

export class Client {
  constructor(settings = {}) {
    this.settings = { ...defaults, ...settings };
    this._now = this.settings.now ?? (() => globalThis.performance.now());
    this._reset();
    this._pendingEnds = []; // ends found outside poll(), reported by the next one
  }

  _reset() {
    this._socket = null;
    this._state = ClientState.Idle;
    this._finishing = false;
    this._peerId = 0;
    this._name = '';
    this._rosters = [];
    this._outgoing = [];
    this._outgoingBytes = 0;
    this._incoming = new Uint8Array(0);
    this._closed = null; // the WebSocket's close: { code, reason, opened }
    this._closeSent = false; // finish() has closed the WebSocket
  }

  get state() {
    return this._finishing && this._state !== ClientState.Idle ? ClientState.Finishing : this._state;
  }
  get peerId() {
    return this._peerId;
  }
  /** The name the server last confirmed (NameSet); empty before that. */
  get name() {
    return this._name;
  }
  /** The channels the client is in, with their members (in join order) and master. */
  get channels() {
    return this._rosters;
  }
  channel(channelId) {
    return this._rosters.find((roster) => roster.id === channelId) ?? null;
  }
  /** Bytes waiting here and in the WebSocket. */
  get queuedBytes() {
    return this._outgoingBytes + (this._socket?.bufferedAmount ?? 0);
  }

  /** Opens a WebSocket to a gateway ("ws://host:6180/", "wss://game.example/ostavin"); the handshake is queued at once. */
  connect(url) {
    if (this._state !== ClientState.Idle) return Result.AlreadyConnected;
    const WebSocketClass = this.settings.WebSocket ?? globalThis.WebSocket;
    let socket;
    try {
      socket = new WebSocketClass(url);
    } catch {
      return Result.SystemError;
    }
    this._reset();
    socket.binaryType = 'arraybuffer';
    this._socket = socket;
    this._state = ClientState.Connecting;
    const now = this._now();
    this._stageDeadline = now + this.settings.connectTimeout;
    this._keepAliveDue = now + this.settings.keepAliveInterval;
    this._lastReceived = now;
    this._outgoing.push(handshake);
    this._outgoingBytes = handshake.length;

    socket.onopen = () => {
      if (this._socket !== socket) return;
      this._state = ClientState.Handshaking;
      this._stageDeadline = this._now() + this.settings.handshakeTimeout;
      this._lastReceived = this._now();
      this.flush();
    };
    socket.onmessage = (event) => {
      if (this._socket !== socket || !(event.data instanceof ArrayBuffer)) return;
      this._receive(new Uint8Array(event.data));
      this._lastReceived = this._now();
      this.keepAlive(); // driven by the server's bytes too: see the top of this file
    };
    socket.onclose = (event) => {
      if (this._socket !== socket) return;
      this._closed = { code: event.code, reason: event.reason, opened: this._state !== ClientState.Connecting };
    };
    socket.onerror = () => {}; // a close event follows with the details a browser gives
    return Result.Ok;
  }

  /** Closes at once, dropping queued messages; the next poll() reports Disconnected. */
  disconnect() {
    if (this._state === ClientState.Idle) return;
    this._detach(1000, 'disconnected');
    this._pendingEnds.push(this._ending(DisconnectReason.Disconnected));
  }

  /** No more sends; queued messages leave, then the WebSocket closes and poll() reports Finished. */
  finish() {
    const result = this._sendable();
    if (result !== Result.Ok) return result;
    this._finishing = true;
    this.flush();
    return Result.Ok;
  }

  /** Sends what is queued, runs the keep-alive and the time-outs, and returns what happened since the last call. */
  poll() {
    const events = this._pendingEnds;
    this._pendingEnds = [];
    if (this._state === ClientState.Idle) return events;
    const now = this._now();
    this._cutMessages(events);
    if (this._state === ClientState.Idle) return events;
    this._runKeepAlive(now);
    this.flush();
    if (this._closed) {
      events.push(this._closeEvent());
    } else {
      this._checkTimeOuts(now, events);
    }
    return events;
  }

  /**
   * Sends what is queued. Small messages go out together, in WebSocket messages of at most
   * 65536 bytes (the gateway's limit), so a frame's worth of sends costs one or a few frames.
   */
  flush() {
    const socket = this._socket;
    if (!socket || socket.readyState !== 1 || this._closed) return;
    while (this._outgoing.length > 0) {
      let size = 0;
      let count = 0;
      while (count < this._outgoing.length && size + this._outgoing[count].length <= largestOutgoingFramed) {
        size += this._outgoing[count].length;
        count += 1;
      }
      const batch = this._outgoing.splice(0, count);
      this._outgoingBytes -= size;
      if (batch.length === 1) {
        socket.send(batch[0]);
      } else {
        const joined = new Uint8Array(size);
        let at = 0;
        for (const message of batch) {
          joined.set(message, at);
          at += message.length;
        }
        socket.send(joined);
      }
    }
    if (this._finishing && !this._closeSent) {
      this._closeSent = true;
      socket.close(1000, 'finished');
    }
  }

  /** For loops that cannot poll for a while: sends a keep-alive when one is due. */
  keepAlive() {
    if (this._state !== ClientState.Handshaking && this._state !== ClientState.Connected) return;
    this._runKeepAlive(this._now());
    this.flush();
  }

  // Requests. Each may be called before the handshake is answered: it goes out behind it.
  setName(name) {
    return this._queue(compose.setName(name));
  }
  joinChannel(channelName, flags = {}) {
    return this._queue(compose.joinChannel(channelName, flags));
  }
  leaveChannel(channelId) {
    return this._queue(compose.leaveChannel(channelId));
  }
  requestChannelList() {
    return this._queue(compose.channelList());
  }
  /** At most 65529 data bytes (the server cuts messages out of a 65536-byte buffer). */
  sendChannelMessage(channelId, tag, data, lowBits = 0) {
    return this._queue(() => compose.channelMessage(channelId, tag, data, lowBits), 3 + bytesOf(data).length);
  }
  /** At most 65527 data bytes. */
  sendPeerMessage(channelId, target, tag, data, lowBits = 0) {
    return this._queue(() => compose.peerMessage(channelId, target, tag, data, lowBits), 5 + bytesOf(data).length);
  }
  sendKeepAlive() {
    return this._queue(compose.keepAlive());
  }
  /** Any message, framed with the shortest header: for tools and tests of the server. */
  sendMessage(type, payload) {
    const bytes = bytesOf(payload);
    return this._queue(() => frameMessage(type, bytes), bytes.length);
  }
  /** Bytes as they are, unframed: bytes that do not frame whole messages break the stream. */
  sendRaw(bytes) {
    const result = this._sendable();
    if (result !== Result.Ok) return result;
    return this._push(bytesOf(bytes).slice());
  }

  // --- Inside ---

  _sendable() {
    if (this._state === ClientState.Idle) return Result.NotConnected;
    if (this._finishing) return Result.Finishing;
    return Result.Ok;
  }

  // `message` is framed bytes, or a function that frames them once `payloadSize` is known to fit.
  _queue(message, payloadSize) {
    const result = this._sendable();
    if (result !== Result.Ok) return result;
    if (typeof message === 'function') {
      if (headerLength(payloadSize) + payloadSize > largestOutgoingFramed) return Result.TooLarge;
      message = message();
    } else if (message.length > largestOutgoingFramed) {
      return Result.TooLarge;
    }
    return this._push(message);
  }

  _push(bytes) {
    if (this.queuedBytes + bytes.length > this.settings.maxQueuedBytes) return Result.QueueFull;
    this._outgoing.push(bytes);
    this._outgoingBytes += bytes.length;
    return Result.Ok;
  }

  _runKeepAlive(now) {
    if (this._finishing || this._state === ClientState.Connecting || now < this._keepAliveDue) return;
    this._push(compose.keepAlive());
    this._keepAliveDue = now + this.settings.keepAliveInterval;
  }

  _receive(bytes) {
    const joined = new Uint8Array(this._incoming.length + bytes.length);
    joined.set(this._incoming);
    joined.set(bytes, this._incoming.length);
    this._incoming = joined;
  }

  _cutMessages(events) {
    let at = 0;
    while (this._state !== ClientState.Idle) {
      let message;
      try {
        message = cutMessage(this._incoming.subarray(at));
      } catch {
        this._end(events, DisconnectReason.ProtocolError);
        return;
      }
      if (message === null) break;
      at += message.framedLength;
      this._handle(decodeMessage(message.type, message.payload), message, events);
    }
    // Events keep views of the bytes they came from: the rest moves to a buffer of its own.
    this._incoming = this._incoming.slice(at);
  }

  _handle(event, message, events) {
    if (this._state === ClientState.Handshaking || this._state === ClientState.Connecting) {
      // A server of this protocol answers the handshake before anything else.
      if (event.type === 'Connected') {
        this._peerId = event.peerId;
        this._state = ClientState.Connected;
        events.push(event);
      } else if (event.type === 'ConnectRefused') {
        events.push(event);
        this._end(events, DisconnectReason.Refused);
      } else {
        this._end(events, DisconnectReason.ProtocolError);
      }
      return;
    }
    if (event.type === 'Connected' || event.type === 'ConnectRefused') {
      event = unknown(message.type, message.payload); // a second answer
    }
    this._followRoster(event);
    events.push(event);
  }

  // Follows the server's own bookkeeping, as the C++ client does: members in join order, the
  // master byte of join responses and MemberUpdates, and on a master's leave the longest-standing
  // member takes over.
  _followRoster(event) {
    switch (event.type) {
      case 'NameSet':
        this._name = event.name;
        for (const roster of this._rosters)
          for (const member of roster.members) if (member.peerId === this._peerId) member.name = event.name;
        break;
      case 'ChannelJoined': {
        this._rosters = this._rosters.filter((roster) => roster.id !== event.channelId);
        const roster = { id: event.channelId, name: event.channelName, members: [], master: null };
        if (event.created) roster.master = this._peerId;
        for (const member of event.members) {
          roster.members.push({ peerId: member.peerId, name: member.name });
          if (member.master) roster.master = member.peerId;
        }
        roster.members.push({ peerId: this._peerId, name: this._name });
        this._rosters.push(roster);
        break;
      }
      case 'ChannelLeft':
        this._rosters = this._rosters.filter((roster) => roster.id !== event.channelId);
        break;
      case 'MemberUpdate': {
        const roster = this.channel(event.channelId);
        if (!roster) break;
        const known = roster.members.find((member) => member.peerId === event.peerId);
        event.joined = !known;
        if (known) known.name = event.name;
        else roster.members.push({ peerId: event.peerId, name: event.name });
        if (event.master) roster.master = event.peerId;
        break;
      }
      case 'MemberLeft': {
        const roster = this.channel(event.channelId);
        if (!roster) break;
        roster.members = roster.members.filter((member) => member.peerId !== event.peerId);
        if (roster.master === event.peerId && roster.members.length > 0) roster.master = roster.members[0].peerId;
        break;
      }
    }
  }

  _checkTimeOuts(now, events) {
    const { connectTimeout, handshakeTimeout, serverSilenceTimeout } = this.settings;
    if (this._state === ClientState.Connecting && connectTimeout > 0 && now >= this._stageDeadline) {
      this._end(events, DisconnectReason.ConnectTimedOut);
    } else if (this._state === ClientState.Handshaking && handshakeTimeout > 0 && now >= this._stageDeadline) {
      this._end(events, DisconnectReason.HandshakeTimedOut);
    } else if (
      this._state === ClientState.Connected &&
      serverSilenceTimeout > 0 &&
      now >= this._lastReceived + serverSilenceTimeout
    ) {
      this._end(events, DisconnectReason.ServerSilent);
    }
  }

  // The WebSocket closed: the reason from who closed and the code, as the browser reports them.
  _closeEvent() {
    const { code, reason, opened } = this._closed;
    let why;
    if (this._finishing && this._closeSent) why = DisconnectReason.Finished;
    else if (!opened) why = DisconnectReason.ConnectFailed;
    else why = reasonOfClose(code);
    const event = this._ending(why, code, reason);
    this._detach();
    return event;
  }

  _ending(reason, closeCode = 0, closeReason = '') {
    return {
      type: 'Disconnected',
      reason,
      closeCode, // the WebSocket's close code (the gateway's: tools/gateway/Ending.h), 0 when none
      closeReason, // and its text, such as "server unreachable: Connection refused"
      // The gateway's reason says more than the category: it is the text when there is one.
      get text() {
        return closeReason || reasonText(reason);
      },
    };
  }

  _end(events, reason) {
    this._detach(1000, reasonText(reason));
    events.push(this._ending(reason));
  }

  _detach(code, reason) {
    const socket = this._socket;
    if (socket) {
      socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
      if (code !== undefined && socket.readyState < 2) {
        try {
          socket.close(code, reason);
        } catch {
          // already closing
        }
      }
    }
    this._reset();
  }
}
