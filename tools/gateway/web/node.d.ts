// Types of node.js: the client in Node over plain TCP and UDP to the server (no gateway).

export * from './ostavin.js';
import { Client as SocketClient, type ClientSettings, type DatagramLike, type WebSocketLike } from './ostavin.js';

/** A TCP connection ("tcp://host:port") with the socket interface the client takes. */
export declare class TcpSocket implements WebSocketLike {
  constructor(url: string);
  binaryType: string;
  readonly readyState: number;
  readonly bufferedAmount: number;
  readonly remoteAddress: string | undefined;
  readonly remotePort: number | undefined;
  readonly localAddress: string | undefined;
  send(data: Uint8Array): void;
  close(code?: number, reason?: string): void;
  onopen: ((event: any) => void) | null;
  onmessage: ((event: any) => void) | null;
  onclose: ((event: any) => void) | null;
  onerror: ((event: any) => void) | null;
}

/** UDP from the TCP connection's address to the server's port. */
export declare class UdpSocket implements DatagramLike {
  constructor(address: { host: string; port: number; localAddress: string | undefined });
  onmessage: ((bytes: Uint8Array) => void) | null;
  send(bytes: Uint8Array): void;
  close(): void;
}

/** The client over TcpSocket and UdpSocket, unless the settings name another socket class. */
export declare class Client extends SocketClient {
  constructor(settings?: ClientSettings);
}
