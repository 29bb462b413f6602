// Types of ostavin.js: the Ostavin client for browsers and Node, over a WebSocket to ostavin-gateway.

export declare const handshake: Uint8Array;
export declare const MessageType: Readonly<{
  request: 0x00; response: 0x00; channelMessage: 0x20; peerMessage: 0x30; keepAlive: 0x90; notification: 0x90; heartbeat: 0xb0;
}>;
export declare const RequestCode: Readonly<{ Connect: 0; SetName: 1; JoinChannel: 2; LeaveChannel: 3; ChannelList: 4 }>;
export type RequestCodeValue = 0 | 1 | 2 | 3 | 4;
export declare const largestOutgoingFramed: 65536;
export declare const largestIncomingFramed: 131072;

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
}>;

// --- Events, as poll() returns them ---

export interface Connected { type: 'Connected'; peerId: number; banner: string }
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
export interface ChannelLeft { type: 'ChannelLeft'; channelId: number }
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
}
export interface MemberLeft { type: 'MemberLeft'; channelId: number; peerId: number }
export interface RelayedMessage {
  lowBits: number; // low four bits of the type byte, as the sender chose them
  tag: number;
  channelId: number;
  senderId: number;
  data: Uint8Array; // a view valid until the next poll(): copy it to keep it
  readonly text: string; // the data as UTF-8
}
export interface ChannelMessage extends RelayedMessage { type: 'ChannelMessage' }
export interface PeerMessage extends RelayedMessage { type: 'PeerMessage' }
export interface Heartbeat { type: 'Heartbeat' }
export interface UnknownMessage { type: 'UnknownMessage'; messageType: number; payload: Uint8Array }

export type DisconnectReasonValue =
  | 'ConnectFailed' | 'ConnectTimedOut' | 'HandshakeTimedOut' | 'Refused' | 'ServerSilent' | 'ServerUnreachable'
  | 'ClosedByServer' | 'ProtocolError' | 'SocketError' | 'Disconnected' | 'Finished';
export declare const DisconnectReason: Readonly<{ [K in DisconnectReasonValue]: K }>;
export declare function reasonText(reason: DisconnectReasonValue): string;

/** The last event of every connection that connect() started. */
export interface Disconnected {
  type: 'Disconnected';
  reason: DisconnectReasonValue;
  closeCode: number; // the WebSocket's close code, 0 when none
  closeReason: string; // its text, such as "server unreachable: Connection refused"
  readonly text: string; // reason and close text for a person
}

export type Event =
  | Connected | ConnectRefused | NameSet | ChannelJoined | ChannelLeft | ChannelList | RequestRefused
  | MemberUpdate | MemberLeft | ChannelMessage | PeerMessage | Heartbeat | UnknownMessage | Disconnected;

export declare function decodeMessage(messageType: number, payload: Uint8Array): Exclude<Event, Disconnected>;

// --- The client ---

export type ClientStateValue = 'Idle' | 'Connecting' | 'Handshaking' | 'Connected' | 'Finishing';
export declare const ClientState: Readonly<{ [K in ClientStateValue]: K }>;
export type ResultValue = 'Ok' | 'NotConnected' | 'AlreadyConnected' | 'Finishing' | 'TooLarge' | 'QueueFull' | 'SystemError';
export declare const Result: Readonly<{ [K in ResultValue]: K }>;

/** The minimal WebSocket the client needs: the browser's, or the ws package's in Node. */
export interface WebSocketLike {
  binaryType: string;
  readonly readyState: number;
  readonly bufferedAmount: number;
  send(data: Uint8Array): void;
  close(code?: number, reason?: string): void;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: ((event: { code: number; reason: string }) => void) | null;
  onerror: ((event: unknown) => void) | null;
}

export interface ClientSettings {
  keepAliveInterval?: number; // ms, 2000: the server drops a peer after 6 s without a keep-alive
  connectTimeout?: number; // ms, 5000
  handshakeTimeout?: number; // ms, 5000
  serverSilenceTimeout?: number; // ms, 10000; zero turns this and the two above off
  maxQueuedBytes?: number; // 1 MiB, here and in the WebSocket together
  WebSocket?: new (url: string) => WebSocketLike;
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
  readonly settings: Required<Omit<ClientSettings, 'WebSocket' | 'now'>> & ClientSettings;
  readonly state: ClientStateValue;
  readonly peerId: number;
  readonly name: string;
  readonly channels: readonly ChannelRoster[];
  readonly queuedBytes: number;
  channel(channelId: number): ChannelRoster | null;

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
}
