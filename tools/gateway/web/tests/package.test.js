// The npm package: `npm pack`, installed into an empty folder from the tarball alone (no
// registry: it has no runtime dependency), and its example run under Node against the real
// server, over plain TCP and through a gateway; another client in the channel hears it.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { Client } from '../node.js';
import { isType, pollUntil, startGateway, startServer } from './support.js';

const run = promisify(execFile);
const webFolder = join(dirname(fileURLToPath(import.meta.url)), '..');
const npm = process.env.OSTAVIN_NPM ?? 'npm';

let folder;
let server;
let gateway;
before(async () => {
  folder = mkdtempSync(join(tmpdir(), 'ostavin-package-'));
  server = await startServer();
  gateway = await startGateway(server.port);
});
after(async () => {
  await gateway?.stop();
  await server?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

test('npm pack, an offline install of the tarball, and its example over TCP and over the gateway', async () => {
  const quiet = ['--no-audit', '--no-fund', '--loglevel=error'];
  await run(npm, ['pack', '--pack-destination', folder, ...quiet], { cwd: webFolder });
  const tarball = readdirSync(folder).find((name) => name.endsWith('.tgz'));
  assert.equal(tarball, 'ostavin-0.1.0.tgz');
  const game = join(folder, 'game');
  await run('mkdir', [game]);
  await run(npm, ['install', '--offline', join(folder, tarball), ...quiet], { cwd: game });
  const installed = readdirSync(join(game, 'node_modules', 'ostavin')).sort();
  assert.deepEqual(installed, ['LICENSE', 'README.md', 'examples', 'node.d.ts', 'node.js', 'ostavin.d.ts', 'ostavin.js', 'package.json']);

  const listener = new Client();
  listener.connect(`tcp://127.0.0.1:${server.port}`);
  listener.setName('listener');
  listener.joinChannel('lobby');
  await pollUntil(listener, isType('ChannelJoined'));

  const example = join(game, 'node_modules', 'ostavin', 'examples', 'first-game.mjs');
  const ways = [
    { name: 'tcp-player', args: [example, `tcp://127.0.0.1:${server.port}`, 'tcp-player'] },
    { name: 'ws-player', args: ['--experimental-websocket', example, `ws://127.0.0.1:${gateway.port}/`, 'ws-player'] },
  ];
  for (const { name, args } of ways) {
    const heard = pollUntil(listener, (event) => event.type === 'ChannelMessage' && event.text === `hello from ${name}`, { timeoutMs: 10000 });
    const { stdout } = await run(process.execPath, args, { cwd: game, timeout: 15000 });
    assert.match(stdout, new RegExp(`^joined lobby as ${name} \\(peer \\d+\\); there: listener\\n`), stdout);
    assert.match(stdout, /disconnected: finished\n$/, stdout);
    await heard;
    await pollUntil(listener, (event) => event.type === 'MemberLeft' && event.name === name);
  }
  listener.disconnect();
});
