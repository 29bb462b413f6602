// The behaviour-table driver (driver/driver.js) against the real server: exact answer lines for
// a short script; the whole table is played by client/behaviour/play.py (Behaviour.js).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { startServer } from './support.js';

const driverPath = join(dirname(fileURLToPath(import.meta.url)), '..', 'driver', 'driver.js');

let server;
before(async () => {
  server = await startServer();
});
after(async () => {
  await server?.stop();
});

test('a script: answers and events, one line each, as the driver protocol spells them', async () => {
  const driver = spawn(process.execPath, [driverPath], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: driver.stdout })[Symbol.asyncIterator]();
  const ask = async (command) => {
    driver.stdin.write(`${command}\n`);
    const { value } = await lines.next();
    return value;
  };
  const port = server.port;
  const script = [
    ['name ann ann', 'error not-connected'],
    [`connect ann 127.0.0.1 ${port}`, 'ok'],
    [`connect ann 127.0.0.1 ${port}`, 'error already-connected'],
    ['next ann 3000', 'event connected'],
    ['name ann ', 'ok'], // an empty token: the blank name
    ['next ann 3000', "event name-refused  Can't set a blank name"],
    ['name ann ann', 'ok'],
    ['next ann 3000', 'event name-set ann'],
    ['join ann lobby closed-on-leave', 'ok'],
    ['next ann 3000', 'event joined lobby'],
    [`connect bob 127.0.0.1 ${port}`, 'ok'],
    ['next bob 3000', 'event connected'],
    ['name bob bob', 'ok'],
    ['join bob lobby', 'ok'],
    ['next bob 3000', 'event name-set bob'],
    ['next bob 3000', 'event joined lobby'],
    ['next ann 3000', 'event member-joined lobby bob'],
    ['members bob lobby', 'members ann* bob'],
    ['members bob nowhere', 'members'],
    ['channel ann lobby tcp 7 two  spaces, kept', 'ok'],
    ['next bob 3000', 'event channel-message lobby ann 7 tcp two  spaces, kept'],
    ['peer bob lobby nobody tcp 1 hi', 'error no-such-member'],
    ['peer bob lobby ann tcp 1 just for you', 'ok'],
    ['next ann 3000', 'event peer-message lobby bob 1 tcp just for you'],
    ['channel bob nowhere tcp 0 hi', 'error not-in-channel'],
    ['channel bob lobby udp 0 hi', 'error udp-not-registered'],
    ['list bob', 'ok'],
    ['next bob 3000', 'event channel-list lobby:2'],
    ['disconnect ann', 'ok'],
    ['next ann 3000', 'event disconnected disconnected'],
    ['next bob 3000', 'event channel-closed lobby'],
    ['next bob 100', 'none'],
    ['quit', 'ok'],
  ];
  const answers = [];
  for (const [command] of script) answers.push(await ask(command));
  assert.deepEqual(answers, script.map(([, expected]) => expected));
  const code = await new Promise((resolve) => driver.once('exit', resolve));
  assert.equal(code, 0);
});
