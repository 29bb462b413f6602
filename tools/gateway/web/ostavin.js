// The Ostavin client for browsers and Node: the protocol of docs/protocol.md over a WebSocket to
// ostavin-gateway, which carries the bytes to the server unchanged, or, in Node, over plain TCP
// and UDP to the server itself (node.js gives the sockets). An ES module with no build step and
// no dependency; ostavin.d.ts declares its types.
//
// It mirrors the C++ library (client/include/ostavin/Client.h): call poll() once per frame and
// handle the events it returns. Sends are queued and leave at the next poll() or flush().
// Keep-alives go out from poll(), flush() and keepAlive(), and also whenever bytes arrive from the
// server (its heartbeat comes every 3 s): a hidden browser tab stops calling requestAnimationFrame
// and slows its timers, but still receives WebSocket messages, so its session stays alive.
//
// It speaks revision 4 (sessions, with the acknowledged stream) and falls back to revision 3 when
// the server closes a revision-4 opening unanswered. With `reconnect` a lost link is made again
// and the session taken back: nothing sent either way is lost while both sides still hold it.
//
// Browsers have no UDP: registerUdp() needs a datagram socket class (node.js gives one).

// --- The wire ---

/** The 14 bytes that open a connection: `handshake` for revision 3, `handshakeOf(4)` for sessions. */
export function handshakeOf(revision) {
  return Uint8Array.of(0x00, 0x00, 0x0b, 0x00, ...new TextEncoder().encode(`revision ${revision}`));
}
export const handshake = handshakeOf(3);

export const MessageType = Object.freeze({
  request: 0x00,
  response: 0x00,
  channelMessage: 0x20,
  peerMessage: 0x30,
  keepAlive: 0x90,
  notification: 0x90,
  heartbeat: 0xb0,
  closing: 0xc0, // revision 4: the server's reason before it closes
  missed: 0xd0, // revision 4: what the server could not keep for a session taken back
  udpRegistration: 0x70,
  udpReply: 0xa0,
});

export const RequestCode = Object.freeze({ Connect: 0, SetName: 1, JoinChannel: 2, LeaveChannel: 3, ChannelList: 4, Goodbye: 5 });

/** The reason a revision-4 server gives in Closing before it closes a connection. */
export const ServerReason = Object.freeze({
  None: 0, // no reason given: a revision-3 server, a reset, or the client's own end
  TimedOut: 1,
  ServerFull: 2,
  SlowReceiver: 3,
  MessageTooLarge: 4,
  ProtocolError: 5,
  TakenOver: 6,
  ShuttingDown: 7,
  NoSuchSession: 8,
  Goodbye: 9, // the answer to this client's own Goodbye
});

export const sessionKeySize = 16;
// The Connect request's payload: the 17-byte form of the first revision 4, and the acknowledged
// form with the count of bytes received, which this client sends unless told otherwise.
export const connectRequestSize = 17;
export const acknowledgedConnectRequestSize = 25;
// What each side keeps of what it sent until the other acknowledges it.
export const retainedBytesLimit = 256 * 1024;
// An acknowledgement goes out early once this much arrived since the last one.
const acknowledgeEvery = 64 * 1024;
// The largest datagram over IPv4.
export const largestDatagram = 65507;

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

// Counts of bytes: exact as numbers up to 2^53, far past what one session ever carries.
function readU64(bytes, at) {
  return readU32(bytes, at) + readU32(bytes, at + 4) * 0x100000000;
}

function u64(value) {
  const out = new Uint8Array(8);
  let rest = value;
  for (let i = 0; i < 8; ++i) {
    out[i] = rest % 256;
    rest = Math.floor(rest / 256);
  }
  return out;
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
  /** Revision 4, acknowledged stream: a keep-alive that carries the count of bytes received. */
  acknowledgement: (received) => frameMessage(MessageType.keepAlive, u64(received)),
  /**
   * Revision 4: the Connect request that follows the handshake; a key of zeros asks for a new
   * session. With `received` (the default form) the stream is acknowledged; null gives the 17-byte form.
   */
  connect: (key = new Uint8Array(sessionKeySize), received = 0) =>
    received === null
      ? frameMessage(MessageType.request, Uint8Array.of(RequestCode.Connect), key)
      : frameMessage(MessageType.request, Uint8Array.of(RequestCode.Connect), key, u64(received)),
  /** Revision 4: the game leaves on purpose; the session ends at once. */
  goodbye: () => frameMessage(MessageType.request, Uint8Array.of(RequestCode.Goodbye)),
  /** UDP registration: [70][peer u16][key 16, revision 4 only][token]. */
  udpRegistration: (peerId, key, token) => Uint8Array.of(MessageType.udpRegistration, ...u16(peerId), ...(key ?? []), ...token),
  channelDatagram: (peerId, channelId, tag, data, lowBits = 0) =>
    Uint8Array.of(MessageType.channelMessage | (lowBits & 0x0f), ...u16(peerId), tag & 0xff, ...u16(channelId), ...bytesOf(data)),
  peerDatagram: (peerId, channelId, target, tag, data, lowBits = 0) =>
    Uint8Array.of(
      MessageType.peerMessage | (lowBits & 0x0f),
      ...u16(peerId),
      tag & 0xff,
      ...u16(channelId),
      ...u16(target),
      ...bytesOf(data),
    ),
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

// The Connect answer: revision 3 [0][1][peer][banner]; revision 4 [0][status][peer][key 16]
// [taken u64, acknowledged form only][banner], status 1 new, 2 taken back.
function decodeConnect(payload, { revision = 3, acknowledged = true } = {}) {
  const status = payload[1];
  if (status === 0) return { type: 'ConnectRefused', reason: textOf(payload.subarray(2)) };
  if (revision === 3) {
    if (status === 1 && payload.length >= 4) {
      return { type: 'Connected', peerId: readU16(payload, 2), banner: textOf(payload.subarray(4)), sessionKey: null };
    }
    return unknown(MessageType.response, payload);
  }
  const bannerAt = 4 + sessionKeySize + (acknowledged ? 8 : 0);
  if ((status !== 1 && status !== 2) || payload.length < bannerAt) return unknown(MessageType.response, payload);
  return {
    type: status === 1 ? 'Connected' : 'SessionTakenBack',
    peerId: readU16(payload, 2),
    sessionKey: payload.slice(4, 4 + sessionKeySize),
    taken: acknowledged ? readU64(payload, 4 + sessionKeySize) : null,
    banner: textOf(payload.subarray(bannerAt)),
  };
}

function decodeResponse(payload, context) {
  const type = MessageType.response;
  if (payload.length < 2) return unknown(type, payload);
  const [code, status] = payload;
  if (code === RequestCode.Connect) return decodeConnect(payload, context);
  // ChannelState (revision 4, after a session was taken back): [2][3][L][name][id][every member].
  if (code === RequestCode.JoinChannel && status === 3) {
    if (payload.length < 3) return unknown(type, payload);
    const nameLength = payload[2];
    if (payload.length < 5 + nameLength) return unknown(type, payload);
    const members = readEntries(payload.subarray(5 + nameLength), readMember);
    if (members === null) return unknown(type, payload);
    return {
      type: 'ChannelState',
      channelId: readU16(payload, 3 + nameLength),
      channelName: textOf(payload.subarray(3, 3 + nameLength)),
      members,
    };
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
  constructor(type, messageType, body, transport = 'tcp') {
    this.type = type;
    this.transport = transport;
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
 * `context` says how the Connect answer is laid out: { revision: 3 } (the default) or
 * { revision: 4, acknowledged }.
 */
export function decodeMessage(messageType, payload, context = undefined) {
  if (messageType === MessageType.response) return decodeResponse(payload, context);
  if (messageType === MessageType.notification) {
    if (payload.length < 4) return unknown(messageType, payload);
    const channelId = readU16(payload, 0);
    const peerId = readU16(payload, 2);
    if (payload.length === 4) return { type: 'MemberLeft', channelId, peerId };
    return { type: 'MemberUpdate', channelId, peerId, master: payload[4] !== 0, name: textOf(payload.subarray(5)), joined: true };
  }
  if (messageType === MessageType.heartbeat && payload.length === 0) return { type: 'Heartbeat', taken: null };
  if (messageType === MessageType.heartbeat && payload.length === 8) return { type: 'Heartbeat', taken: readU64(payload, 0) };
  if (messageType === MessageType.closing && payload.length >= 1) {
    return { type: 'Closing', reason: payload[0], text: textOf(payload.subarray(1)) };
  }
  if (messageType === MessageType.missed && payload.length === 12) {
    return { type: 'Missed', messages: readU32(payload, 0), bytes: readU64(payload, 4) };
  }
  if (payload.length >= 5) {
    if (messageType >> 4 === 0x2) return new Relayed('ChannelMessage', messageType, payload);
    if (messageType >> 4 === 0x3) return new Relayed('PeerMessage', messageType, payload);
  }
  return unknown(messageType, payload);
}

/**
 * A datagram from the server: a relayed channel or peer datagram ([type][tag][channel][sender][data],
 * as TCP's payload), or the registration reply ({ type: 'UdpReply', body }).
 */
export function decodeDatagram(bytes) {
  if (bytes.length >= 1 && bytes[0] === MessageType.udpReply) return { type: 'UdpReply', body: bytes.subarray(1) };
  if (bytes.length >= 6) {
    if (bytes[0] >> 4 === 0x2) return new Relayed('ChannelMessage', bytes[0], bytes.subarray(1), 'udp');
    if (bytes[0] >> 4 === 0x3) return new Relayed('PeerMessage', bytes[0], bytes.subarray(1), 'udp');
  }
  return unknown(bytes[0] ?? 0, bytes.subarray(1));
}

// --- The client ---

export const ClientState = Object.freeze({
  Idle: 'Idle', // no connection
  Connecting: 'Connecting', // socket being opened
  Handshaking: 'Handshaking', // handshake sent, waiting for the server's answer
  Connected: 'Connected', // admitted: peerId is valid
  Reconnecting: 'Reconnecting', // `reconnect`: a lost connection is being made again
  Finishing: 'Finishing', // finish() called: queued messages leave, then the connection closes
});

export const Result = Object.freeze({
  Ok: 'Ok',
  NotConnected: 'NotConnected',
  AlreadyConnected: 'AlreadyConnected',
  Finishing: 'Finishing',
  TooLarge: 'TooLarge',
  QueueFull: 'QueueFull',
  NotInChannel: 'NotInChannel', // the room model has no such channel: the server would drop it unanswered
  UdpNotRegistered: 'UdpNotRegistered',
  Reconnecting: 'Reconnecting', // wait for Resumed or SessionLost: a channel ID may mean another channel after
  SystemError: 'SystemError', // the socket could not be created (a malformed URL, no UDP here...)
});

export const DisconnectReason = Object.freeze({
  ConnectFailed: 'ConnectFailed', // the connection did not open (no gateway or server there, TLS or origin refused...)
  ConnectTimedOut: 'ConnectTimedOut', // the connection did not open within connectTimeout
  HandshakeTimedOut: 'HandshakeTimedOut', // open, but no answer to the handshake within handshakeTimeout
  Refused: 'Refused', // the server refused the handshake (ConnectRefused says why)
  ServerSilent: 'ServerSilent', // nothing from the server (not even a heartbeat) for serverSilenceTimeout
  ServerUnreachable: 'ServerUnreachable', // the gateway could not reach the server, or lost it (1013, 1011)
  ClosedByServer: 'ClosedByServer', // the server or the gateway closed the connection
  ProtocolError: 'ProtocolError', // bytes no server of this protocol sends, or a close for bad frames
  SocketError: 'SocketError', // the connection broke without a close (1006: a reset)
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

// How close codes read to a game: the gateway's (tools/gateway/Ending.h), and those TcpSocket
// (node.js) gives: 1000 for the server's FIN, 1006 for a reset.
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

// Reasons after which trying again would do the same: the session ends.
const finalServerReasons = new Set([ServerReason.TakenOver, ServerReason.MessageTooLarge, ServerReason.ProtocolError, ServerReason.Goodbye]);
// Reasons after which the session is gone: a new one is made.
const sessionEndingReasons = new Set([ServerReason.ShuttingDown, ServerReason.SlowReceiver]);

const defaults = Object.freeze({
  keepAliveInterval: 2000, // the server drops a peer after 6 s without one
  connectTimeout: 5000,
  handshakeTimeout: 5000,
  serverSilenceTimeout: 10000, // the server's heartbeat comes every 3 s; zero turns the three off
  maxQueuedBytes: 1 << 20, // queued here and in the socket; sends fail past it
  revision: 4, // 4: sessions, falling back to 3 for a server that speaks only that; 3: never tries 4
  reconnect: false, // take a lost session back by connecting again (see the top of this file)
  reconnectAttempts: 10,
  reconnectDelay: 1000, // ms between attempts after the first, which goes at once
  WebSocket: undefined, // the socket class: the browser's WebSocket by default, the ws package's in Node
  Socket: undefined, // the same, by its general name (node.js's TcpSocket); wins over WebSocket
  Datagram: undefined, // a datagram socket class for UDP (node.js's UdpSocket); browsers have none
  now: undefined, // milliseconds, monotonic: performance.now() by default; tests give their own
});

// Settings not for games: the 17-byte Connect request (no acknowledgements, no replay), for a
// server of the first revision 4 that does not know the longer form.
const internalDefaults = Object.freeze({ acknowledged: true, retainedBytes: retainedBytesLimit });

const udpRetryInterval = 250;
const udpTries = 20;

export class Client {
  constructor(settings = {}) {
    this.settings = { ...defaults, ...internalDefaults, ...settings };
    this._now = this.settings.now ?? (() => globalThis.performance.now());
    this._onlyRevision3 = new Set(); // addresses whose server closed a revision-4 opening unanswered
    this._onlyShortConnect = new Set(); // addresses whose server refused the acknowledged Connect request
    this._pendingEnds = []; // ends found outside poll(), reported by the next one
    this._datagramEvents = [];
    this._newSession();
    this._resetConnection();
    this._state = ClientState.Idle;
  }

  // What belongs to a session and outlives its connections.
  _newSession() {
    this._peerId = 0;
    this._name = '';
    this._rosters = [];
    this._leaving = new Set(); // channels this client asked to leave: their ChannelLeft is expected
    this._key = null; // revision 4: the 16 bytes that take the session back
    this._received = 0; // counted bytes read from the server (acknowledged stream)
    this._sentTotal = 0; // counted bytes sent to the server
    this._taken = 0; // what the server says it has taken
    this._retained = []; // { bytes, end }: sent and not yet acknowledged, oldest first
    this._retainedBytes = 0;
    this._acknowledgedUpTo = 0; // `received` of the last acknowledgement sent
    this._outgoing = [];
    this._outgoingBytes = 0;
    this._udpWanted = false;
    this._closeUdp();
  }

  // What belongs to one connection.
  _resetConnection() {
    this._socket = null;
    this._finishing = false;
    this._incoming = new Uint8Array(0);
    this._closed = null; // the socket's close: { code, reason, opened }
    this._closeSent = false;
    this._opening = null; // bytes that open the connection, sent before anything else
    this._holding = false; // revision 4: nothing but the opening until the answer
    this._resend = []; // retained messages to send again first, after a session was taken back
    this._receivedAny = false;
    this._admitted = false;
    this._serverReason = ServerReason.None;
    this._serverText = '';
    this._refused = null; // revision 4: a refused Connect; the Closing and the close follow
    this._resumed = null; // a Resumed event waiting for a Missed that may follow the answer
    this._unrestated = null; // channels not yet restated by a ChannelState after a take-back
  }

  get state() {
    if (this._reconnecting) return ClientState.Reconnecting;
    return this._finishing && this._state !== ClientState.Idle ? ClientState.Finishing : this._state;
  }
  get peerId() {
    return this._peerId;
  }
  /** The name the server last confirmed (NameSet); empty before that. */
  get name() {
    return this._name;
  }
  /** The revision of the current connection (or the next one). */
  get revision() {
    return this._revision ?? this.settings.revision;
  }
  /** Revision 4: the session key, or null. */
  get sessionKey() {
    return this._key;
  }
  /** The channels the client is in, with their members (in join order) and master. */
  get channels() {
    return this._rosters;
  }
  channel(channelId) {
    return this._rosters.find((roster) => roster.id === channelId) ?? null;
  }
  /** A joined channel by its name, or null. */
  channelNamed(channelName) {
    return this._rosters.find((roster) => roster.name === channelName) ?? null;
  }
  /** Bytes waiting here and in the socket. */
  get queuedBytes() {
    return this._outgoingBytes + (this._socket?.bufferedAmount ?? 0);
  }
  /** Bytes sent and kept until the server acknowledges them (revision 4, acknowledged stream). */
  get retainedBytes() {
    return this._retainedBytes;
  }
  get udpRegistered() {
    return this._udpState === 'registered';
  }

  /**
   * Opens a connection: a gateway's URL ("ws://host:6180/", "wss://game.example/ostavin") for
   * a WebSocket, or what the Socket class takes ("tcp://127.0.0.1:6123" for node.js's TcpSocket).
   * The handshake is queued at once.
   */
  connect(url) {
    if (this._state !== ClientState.Idle || this._reconnecting) return Result.AlreadyConnected;
    this._newSession();
    this._url = url;
    this._lostBecause = ServerReason.None;
    return this._open() ? Result.Ok : Result.SystemError;
  }

  _open() {
    const SocketClass = this.settings.Socket ?? this.settings.WebSocket ?? globalThis.WebSocket;
    let socket;
    try {
      socket = new SocketClass(this._url);
    } catch {
      return false;
    }
    this._resetConnection();
    this._revision = this.settings.revision === 4 && !this._onlyRevision3.has(this._url) ? 4 : 3;
    this._acknowledged = this._revision === 4 && this.settings.acknowledged && !this._onlyShortConnect.has(this._url);
    socket.binaryType = 'arraybuffer';
    this._socket = socket;
    this._state = ClientState.Connecting;
    const now = this._now();
    this._stageDeadline = now + this.settings.connectTimeout;
    this._keepAliveDue = now + this.settings.keepAliveInterval;
    this._lastReceived = now;
    if (this._revision === 4) {
      const key = this._key ?? new Uint8Array(sessionKeySize);
      const received = this._acknowledged ? (this._key ? this._received : 0) : null;
      this._opening = Uint8Array.of(...handshakeOf(4), ...compose.connect(key, received));
      this._holding = true;
    } else {
      this._opening = handshake;
    }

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
    socket.onerror = () => {}; // a close event follows with the details
    return true;
  }

  /** Closes at once, dropping queued messages (revision 4: says Goodbye first); the next poll() reports Disconnected. */
  disconnect() {
    if (this._state === ClientState.Idle && !this._reconnecting) return;
    const socket = this._socket;
    if (socket && socket.readyState === 1 && this._revision === 4 && this._admitted && !this._closeSent) {
      try {
        socket.send(compose.goodbye());
      } catch {
        // the link is gone already
      }
    }
    this._reconnecting = false;
    this._detach(1000, 'disconnected');
    this._sessionEnded();
    this._pendingEnds.push(this._ending(DisconnectReason.Disconnected));
  }

  /**
   * No more sends; queued messages leave (revision 4: then Goodbye), then the connection closes
   * and poll() reports Finished. While reconnecting, ends at once with Finished.
   */
  finish() {
    if (this._reconnecting) {
      this._reconnecting = false;
      this._detach(1000, 'finished');
      this._sessionEnded();
      this._pendingEnds.push(this._ending(DisconnectReason.Finished));
      return Result.Ok;
    }
    const result = this._sendable();
    if (result !== Result.Ok) return result;
    this._finishing = true;
    this.flush();
    return Result.Ok;
  }

  /** Sends what is queued, runs the keep-alive, UDP and the time-outs, and returns what happened since the last call. */
  poll() {
    const events = this._pendingEnds;
    this._pendingEnds = [];
    const now = this._now();
    if (this._reconnecting && !this._socket) {
      if (now >= this._retryAt) this._attempt(events);
      return events;
    }
    if (this._state === ClientState.Idle) return events;
    this._cutMessages(events);
    if (this._state === ClientState.Idle || !this._socket) return events;
    this._runUdp(now, events);
    events.push(...this._datagramEvents);
    this._datagramEvents = [];
    this._runKeepAlive(now);
    this.flush();
    if (this._closed) {
      this._connectionEnded(events, this._closeEvent());
    } else {
      this._checkTimeOuts(now, events);
    }
    return events;
  }

  /**
   * Sends what is queued. Small messages go out together, in socket messages of at most
   * 65536 bytes (the gateway's limit), so a frame's worth of sends costs one or a few frames.
   */
  flush() {
    const socket = this._socket;
    if (!socket || socket.readyState !== 1 || this._closed) return;
    const batch = [];
    if (this._opening) {
      batch.push(this._opening);
      this._opening = null;
    }
    if (!this._holding) {
      batch.push(...this._resend);
      this._resend = [];
      for (const message of this._outgoing) {
        if (this._acknowledged) this._retain(message);
        batch.push(message);
      }
      this._outgoing = [];
      this._outgoingBytes = 0;
      if (this._finishing && this._revision === 4 && !this._closeSent) {
        const goodbye = compose.goodbye();
        if (this._acknowledged) this._retain(goodbye);
        batch.push(goodbye);
      }
    }
    while (batch.length > 0) {
      let size = 0;
      let count = 0;
      while (count < batch.length && (count === 0 || size + batch[count].length <= largestOutgoingFramed)) {
        size += batch[count].length;
        count += 1;
      }
      const part = batch.splice(0, count);
      if (part.length === 1) {
        socket.send(part[0]);
      } else {
        const joined = new Uint8Array(size);
        let at = 0;
        for (const message of part) {
          joined.set(message, at);
          at += message.length;
        }
        socket.send(joined);
      }
    }
    if (this._finishing && !this._holding && !this._closeSent) {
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
    const result = this._inChannel(channelId);
    if (result !== Result.Ok) return result;
    const sent = this._queue(compose.leaveChannel(channelId));
    if (sent === Result.Ok) this._leaving.add(channelId);
    return sent;
  }
  requestChannelList() {
    return this._queue(compose.channelList());
  }
  /** At most 65529 data bytes (the server cuts messages out of a 65536-byte buffer). */
  sendChannelMessage(channelId, tag, data, lowBits = 0) {
    const result = this._inChannel(channelId);
    if (result !== Result.Ok) return result;
    return this._queue(() => compose.channelMessage(channelId, tag, data, lowBits), 3 + bytesOf(data).length);
  }
  /** At most 65527 data bytes. */
  sendPeerMessage(channelId, target, tag, data, lowBits = 0) {
    const result = this._inChannel(channelId);
    if (result !== Result.Ok) return result;
    return this._queue(() => compose.peerMessage(channelId, target, tag, data, lowBits), 5 + bytesOf(data).length);
  }
  sendKeepAlive() {
    return this._queue(this._keepAliveMessage());
  }
  /** Any message, framed with the shortest header: for tools and tests of the server. */
  sendMessage(type, payload) {
    const bytes = bytesOf(payload);
    return this._queue(() => frameMessage(type, bytes), bytes.length);
  }
  /** Bytes as they are, unframed: bytes that do not frame whole messages break the stream (and its count). */
  sendRaw(bytes) {
    const result = this._sendable();
    if (result !== Result.Ok) return result;
    return this._push(bytesOf(bytes).slice());
  }

  // --- UDP (needs settings.Datagram, as node.js gives) ---

  /** Registers this client's UDP port; UdpRegistered or UdpUnavailable follows. */
  registerUdp() {
    const result = this._sendable();
    if (result !== Result.Ok) return result;
    if (!this._admitted) return Result.NotConnected;
    if (!this.settings.Datagram || !this._socket?.remoteAddress) return Result.SystemError;
    this._udpWanted = true;
    return this._startUdp() ? Result.Ok : Result.SystemError;
  }
  /** A channel datagram: at once, unacknowledged, at most 65501 data bytes. */
  sendChannelDatagram(channelId, tag, data, lowBits = 0) {
    const result = this._datagramSendable(channelId);
    if (result !== Result.Ok) return result;
    const bytes = bytesOf(data);
    if (6 + bytes.length > largestDatagram) return Result.TooLarge;
    return this._sendDatagram(compose.channelDatagram(this._peerId, channelId, tag, bytes, lowBits));
  }
  /** A peer datagram: at most 65499 data bytes. */
  sendPeerDatagram(channelId, target, tag, data, lowBits = 0) {
    const result = this._datagramSendable(channelId);
    if (result !== Result.Ok) return result;
    const bytes = bytesOf(data);
    if (8 + bytes.length > largestDatagram) return Result.TooLarge;
    return this._sendDatagram(compose.peerDatagram(this._peerId, channelId, target, tag, bytes, lowBits));
  }

  _datagramSendable(channelId) {
    const result = this._inChannel(channelId);
    if (result !== Result.Ok) return result;
    return this._udpState === 'registered' ? Result.Ok : Result.UdpNotRegistered;
  }

  _sendDatagram(bytes) {
    try {
      this._udp.send(bytes);
      return Result.Ok;
    } catch {
      return Result.SystemError;
    }
  }

  _startUdp() {
    this._closeUdp();
    const socket = this._socket;
    let udp;
    try {
      udp = new this.settings.Datagram({ host: socket.remoteAddress, port: socket.remotePort, localAddress: socket.localAddress });
    } catch {
      return false;
    }
    const token = Uint8Array.of(...u16(Math.floor(Math.random() * 65536)), ...u16(Math.floor(Math.random() * 65536)));
    this._udp = udp;
    this._udpState = 'registering';
    this._udpRegistration = compose.udpRegistration(this._peerId, this._revision === 4 ? this._key : null, token);
    this._udpTriesLeft = udpTries;
    this._udpDue = this._now();
    udp.onmessage = (bytes) => {
      if (this._udp !== udp) return;
      const event = decodeDatagram(bytes);
      if (event.type === 'UdpReply') {
        const expected = this._udpRegistration.subarray(1);
        if (this._udpState === 'registering' && event.body.length === expected.length && event.body.every((byte, i) => byte === expected[i])) {
          this._udpState = 'registered';
          this._datagramEvents.push({ type: 'UdpRegistered' });
        }
      } else if (event.type !== 'UnknownMessage' && this._udpState === 'registered') {
        const data = event.data.slice();
        const senderName = this._nameIn(event.channelId, event.senderId);
        this._datagramEvents.push({ ...event, data, senderName, text: event.text });
      }
    };
    return true;
  }

  _runUdp(now, events) {
    if (this._udpState !== 'registering' || now < this._udpDue) return;
    if (this._udpTriesLeft === 0) {
      this._closeUdp();
      this._udpWanted = false;
      events.push({ type: 'UdpUnavailable' });
      return;
    }
    this._udpTriesLeft -= 1;
    this._udpDue = now + udpRetryInterval;
    this._sendDatagram(this._udpRegistration);
  }

  _closeUdp() {
    if (this._udp) {
      this._udp.onmessage = null;
      try {
        this._udp.close();
      } catch {
        // closed already
      }
    }
    this._udp = null;
    this._udpState = 'off';
  }

  // --- Inside ---

  _sendable() {
    if (this._reconnecting) return Result.Reconnecting;
    if (this._state === ClientState.Idle) return Result.NotConnected;
    if (this._finishing) return Result.Finishing;
    return Result.Ok;
  }

  _inChannel(channelId) {
    const result = this._sendable();
    if (result !== Result.Ok) return result;
    return this.channel(channelId) ? Result.Ok : Result.NotInChannel;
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

  // Keeps a message sent in the acknowledged stream until the server has taken it; past the
  // bound the oldest go (a later take-back then says that sends may be lost).
  _retain(message) {
    this._sentTotal += message.length;
    this._retained.push({ bytes: message, end: this._sentTotal });
    this._retainedBytes += message.length;
    while (this._retainedBytes > this.settings.retainedBytes && this._retained.length > 1) {
      this._retainedBytes -= this._retained.shift().bytes.length;
    }
  }

  // The server has taken everything up to `taken`; acknowledgements only move forward.
  _acknowledge(taken) {
    if (taken <= this._taken) return;
    this._taken = taken;
    while (this._retained.length > 0 && this._retained[0].end <= taken) {
      this._retainedBytes -= this._retained.shift().bytes.length;
    }
  }

  _keepAliveMessage() {
    if (!this._acknowledged) return compose.keepAlive();
    this._acknowledgedUpTo = this._received;
    return compose.acknowledgement(this._received);
  }

  _runKeepAlive(now) {
    if (this._finishing) return;
    // Under revision 4 nothing but the opening goes out before the answer.
    const live = this._state === ClientState.Connected || (this._state === ClientState.Handshaking && this._revision === 3);
    if (!live) return;
    const early = this._acknowledged && this._state === ClientState.Connected && this._received - this._acknowledgedUpTo >= acknowledgeEvery;
    if (now < this._keepAliveDue && !early) return;
    this._push(this._keepAliveMessage());
    this._keepAliveDue = now + this.settings.keepAliveInterval;
  }

  _receive(bytes) {
    const joined = new Uint8Array(this._incoming.length + bytes.length);
    joined.set(this._incoming);
    joined.set(bytes, this._incoming.length);
    this._incoming = joined;
    if (bytes.length > 0) this._receivedAny = true;
  }

  _cutMessages(events) {
    let at = 0;
    const socket = this._socket;
    while (this._socket === socket && socket) {
      let message;
      try {
        message = cutMessage(this._incoming.subarray(at));
      } catch {
        this._connectionEnded(events, this._ending(DisconnectReason.ProtocolError), { final: true });
        return;
      }
      if (message === null) break;
      at += message.framedLength;
      this._handle(message, events);
    }
    if (this._socket !== socket) return;
    this._emitResumed(events);
    // Events keep views of the bytes they came from: the rest moves to a buffer of its own.
    this._incoming = this._incoming.slice(at);
  }

  _handle(message, events) {
    const event = decodeMessage(message.type, message.payload, { revision: this._revision, acknowledged: this._acknowledged });
    if (!this._admitted) {
      this._answer(event, events);
      return;
    }
    if (event.type === 'Closing') {
      this._serverReason = event.reason;
      this._serverText = event.text;
      return;
    }
    if (event.type === 'Missed') {
      this._received += event.bytes; // what the server dropped still counts in its stream
      if (this._resumed) {
        this._resumed.missedMessages += event.messages;
        this._resumed.missedBytes += event.bytes;
        this._resumed.complete = false;
      }
      return;
    }
    this._emitResumed(events);
    if (this._acknowledged) this._received += message.framedLength;
    if (event.type === 'Connected' || event.type === 'ConnectRefused' || event.type === 'SessionTakenBack') {
      events.push(unknown(message.type, message.payload)); // a second answer
      return;
    }
    if (event.type === 'Heartbeat' && event.taken !== null) this._acknowledge(event.taken);
    this._follow(event, events);
  }

  // The server's answer to the opening: admitted as new or taken back, or refused.
  _answer(event, events) {
    if (event.type === 'Closing') {
      this._serverReason = event.reason;
      this._serverText = event.text;
      return;
    }
    if (this._refused) return; // only the Closing and the close follow
    if (event.type === 'ConnectRefused') {
      if (this._revision === 4) {
        this._refused = event;
        if (this._key && event.reason === 'No such session') return; // a new session follows, see _connectionEnded
      }
      events.push(event);
      if (this._revision === 3) this._connectionEnded(events, this._ending(DisconnectReason.Refused), { final: true });
      return;
    }
    if (event.type !== 'Connected' && event.type !== 'SessionTakenBack') {
      this._connectionEnded(events, this._ending(DisconnectReason.ProtocolError), { final: true });
      return;
    }
    const wasReconnecting = this._reconnecting;
    this._admitted = true;
    this._holding = false;
    this._state = ClientState.Connected;
    this._reconnecting = false;
    if (event.type === 'SessionTakenBack' && this._key) {
      this._takenBack(event);
    } else {
      if (this._key || wasReconnecting) {
        // The session is gone: this is a new one. What was queued or kept for the old one is dropped.
        const udpWanted = this._udpWanted;
        this._newSession();
        this._udpWanted = udpWanted;
        events.push({ type: 'SessionLost', reason: this._lostBecause });
      }
      this._peerId = event.peerId;
      this._key = event.sessionKey;
      events.push({ type: 'Connected', peerId: event.peerId, banner: event.banner, sessionKey: event.sessionKey });
      if (this._udpWanted) this._startUdp();
    }
    this._lostBecause = ServerReason.None;
  }

  _takenBack(event) {
    const taken = event.taken;
    let sendsLost = false;
    if (taken === null) {
      // The 17-byte form keeps nothing: what was in flight may be lost.
      this._retained = [];
      this._retainedBytes = 0;
      sendsLost = true;
    } else {
      this._acknowledge(taken);
      const firstKept = this._retained.length > 0 ? this._retained[0].end - this._retained[0].bytes.length : this._sentTotal;
      if (taken < firstKept) {
        // Dropped past the bound before the server took them: the counts start again from the
        // server's, so that later acknowledgements match.
        sendsLost = true;
        const shift = firstKept - taken;
        for (const kept of this._retained) kept.end -= shift;
        this._sentTotal -= shift;
      }
      this._taken = taken;
      this._resend = this._retained.map((kept) => kept.bytes);
    }
    this._resumed = {
      type: 'Resumed',
      peerId: this._peerId,
      name: this._name,
      complete: taken !== null && !sendsLost, // nothing either way was lost
      sendsLost,
      missedMessages: 0,
      missedBytes: 0,
    };
    this._unrestated = { ids: this._rosters.map((roster) => roster.id), seen: false };
    if (this._udpWanted) this._startUdp();
  }

  _emitResumed(events) {
    if (!this._resumed) return;
    events.push(this._resumed);
    this._resumed = null;
  }

  // Follows the server's own bookkeeping, as the C++ client does: members in join order, the
  // master byte of join responses and MemberUpdates, and on a master's leave the earliest-joined
  // member takes over. Adds the room's own events (MasterChanged, ChannelClosed).
  _follow(event, events) {
    if (this._unrestated && event.type !== 'ChannelState' && (this._unrestated.seen || !this._acknowledged)) {
      this._endRestating(events);
    }
    switch (event.type) {
      case 'NameSet':
        this._name = event.name;
        for (const roster of this._rosters)
          for (const member of roster.members) if (member.peerId === this._peerId) member.name = event.name;
        break;
      case 'ChannelJoined': {
        this._dropRoster(event.channelId);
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
      case 'ChannelState':
        this._restate(event, events);
        break;
      case 'ChannelLeft': {
        const roster = this.channel(event.channelId);
        const asked = this._leaving.delete(event.channelId);
        this._dropRoster(event.channelId);
        if (!asked && roster) {
          // Not asked for: a closed-on-leave channel whose master left.
          events.push({ type: 'ChannelClosed', channelId: event.channelId, channelName: roster.name });
          return;
        }
        if (roster) event.channelName = roster.name;
        break;
      }
      case 'MemberUpdate': {
        const roster = this.channel(event.channelId);
        if (!roster) break;
        const known = roster.members.find((member) => member.peerId === event.peerId);
        event.joined = !known;
        event.previousName = known ? known.name : null;
        if (known) known.name = event.name;
        else roster.members.push({ peerId: event.peerId, name: event.name });
        if (event.master) roster.master = event.peerId;
        break;
      }
      case 'ChannelMessage':
      case 'PeerMessage':
        event.senderName = this._nameIn(event.channelId, event.senderId);
        break;
      case 'MemberLeft': {
        const roster = this.channel(event.channelId);
        if (!roster) break;
        event.name = roster.members.find((member) => member.peerId === event.peerId)?.name ?? null;
        roster.members = roster.members.filter((member) => member.peerId !== event.peerId);
        events.push(event);
        if (roster.master === event.peerId && roster.members.length > 0) {
          const successor = roster.members[0];
          roster.master = successor.peerId;
          events.push({ type: 'MasterChanged', channelId: roster.id, peerId: successor.peerId, name: successor.name });
        }
        return;
      }
    }
    events.push(event);
  }

  // The name as the room model knows it now: events are handled after the poll that may also
  // bring the member's leave.
  _nameIn(channelId, peerId) {
    return this.channel(channelId)?.members.find((member) => member.peerId === peerId)?.name ?? null;
  }

  _dropRoster(channelId) {
    this._rosters = this._rosters.filter((roster) => roster.id !== channelId);
    if (this._unrestated) this._unrestated.ids = this._unrestated.ids.filter((id) => id !== channelId);
  }

  // A ChannelState replaces what the client knew of that channel. The server restates channels in
  // join order: those skipped before it are gone.
  _restate(state, events) {
    const pending = this._unrestated;
    if (pending) {
      const at = pending.ids.indexOf(state.channelId);
      if (at >= 0) {
        for (const gone of pending.ids.slice(0, at)) this._closeChannel(gone, events);
        pending.ids = pending.ids.slice(at + 1);
      }
      pending.seen = true;
    }
    const roster = { id: state.channelId, name: state.channelName, members: [], master: null };
    for (const member of state.members) {
      roster.members.push({ peerId: member.peerId, name: member.name });
      if (member.master) roster.master = member.peerId;
    }
    const index = this._rosters.findIndex((known) => known.id === state.channelId);
    if (index >= 0) this._rosters[index] = roster;
    else this._rosters.push(roster);
    if (pending && pending.ids.length === 0) this._unrestated = null;
  }

  _endRestating(events) {
    for (const gone of this._unrestated.ids) this._closeChannel(gone, events);
    this._unrestated = null;
  }

  _closeChannel(channelId, events) {
    const roster = this.channel(channelId);
    if (!roster) return;
    this._rosters = this._rosters.filter((known) => known.id !== channelId);
    this._leaving.delete(channelId);
    events.push({ type: 'ChannelClosed', channelId, channelName: roster.name });
  }

  _checkTimeOuts(now, events) {
    const { connectTimeout, handshakeTimeout, serverSilenceTimeout } = this.settings;
    let reason = null;
    if (this._state === ClientState.Connecting && connectTimeout > 0 && now >= this._stageDeadline) {
      reason = DisconnectReason.ConnectTimedOut;
    } else if (this._state === ClientState.Handshaking && handshakeTimeout > 0 && now >= this._stageDeadline) {
      reason = DisconnectReason.HandshakeTimedOut;
    } else if (this._state === ClientState.Connected && serverSilenceTimeout > 0 && now >= this._lastReceived + serverSilenceTimeout) {
      reason = DisconnectReason.ServerSilent;
    }
    if (reason) this._connectionEnded(events, this._ending(reason));
  }

  // The socket closed: the reason from who closed and the code.
  _closeEvent() {
    const { code, reason, opened } = this._closed;
    let why;
    if (this._finishing && this._closeSent) why = DisconnectReason.Finished;
    else if (this._refused && !(this._key && this._refused.reason === 'No such session')) why = DisconnectReason.Refused;
    else if (!opened) why = DisconnectReason.ConnectFailed;
    else why = reasonOfClose(code);
    return this._ending(why, code, reason);
  }

  // One connection ended (closed, timed out, or cut here): fall back to revision 3, take the
  // session back, start a new one, or end with Disconnected.
  _connectionEnded(events, ending, { final = false } = {}) {
    const opened = this._closed ? this._closed.opened : this._state !== ClientState.Connecting;
    const closeCode = this._closed?.code;
    const admitted = this._admitted;
    const refused = this._refused;
    const serverReason = this._serverReason;
    const wasReconnecting = this._reconnecting;
    const receivedAny = this._receivedAny;
    const finished = ending.reason === DisconnectReason.Finished;
    this._detach(1000, reasonText(ending.reason));

    // A server that speaks only revision 3 closes a revision-4 opening unanswered.
    if (
      !final && !finished && this._revision === 4 && opened && !admitted && !refused && !receivedAny &&
      ending.reason !== DisconnectReason.HandshakeTimedOut && ending.reason !== DisconnectReason.ConnectTimedOut &&
      closeCode !== 1013
    ) {
      this._onlyRevision3.add(this._url);
      if (this._key) this._lostBecause = ServerReason.None;
      if (this._open()) {
        this._reconnecting = wasReconnecting;
        return;
      }
    }
    // A server of the first revision 4 calls the acknowledged Connect request a protocol error:
    // the 17-byte form then, for this address (no acknowledgements, no replay).
    if (!final && !admitted && this._acknowledged && serverReason === ServerReason.ProtocolError) {
      this._onlyShortConnect.add(this._url);
      if (this._open()) {
        this._reconnecting = wasReconnecting;
        return;
      }
    }
    // The key is no longer known: a new session, at once, within the same attempt.
    if (refused && this._key && refused.reason === 'No such session') {
      this._lostBecause = ServerReason.NoSuchSession;
      this._key = null;
      if (this._open()) {
        this._reconnecting = wasReconnecting;
        return;
      }
    }
    const canRetry = this.settings.reconnect && !final && !finished && !refused && !finalServerReasons.has(serverReason) &&
      ending.reason !== DisconnectReason.ProtocolError && ending.reason !== DisconnectReason.Disconnected;
    if (canRetry && (admitted || wasReconnecting)) {
      if (sessionEndingReasons.has(serverReason)) {
        this._lostBecause = serverReason;
        this._key = null;
      }
      if (!wasReconnecting) {
        this._reconnecting = true;
        this._attemptsMade = 0;
        this._retryAt = this._now();
      } else {
        this._reconnecting = this._attemptsMade < this.settings.reconnectAttempts;
        this._retryAt = this._now() + this.settings.reconnectDelay;
      }
      if (this._reconnecting) {
        this._cause = ending;
        if (!wasReconnecting) this._attempt(events);
        return;
      }
    }
    this._reconnecting = false;
    this._sessionEnded();
    events.push(ending);
  }

  // The session is over: its channels are gone with it.
  _sessionEnded() {
    this._closeUdp();
    this._rosters = [];
    this._leaving.clear();
    this._state = ClientState.Idle;
  }

  _attempt(events) {
    this._attemptsMade += 1;
    events.push({ type: 'Reconnecting', attempt: this._attemptsMade, cause: this._cause });
    this._reconnecting = true;
    if (!this._open()) {
      this._reconnecting = false;
      this._state = ClientState.Idle;
      events.push(this._ending(DisconnectReason.ConnectFailed));
    }
  }

  _ending(reason, closeCode = 0, closeReason = '') {
    const serverReason = this._serverReason;
    const serverText = this._serverText;
    return {
      type: 'Disconnected',
      reason,
      closeCode, // the socket's close code (the gateway's: tools/gateway/Ending.h), 0 when none
      closeReason, // and its text, such as "server unreachable: Connection refused"
      serverReason, // revision 4: what the server said in Closing (ServerReason), 0 when nothing
      serverText, // and its words, such as "Slow receiver"
      // The gateway's or the server's reason says more than the category: it is the text when there
      // is one, unless the game ended the connection itself (after a Goodbye the server closes first).
      get text() {
        if (reason === DisconnectReason.Finished || reason === DisconnectReason.Disconnected) return reasonText(reason);
        return closeReason || serverText || reasonText(reason);
      },
    };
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
    this._resetConnection();
    this._state = ClientState.Idle;
  }
}
