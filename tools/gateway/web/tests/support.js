// What the tests share: the ws package, the protocol document's hex examples, a real server and
// gateway started on free ports, and a fake WebSocket driven by the test's own clock.

import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const repositoryRoot = join(here, '..', '..', '..', '..');

// CTest installs the dev dependencies into the build folder (OSTAVIN_NODE_MODULES) so that the
// source tree stays clean; `npm test` in this folder finds them beside it.
function devRequire() {
  const modules = process.env.OSTAVIN_NODE_MODULES;
  const base = modules ? pathToFileURL(join(modules, '..', 'package.json')).href : import.meta.url;
  return createRequire(base);
}

export function requireDevDependency(name) {
  return devRequire()(name);
}

/** Where a dev dependency's file is ("typescript/package.json"). */
export function resolveDevDependency(name) {
  return devRequire().resolve(name);
}

export const WebSocket = requireDevDependency('ws');

// --- The document's examples, read as the C++ test reads them (client/tests/LoopbackDocBytesTest.cpp) ---

export function protocolDocument() {
  return readFileSync(process.env.OSTAVIN_PROTOCOL_DOC ?? join(repositoryRoot, 'docs', 'protocol.md'), 'utf8');
}

/** Every fenced block by its info string ("hex set-name"): its lines as byte arrays. */
export function hexBlocks(document = protocolDocument()) {
  const blocks = new Map();
  let open = null;
  for (const line of document.split('\n')) {
    if (line.startsWith('```')) {
      if (open) {
        if (blocks.has(open.info)) throw new Error(`two blocks named ${open.info}`);
        blocks.set(open.info, open.lines);
        open = null;
      } else {
        open = { info: line.slice(3), lines: [] };
      }
      continue;
    }
    if (!open || !open.info.startsWith('hex') || line.trim() === '') continue;
    const colon = line.indexOf(':');
    const words = (colon < 0 ? line : line.slice(colon + 1)).trim().split(/\s+/);
    // ".." stands for a byte of a revision-4 session key, random each time: read as 0.
    const bytes = words.map((word) => {
      if (word === '..') return 0;
      if (!/^[0-9A-Fa-f]{2}$/.test(word)) throw new Error(`not hex in ${open.info}: ${line}`);
      return parseInt(word, 16);
    });
    // An indented line continues the one before.
    if (line.startsWith(' ') && open.lines.length > 0) {
      open.lines[open.lines.length - 1] = Uint8Array.of(...open.lines[open.lines.length - 1], ...bytes);
    } else {
      open.lines.push(Uint8Array.from(bytes));
    }
  }
  return new Map([...blocks].filter(([info]) => info.startsWith('hex ')).map(([info, lines]) => [info.slice(4), lines]));
}

// --- Programs on free ports ---

function startProgram(command, args, firstLinePattern) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    const lines = [];
    let buffer = '';
    let resolved = false;
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${command} did not start: ${lines.join(' | ')}`));
    }, 5000);
    child.stdout.on('data', (chunk) => {
      buffer += chunk.toString();
      let newline;
      while ((newline = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, newline).replace(/\x1b\[[0-9;]*m/g, '');
        buffer = buffer.slice(newline + 1);
        lines.push(line);
        const match = !resolved && line.match(firstLinePattern);
        if (match) {
          resolved = true;
          clearTimeout(timer);
          resolve({ child, port: Number(match[1]), lines, stop: () => stopProgram(child) });
        }
      }
    });
    child.on('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
  });
}

function stopProgram(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', resolve);
    child.kill('SIGTERM');
    setTimeout(() => child.kill('SIGKILL'), 3000).unref();
  });
}

function program(variable) {
  const path = process.env[variable];
  if (!path) throw new Error(`${variable} is not set: run these tests through ctest`);
  return path;
}

export function startServer() {
  return startProgram(program('OSTAVIN_TEST_SERVER'), [], /started on port (\d+)/);
}

export function startGateway(serverPort, extra = []) {
  return startProgram(
    program('OSTAVIN_GATEWAY'),
    ['--listen', '127.0.0.1:0', '--server', `127.0.0.1:${serverPort}`, ...extra],
    /^\[\d\d:\d\d:\d\d\] Ostavin gateway on 127\.0\.0\.1:(\d+) /,
  );
}

/** A port nothing listens on: taken from the system, then let go. */
export async function closedPort() {
  const net = await import('node:net');
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Events a client's poll() gave after the one a test waited for, for its next wait.
const backlogs = new WeakMap();

/**
 * Polls a client every few milliseconds until an event satisfies `wanted`, collecting what comes
 * before it (in `seen`); rejects after `timeoutMs`. Events after it wait for the next call.
 */
export async function pollUntil(client, wanted, { timeoutMs = 3000, seen = [] } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const events = [...(backlogs.get(client) ?? []), ...client.poll()];
    const found = events.findIndex(wanted);
    if (found >= 0) {
      seen.push(...events.slice(0, found));
      backlogs.set(client, events.slice(found + 1));
      return events[found];
    }
    seen.push(...events);
    backlogs.set(client, []);
    if (Date.now() > deadline) {
      throw new Error(`not seen in time; seen: ${seen.map((event) => event.type).join(', ') || 'nothing'}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

export const isType = (type) => (event) => event.type === type;

// --- A WebSocket that the test plays the other side of ---

export class FakeWebSocket {
  static last = null;
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.bufferedAmount = 0;
    this.binaryType = 'blob';
    this.sent = [];
    this.closedWith = null;
    this.onopen = this.onmessage = this.onclose = this.onerror = null;
    FakeWebSocket.last = this;
  }
  send(data) {
    if (this.readyState !== 1) throw new Error('send on a WebSocket that is not open');
    this.sent.push(Uint8Array.from(data));
  }
  close(code, reason) {
    this.closedWith = { code, reason };
    this.readyState = 2;
  }
  // The other side:
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  receive(bytes) {
    const copy = Uint8Array.from(bytes);
    this.onmessage?.({ data: copy.buffer });
  }
  closeFromServer(code, reason = '') {
    this.readyState = 3;
    this.onclose?.({ code, reason });
  }
  /** Everything sent so far, as one byte stream. */
  stream() {
    return Uint8Array.from(this.sent.flatMap((message) => [...message]));
  }
}

/** A clock that stands still until the test moves it. */
export function manualClock() {
  let now = 0;
  return { now: () => now, advance: (ms) => (now += ms) };
}

export function hex(bytes) {
  return [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join(' ');
}
