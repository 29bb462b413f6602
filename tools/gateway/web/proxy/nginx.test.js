// The nginx snippet of docs/gateway.md, as it is written there, in front of a real gateway and
// server: Debian's nginx on loopback with a self-signed certificate made here, and the JavaScript
// client over wss:// through it, checking the certificate.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Client, DisconnectReason, Result } from '../ostavin.js';
import { WebSocket, closedPort, isType, pollUntil, repositoryRoot, startGateway, startServer } from '../tests/support.js';

const nginxBinary = process.env.OSTAVIN_NGINX ?? '/usr/sbin/nginx';

// The one ```nginx block of the document.
function documentedSnippet() {
  const document = readFileSync(join(repositoryRoot, 'docs', 'gateway.md'), 'utf8');
  const match = document.match(/```nginx\n([\s\S]*?)```/);
  assert.ok(match, 'docs/gateway.md has an nginx block');
  return match[1];
}

let folder;
let server;
let gateway;
let nginx;
let tlsPort;
let certificate;

before(async () => {
  folder = mkdtempSync(join(tmpdir(), 'ostavin-nginx-'));
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost', '-keyout', join(folder, 'key.pem'), '-out', join(folder, 'cert.pem'),
  ], { stdio: 'ignore' });
  certificate = readFileSync(join(folder, 'cert.pem'));
  server = await startServer();
  gateway = await startGateway(server.port);
  tlsPort = await closedPort();

  // The document's snippet with this test's ports and files in place of the example's.
  const snippet = documentedSnippet()
    .replace('listen 443 ssl;', `listen 127.0.0.1:${tlsPort} ssl;`)
    .replace('/etc/ssl/certs/game.example.pem', join(folder, 'cert.pem'))
    .replace('/etc/ssl/private/game.example.key', join(folder, 'key.pem'))
    .replace('127.0.0.1:6180', `127.0.0.1:${gateway.port}`);
  assert.ok(!snippet.includes('6180') && snippet.includes(String(tlsPort)), 'every place of the snippet was found');
  const temp = (name) => `${name}_temp_path ${join(folder, name)};`;
  writeFileSync(join(folder, 'nginx.conf'), `
    daemon off;
    master_process off;
    pid ${join(folder, 'nginx.pid')};
    error_log ${join(folder, 'error.log')} warn;
    events {}
    http {
      access_log ${join(folder, 'access.log')};
      ${['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map(temp).join('\n      ')}
      ${snippet}
    }
  `);
  nginx = spawn(nginxBinary, ['-p', folder, '-c', join(folder, 'nginx.conf')], { stdio: 'ignore' });
  // Ready when the port takes TLS connections; a bounded number of tries.
  for (let attempt = 0; attempt < 100; ++attempt) {
    const ready = await new Promise((resolve) => {
      const socket = new WebSocket(`wss://localhost:${tlsPort}/nothing`, { ca: certificate });
      socket.on('error', () => resolve(false));
      socket.on('unexpected-response', () => resolve(true));
      socket.on('open', () => resolve(true));
    });
    if (ready) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`nginx did not start: ${readFileSync(join(folder, 'error.log'), 'utf8')}`);
});

after(async () => {
  if (nginx && nginx.exitCode === null) {
    const exited = new Promise((resolve) => nginx.once('exit', resolve));
    nginx.kill('SIGQUIT');
    await exited;
  }
  await gateway?.stop();
  await server?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

// The ws package with the test's certificate authority, in the shape the client expects.
function trustingWebSocket(origin) {
  return class extends WebSocket {
    constructor(url) {
      super(url, { ca: certificate, origin });
    }
  };
}

test('a session over wss:// through nginx: the page of the same host is let in', async () => {
  const client = new Client({ WebSocket: trustingWebSocket(`https://localhost:${tlsPort}`) });
  assert.equal(client.connect(`wss://localhost:${tlsPort}/ostavin`), Result.Ok);
  client.setName('ann');
  client.joinChannel('tls');
  client.flush();
  const joined = await pollUntil(client, isType('ChannelJoined'));
  assert.equal(joined.channelName, 'tls');
  client.sendChannelMessage(joined.channelId, 0, 'over TLS');
  assert.equal(client.finish(), Result.Ok);
  assert.equal((await pollUntil(client, isType('Disconnected'))).reason, DisconnectReason.Finished);
  assert.ok(
    gateway.lines.some((line) => line.endsWith(`, origin https://localhost:${tlsPort}`)),
    gateway.lines.join('\n'),
  );
});

test('a page of another site is refused through the proxy too', async () => {
  const client = new Client({ WebSocket: trustingWebSocket('https://evil.example') });
  client.connect(`wss://localhost:${tlsPort}/ostavin`);
  assert.equal((await pollUntil(client, isType('Disconnected'))).reason, DisconnectReason.ConnectFailed);
  assert.ok(gateway.lines.some((line) => /: 403 origin https:\/\/evil\.example is not allowed$/.test(line)));
});
