// The demo page in a real browser: Debian's headless Chromium, driven through its DevTools
// protocol, loads the page twice from the gateway (--static); both pages join one channel, and
// each sees the other's dot move and chat line, and what a client in Node sends (text and bytes).
// Then a page whose WebSocket is cut takes its session back, against a server with the
// acknowledged stream (tests/fakeServer.js), and the other client sees nothing of it. A
// screenshot of one page is written to OSTAVIN_SCREENSHOT when that is set.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { Client } from '../node.js';
import { CuttingProxy } from '../tests/fakeServer.js';
import { WebSocket, isType, pollUntil, startGateway, startServer } from '../tests/support.js';

const webFolder = join(dirname(fileURLToPath(import.meta.url)), '..');
const chromium = process.env.OSTAVIN_CHROMIUM ?? '/usr/bin/chromium';

// Chromium with nothing of its own on the network: no updates, no sync, no QUIC, a fresh profile.
function launchChromium(profile) {
  return new Promise((resolve, reject) => {
    const browser = spawn(chromium, [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--user-data-dir=${profile}`, '--remote-debugging-port=0', '--window-size=900,560', 'about:blank',
    ], { stdio: ['ignore', 'ignore', 'pipe'] });
    let errors = '';
    const timer = setTimeout(() => reject(new Error(`Chromium did not start: ${errors}`)), 15000);
    browser.stderr.on('data', (chunk) => {
      errors += chunk.toString();
      const match = errors.match(/DevTools listening on (ws:\/\/\S+)/);
      if (match) {
        clearTimeout(timer);
        resolve({ browser, endpoint: match[1] });
      }
    });
    browser.on('error', reject);
  });
}

// One DevTools connection; commands to a page go with its session.
class DevTools {
  static open(endpoint) {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(endpoint, { perMessageDeflate: false });
      socket.once('open', () => resolve(new DevTools(socket)));
      socket.once('error', reject);
    });
  }
  constructor(socket) {
    this.socket = socket;
    this.nextId = 1;
    this.waiting = new Map();
    socket.on('message', (data) => {
      const message = JSON.parse(data.toString());
      const pending = this.waiting.get(message.id);
      if (!pending) return;
      this.waiting.delete(message.id);
      if (message.error) pending.reject(new Error(`${pending.method}: ${message.error.message}`));
      else pending.resolve(message.result);
    });
  }
  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    this.socket.send(JSON.stringify({ id, method, params, sessionId }));
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject, method });
      setTimeout(() => reject(new Error(`${method}: no answer`)), 10000).unref();
    });
  }
  async openPage(url) {
    // A window each: both pages are visible, so neither is throttled as a background tab.
    const { targetId } = await this.send('Target.createTarget', { url, newWindow: true });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    return new Page(this, sessionId);
  }
}

class Page {
  constructor(devTools, sessionId) {
    this.devTools = devTools;
    this.sessionId = sessionId;
  }
  send(method, params) {
    return this.devTools.send(method, params, this.sessionId);
  }
  async evaluate(expression) {
    const { result, exceptionDetails } = await this.send('Runtime.evaluate', { expression, returnByValue: true });
    if (exceptionDetails) throw new Error(`${expression}: ${exceptionDetails.text}`);
    return result.value;
  }
  /** Evaluates until the value is truthy; a bounded number of tries. A page still loading may throw. */
  async waitFor(expression, what) {
    for (let attempt = 0; attempt < 200; ++attempt) {
      const value = await this.evaluate(expression).catch(() => null);
      if (value) return value;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    const chat = await this.evaluate('[...document.querySelectorAll("#chat li")].map((li) => li.textContent).join(" | ")');
    throw new Error(`not seen in time: ${what} (${await this.evaluate('document.getElementById("status").textContent')}; chat: ${chat})`);
  }
  moveMouse(x, y) {
    return this.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y });
  }
  async type(text) {
    await this.evaluate('document.getElementById("chat-input").focus()');
    await this.send('Input.insertText', { text });
    for (const type of ['keyDown', 'keyUp'])
      await this.send('Input.dispatchKeyEvent', { type, key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, text: type === 'keyDown' ? '\r' : undefined });
  }
}

const dotAt = (peer) =>
  `(() => { const dot = document.querySelector('.dot[data-peer="${peer}"]');
             return dot && !dot.hidden ? [parseInt(dot.style.left), parseInt(dot.style.top)] : null; })()`;
const chatHas = (line) => `[...document.querySelectorAll('#chat li')].some((li) => li.textContent === ${JSON.stringify(line)})`;

let server;
let gateway;
let chromiumProcess;
let devTools;
let profile;

before(async () => {
  server = await startServer();
  gateway = await startGateway(server.port, ['--static', webFolder]);
  profile = mkdtempSync(join(tmpdir(), 'ostavin-chromium-'));
  const launched = await launchChromium(profile);
  chromiumProcess = launched.browser;
  devTools = await DevTools.open(launched.endpoint);
});

after(async () => {
  devTools?.socket.close();
  if (chromiumProcess && chromiumProcess.exitCode === null) {
    const exited = new Promise((resolve) => chromiumProcess.once('exit', resolve));
    chromiumProcess.kill('SIGTERM');
    await exited;
  }
  await gateway?.stop();
  await server?.stop();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

test('two pages in one channel see each other\'s dot and chat', async () => {
  const base = `http://127.0.0.1:${gateway.port}/demo/?channel=browser-test`;
  const ann = await devTools.openPage(`${base}&name=ann`);
  const bob = await devTools.openPage(`${base}&name=bob`);
  await ann.waitFor('document.body?.dataset.state === "joined"', 'ann joined');
  await bob.waitFor('document.body?.dataset.state === "joined"', 'bob joined');
  const annId = await ann.evaluate('ostavinDemo.peerId');
  const bobId = await bob.evaluate('ostavinDemo.peerId');
  assert.notEqual(annId, bobId);

  // Each moves; the other sees the dot where the mouse went (the field starts at the page's left).
  await ann.moveMouse(200, 150);
  assert.deepEqual(await bob.waitFor(dotAt(annId), "ann's dot at bob's"), [200, 150]);
  await ann.moveMouse(320, 260);
  await bob.waitFor(`JSON.stringify(${dotAt(annId)}) === "[320,260]"`, "ann's dot moved at bob's");
  await bob.moveMouse(450, 300);
  assert.deepEqual(await ann.waitFor(dotAt(bobId), "bob's dot at ann's"), [450, 300]);

  await ann.type('hello from ann');
  await bob.waitFor(chatHas('ann: hello from ann'), "ann's line at bob's");
  await bob.type('hi ann, bob here');
  await ann.waitFor(chatHas('bob: hi ann, bob here'), "bob's line at ann's");

  // A client in Node, straight to the server: its text and its bytes, whatever their tag, and its leaving.
  const native = new Client();
  native.connect(`tcp://127.0.0.1:${server.port}`);
  native.setName('native');
  native.joinChannel('browser-test');
  const joined = await pollUntil(native, isType('ChannelJoined'));
  await bob.waitFor(chatHas('•: native joined'), 'native joined at bob\'s');
  native.sendChannelMessage(joined.channelId, 0, 'from a terminal');
  native.sendChannelMessage(joined.channelId, 9, Uint8Array.of(0x00, 0x01, 0xff));
  native.sendChannelMessage(joined.channelId, 1, 'wxyz'); // a tag the demo reads as a position, 4 bytes: a dot
  native.sendChannelMessage(joined.channelId, 2, new Uint8Array(20).fill(0xc3));
  native.finish();
  await pollUntil(native, isType('Disconnected'));
  for (const page of [ann, bob]) {
    await page.waitFor(chatHas('native: from a terminal'), 'the text');
    await page.waitFor(chatHas('native: [3 bytes: 00 01 ff]'), 'the bytes');
    await page.waitFor(chatHas('native: [20 bytes: c3 c3 c3 c3 c3 c3 c3 c3 c3 c3 c3 c3 c3 c3 c3 c3 …]'), 'invalid UTF-8');
    await page.waitFor(chatHas('•: native left'), 'who left');
  }

  const screenshotPath = process.env.OSTAVIN_SCREENSHOT;
  if (screenshotPath) {
    const { data } = await bob.send('Page.captureScreenshot', { format: 'png' });
    writeFileSync(screenshotPath, Buffer.from(data, 'base64'));
  }

  // The gateway opened one WebSocket for each page (it logs sessions, not the files it serves).
  const opened = gateway.lines.filter((line) => / opened from 127\.0\.0\.1:\d+, origin http:\/\/127\.0\.0\.1:\d+$/.test(line)).length;
  assert.equal(opened, 2, gateway.lines.join('\n'));
});

test('a page whose WebSocket is cut takes its session back; the other client sees nothing of it', async () => {
  const real = await startServer();
  const ownGateway = await startGateway(real.port, ['--static', webFolder]);
  const proxy = await CuttingProxy.start(ownGateway.port);
  const dan = new Client();
  try {
    dan.connect(`tcp://127.0.0.1:${real.port}`);
    dan.setName('dan');
    dan.joinChannel('lobby');
    const lobby = (await pollUntil(dan, isType('ChannelJoined'))).channelId;
    const cat = await devTools.openPage(`http://127.0.0.1:${proxy.port}/demo/?channel=lobby&name=cat`);
    await cat.waitFor('document.body?.dataset.state === "joined"', 'cat joined');
    const catId = await cat.evaluate('ostavinDemo.peerId');
    const danSaw = [];
    await pollUntil(dan, (event) => event.type === 'MemberUpdate' && event.name === 'cat', { seen: danSaw });

    assert.ok(proxy.cut() >= 1);
    dan.sendChannelMessage(lobby, 0, 'said while cat was away');
    dan.flush();
    // "reconnecting" may last less than a look at the page; "back in" stays once the resume is done.
    await cat.waitFor('document.getElementById("status").textContent.includes("back in")', 'cat back');
    await cat.waitFor(chatHas('dan: said while cat was away'), 'the replay at cat');
    assert.equal(await cat.evaluate('ostavinDemo.peerId'), catId, 'the same session');

    await cat.type('cat again');
    const heard = await pollUntil(dan, isType('ChannelMessage'), { seen: danSaw });
    assert.equal(heard.text, 'cat again');
    assert.deepEqual(danSaw.filter((event) => /^Member|^Master/.test(event.type) && event.name !== 'cat' || event.type === 'MemberLeft'), [], 'dan saw nothing of the cut');
    assert.equal((await cat.evaluate('[...document.querySelectorAll("#chat li")].map((li) => li.textContent).join("|")')).includes('left'), false);
  } finally {
    dan.disconnect();
    await proxy.stop();
    await ownGateway.stop();
    await real.stop();
  }
});
