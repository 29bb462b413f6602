// Types of ostavin.js: the Ostavin client for browsers and Node, over a WebSocket to ostavin-gateway
// or (node.js) plain TCP and UDP to the server.

export declare const handshake: Uint8Array;
export declare function handshakeOf(revision: 3 | 4): Uint8Array;
export declare const MessageType: Readonly<{
  request: 0x00; response: 0x00; channelMessage: 0x20; peerMessage: 0x30; keepAlive: 0x90; notification: 0x90; heartbeat: 0xb0;
  closing: 0xc0; missed: 0xd0; udpRegistration: 0x70; udpReply: 0xa0;
}>;
export declare const RequestCode: Readonly<{ Connect: 0; SetName: 1; JoinChannel: 2; LeaveChannel: 3; ChannelList: 4; Goodbye: 5 }>;
export type RequestCodeValue = 0 | 1 | 2 | 3 | 4 | 5;
/** What a revision-4 server says in its last message before it closes (a later server may send other numbers). */
export declare const ServerReason: Readonly<{
  None: 0; TimedOut: 1; ServerFull: 2; SlowReceiver: 3; MessageTooLarge: 4; ProtocolError: 5; TakenOver: 6;
  ShuttingDown: 7; NoSuchSession: 8; Goodbye: 9;
}>;
export declare const largestOutgoingFramed: 65536;
export declare const largestIncomingFramed: 131072;
export declare const largestDatagram: 65507;
export declare const sessionKeySize: 16;
export declare const connectRequestSize: 17;
export declare const acknowledgedConnectRequestSize: 25;
export declare const retainedBytesLimit: 262144;

/** Data for a message: text is sent as UTF-8. */
export type Data = string | Uint8Array | ArrayBuffer | ArrayBufferView;
export declare function bytesOf(data: Data): Uint8Array;
export declare function headerLength(payloadSize: number): 2 | 4 | 6;
export declare function frameMessage(type: number, ...parts: Uint8Array[]): Uint8Array;
export interface CutMessage { type: number; payload: Uint8Array; framedLength: number }
export declare function cutMessage(bytes: Uint8Array, largest?: number): CutMessage | null;

export interface ChannelFlags {
  hidden?: boolean; // left out of the channel list
  closedOnLeave?: boolean; // destroyed when its master leaves
}

export declare const compose: Readonly<{
  setName(name: Data): Uint8Array;
  joinChannel(channelName: Data, flags?: ChannelFlags): Uint8Array;
  leaveChannel(channelId: number): Uint8Array;
  channelList(): Uint8Array;
  channelMessage(channelId: number, tag: number, data: Data, lowBits?: number): Uint8Array;
  peerMessage(channelId: number, target: number, tag: number, data: Data, lowBits?: number): Uint8Array;
  keepAlive(): Uint8Array;
  acknowledgement(received: number): Uint8Array;
  connect(key?: Uint8Array, received?: number | null): Uint8Array;
  goodbye(): Uint8Array;
  udpRegistration(peerId: number, key: Uint8Array | null, token: Uint8Array): Uint8Array;
  channelDatagram(peerId: number, channelId: number, tag: number, data: Data, lowBits?: number): Uint8Array;
  peerDatagram(peerId: number, channelId: number, target: number, tag: number, data: Data, lowBits?: number): Uint8Array;
}>;

// --- Events, as poll() returns them ---

/** Admitted as a new session (revision 4: with its key; null under revision 3). */
export interface Connected { type: 'Connected'; peerId: number; banner: string; sessionKey: Uint8Array | null }
export interface ConnectRefused { type: 'ConnectRefused'; reason: string }
export interface NameSet { type: 'NameSet'; name: string }
export interface Member { peerId: number; master: boolean; name: string }
export interface ChannelJoined {
  type: 'ChannelJoined';
  channelId: number;
  channelName: string;
  created: boolean; // the client created it and is its master and only member
  members: Member[]; // members before the client, in join order
}
/** The answer to this client's leaveChannel(). */
export interface ChannelLeft { type: 'ChannelLeft'; channelId: number; channelName?: string }
/** A channel destroyed under the client: closed-on-leave and its master left (or gone while away). */
export interface ChannelClosed { type: 'ChannelClosed'; channelId: number; channelName: string }
/** After a take-back: the channel as it is now, every member in join order, this client included. */
export interface ChannelState { type: 'ChannelState'; channelId: number; channelName: string; members: Member[] }
export interface ChannelSummary { memberCount: number; name: string }
export interface ChannelList { type: 'ChannelList'; channels: ChannelSummary[] }
export interface RequestRefused { type: 'RequestRefused'; request: RequestCodeValue; subject: string; error: string }
export interface MemberUpdate {
  type: 'MemberUpdate';
  channelId: number;
  peerId: number;
  master: boolean;
  name: string;
  joined: boolean; // new in the channel; false: a member the client knew took a new name
  previousName?: string | null; // for a rename, the name it had
}
/** name: what the member was called, when the client knew it. */
export interface MemberLeft { type: 'MemberLeft'; channelId: number; peerId: number; name?: string | null }
/** The master left and, by the server's rule, the earliest-joined member took over. */
export interface MasterChanged { type: 'MasterChanged'; channelId: number; peerId: number; name: string }
export interface RelayedMessage {
  transport: 'tcp' | 'udp';
  lowBits: number; // low four bits of the type byte, as the sender chose them
  tag: number;
  channelId: number;
  senderId: number;
  senderName?: string | null; // the sender's name in the room model when the message arrived
  data: Uint8Array; // a view valid until the next poll(): copy it to keep it
  readonly text: string; // the data as UTF-8
}
export interface ChannelMessage extends RelayedMessage { type: 'ChannelMessage' }
export interface PeerMessage extends RelayedMessage { type: 'PeerMessage' }
/** taken: revision 4, acknowledged stream: what the server has taken of this client's bytes. */
export interface Heartbeat { type: 'Heartbeat'; taken: number | null }
export interface UdpRegistered { type: 'UdpRegistered' }
export interface UdpUnavailable { type: 'UdpUnavailable' }
export interface UnknownMessage { type: 'UnknownMessage'; messageType: number; payload: Uint8Array }

export type DisconnectReasonValue =
  | 'ConnectFailed' | 'ConnectTimedOut' | 'HandshakeTimedOut' | 'Refused' | 'ServerSilent' | 'ServerUnreachable'
  | 'ClosedByServer' | 'ProtocolError' | 'SocketError' | 'Disconnected' | 'Finished';
export declare const DisconnectReason: Readonly<{ [K in DisconnectReasonValue]: K }>;
export declare function reasonText(reason: DisconnectReasonValue): string;

/** The last event of every connection that connect() started (with `reconnect`, of the session). */
export interface Disconnected {
  type: 'Disconnected';
  reason: DisconnectReasonValue;
  closeCode: number; // the socket's close code, 0 when none
  closeReason: string; // its text, such as "server unreachable: Connection refused"
  serverReason: number; // revision 4: the server's reason (ServerReason), 0 when none
  serverText: string; // and its words, such as "Slow receiver"
  readonly text: string; // reason and close text for a person
}

/** `reconnect`: the link was lost and the client connects again; Resumed, SessionLost or Disconnected follow. */
export interface Reconnecting { type: 'Reconnecting'; attempt: number; cause: Disconnected }
/**
 * `reconnect`: the server took the session back: the same peer ID, name and channels. complete:
 * nothing sent either way was lost; otherwise missed* says what the server could not keep for
 * this client, and sendsLost that some of this client's sends may not have arrived.
 */
export interface Resumed {
  type: 'Resumed';
  peerId: number;
  name: string;
  complete: boolean;
  sendsLost: boolean;
  missedMessages: number;
  missedBytes: number;
}
/** `reconnect`: the session could not be taken back; Connected follows as a new session (no name, no channels). */
export interface SessionLost { type: 'SessionLost'; reason: number }

export type Event =
  | Connected | ConnectRefused | NameSet | ChannelJoined | ChannelLeft | ChannelClosed | ChannelState | ChannelList
  | RequestRefused | MemberUpdate | MemberLeft | MasterChanged | ChannelMessage | PeerMessage | Heartbeat
  | UdpRegistered | UdpUnavailable | UnknownMessage | Reconnecting | Resumed | SessionLost | Disconnected;

/** The server's own messages that poll() does not hand on: they change the client's state. */
export interface SessionTakenBack { type: 'SessionTakenBack'; peerId: number; sessionKey: Uint8Array; taken: number | null; banner: string }
export interface Closing { type: 'Closing'; reason: number; text: string }
export interface Missed { type: 'Missed'; messages: number; bytes: number }
export type Decoded =
  | Connected | ConnectRefused | SessionTakenBack | NameSet | ChannelJoined | ChannelLeft | ChannelState | ChannelList
  | RequestRefused | MemberUpdate | MemberLeft | ChannelMessage | PeerMessage | Heartbeat | Closing | Missed | UnknownMessage;
export interface DecodeContext { revision?: 3 | 4; acknowledged?: boolean }
export declare function decodeMessage(messageType: number, payload: Uint8Array, context?: DecodeContext): Decoded;
export interface UdpReply { type: 'UdpReply'; body: Uint8Array }
export declare function decodeDatagram(bytes: Uint8Array): ChannelMessage | PeerMessage | UdpReply | UnknownMessage;

// --- The client ---

export type ClientStateValue = 'Idle' | 'Connecting' | 'Handshaking' | 'Connected' | 'Reconnecting' | 'Finishing';
export declare const ClientState: Readonly<{ [K in ClientStateValue]: K }>;
export type ResultValue =
  | 'Ok' | 'NotConnected' | 'AlreadyConnected' | 'Finishing' | 'TooLarge' | 'QueueFull' | 'NotInChannel'
  | 'UdpNotRegistered' | 'Reconnecting' | 'SystemError';
export declare const Result: Readonly<{ [K in ResultValue]: K }>;

/**
 * The minimal socket the client needs: the browser's WebSocket, the ws package's in Node, or
 * node.js's TcpSocket. The handlers' events are typed loosely (any) on purpose: each of those
 * classes declares its own event types, and the client reads only `data`, `code` and `reason`.
 */
export interface WebSocketLike {
  binaryType: string;
  readonly readyState: number;
  readonly bufferedAmount: number;
  send(data: Uint8Array): void;
  close(code?: number, reason?: string): void;
  onopen: ((event: any) => void) | null;
  onmessage: ((event: any) => void) | null;
  onclose: ((event: any) => void) | null;
  onerror: ((event: any) => void) | null;
  // TCP only (node.js's TcpSocket), for UDP beside it.
  readonly remoteAddress?: string | undefined;
  readonly remotePort?: number | undefined;
  readonly localAddress?: string | undefined;
}
export type SocketClass = new (url: string) => WebSocketLike;

/** A datagram socket for UDP: node.js's UdpSocket. */
export interface DatagramLike {
  onmessage: ((bytes: Uint8Array) => void) | null;
  send(bytes: Uint8Array): void;
  close(): void;
}
export type DatagramClass = new (address: { host: string; port: number; localAddress: string | undefined }) => DatagramLike;

export interface ClientSettings {
  keepAliveInterval?: number; // ms, 2000: the server drops a peer after 6 s without a keep-alive
  connectTimeout?: number; // ms, 5000
  handshakeTimeout?: number; // ms, 5000
  serverSilenceTimeout?: number; // ms, 10000; zero turns this and the two above off
  maxQueuedBytes?: number; // 1 MiB, here and in the socket together
  revision?: 3 | 4; // 4 (the default): sessions, falling back to 3; 3: never tries 4
  reconnect?: boolean; // false: take a lost session back by connecting again
  reconnectAttempts?: number; // 10
  reconnectDelay?: number; // ms between attempts after the first, 1000
  WebSocket?: SocketClass; // the browser's WebSocket by default; ws's in Node
  Socket?: SocketClass; // the same by its general name (node.js's TcpSocket); wins over WebSocket
  Datagram?: DatagramClass; // for UDP; node.js's UdpSocket
  now?: () => number; // monotonic milliseconds; performance.now() by default
}

export interface RosterMember { peerId: number; name: string }
export interface ChannelRoster {
  id: number;
  name: string;
  members: RosterMember[]; // in join order, this client included
  master: number | null;
}

export declare class Client {
  constructor(settings?: ClientSettings);
  readonly settings: Required<Omit<ClientSettings, 'WebSocket' | 'Socket' | 'Datagram' | 'now'>> & ClientSettings;
  readonly state: ClientStateValue;
  readonly peerId: number;
  readonly name: string;
  readonly revision: 3 | 4;
  readonly sessionKey: Uint8Array | null;
  readonly channels: readonly ChannelRoster[];
  readonly queuedBytes: number;
  readonly retainedBytes: number;
  readonly udpRegistered: boolean;
  channel(channelId: number): ChannelRoster | null;
  channelNamed(channelName: string): ChannelRoster | null;

  connect(url: string): ResultValue;
  disconnect(): void;
  finish(): ResultValue;
  poll(): Event[];
  flush(): void;
  keepAlive(): void;

  setName(name: Data): ResultValue;
  joinChannel(channelName: Data, flags?: ChannelFlags): ResultValue;
  leaveChannel(channelId: number): ResultValue;
  requestChannelList(): ResultValue;
  sendChannelMessage(channelId: number, tag: number, data: Data, lowBits?: number): ResultValue;
  sendPeerMessage(channelId: number, target: number, tag: number, data: Data, lowBits?: number): ResultValue;
  sendKeepAlive(): ResultValue;
  sendMessage(type: number, payload: Data): ResultValue;
  sendRaw(bytes: Data): ResultValue;

  registerUdp(): ResultValue;
  sendChannelDatagram(channelId: number, tag: number, data: Data, lowBits?: number): ResultValue;
  sendPeerDatagram(channelId: number, target: number, tag: number, data: Data, lowBits?: number): ResultValue;
}
