// The demo: every open page is a coloured dot that follows its mouse, and a chat box. Each page is
// one client of the server, through the gateway that serves this page (ostavin-gateway --static).
// Open it twice. ?name=NAME&channel=NAME choose the name and the channel. The chat shows every
// channel message of the channel, from any client (a terminal's, a game's): text when it is
// printable UTF-8, else its first bytes in hex. A dropped WebSocket is made again and the session
// taken back: the others see nothing of it.

import { Client } from '../ostavin.js';

const tag = { position: 1, chat: 2 };
const params = new URLSearchParams(location.search);
const channelName = params.get('channel') || 'dots';
const name = params.get('name') || `dot-${Math.floor(Math.random() * 9000 + 1000)}`;
const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/`;

const field = document.getElementById('field');
const status = document.getElementById('status');
const chat = document.getElementById('chat');
const form = document.getElementById('chat-form');
const input = document.getElementById('chat-input');

const client = new Client({ reconnect: true });
let channelId = null;
let mouse = null; // where this page's dot is, in pixels of the field
let sentMouse = null;
const dots = new Map(); // peerId -> element

const hue = (peerId) => (peerId * 137.508) % 360; // the golden angle: neighbours differ
const nameOf = (peerId) => client.channel(channelId)?.members.find((m) => m.peerId === peerId)?.name ?? `peer ${peerId}`;

function dotOf(peerId) {
  let dot = dots.get(peerId);
  if (!dot) {
    dot = document.createElement('div');
    dot.className = peerId === client.peerId ? 'dot mine' : 'dot';
    dot.dataset.peer = String(peerId);
    dot.style.background = `hsl(${hue(peerId)} 70% 55%)`;
    dot.append(document.createElement('span'));
    dot.hidden = true; // until its first position
    field.append(dot);
    dots.set(peerId, dot);
  }
  dot.firstChild.textContent = nameOf(peerId);
  return dot;
}

function place(peerId, x, y) {
  const dot = dotOf(peerId);
  dot.hidden = false;
  dot.style.left = `${x}px`;
  dot.style.top = `${y}px`;
}

function say(who, text) {
  const line = document.createElement('li');
  const author = document.createElement('b');
  author.textContent = `${who}: `;
  line.append(author, text); // text nodes: nothing a peer sends is markup
  chat.append(line);
  chat.scrollTop = chat.scrollHeight;
}

const strictUtf8 = new TextDecoder('utf-8', { fatal: true });
const shownBytes = 16;

/** The data as text when it is printable UTF-8 (tabs and line breaks allowed), else as hex. */
export function readable(data) {
  if (data.length > 0) {
    try {
      const text = strictUtf8.decode(data);
      if (!/[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/.test(text)) return text;
    } catch {
      // not UTF-8: hex below
    }
  }
  const hex = [...data.subarray(0, shownBytes)].map((byte) => byte.toString(16).padStart(2, '0')).join(' ');
  return `[${data.length} byte${data.length === 1 ? '' : 's'}${data.length ? ': ' : ''}${hex}${data.length > shownBytes ? ' …' : ''}]`;
}

function setState(state, text) {
  document.body.dataset.state = state;
  status.textContent = text;
}

field.addEventListener('pointermove', (event) => {
  const box = field.getBoundingClientRect();
  mouse = { x: Math.round(event.clientX - box.left), y: Math.round(event.clientY - box.top) };
  if (channelId !== null) place(client.peerId, mouse.x, mouse.y);
});

form.addEventListener('submit', (event) => {
  event.preventDefault();
  const text = input.value.trim();
  if (!text || channelId === null) return;
  client.sendChannelMessage(channelId, tag.chat, text);
  say(client.name, text);
  input.value = '';
});

function handle(event) {
  switch (event.type) {
    case 'Connected':
      setState('connected', `connected as peer ${event.peerId}`);
      break;
    case 'ChannelJoined':
      channelId = event.channelId;
      setState('joined', `${client.name} in ${event.channelName}, peer ${client.peerId}`);
      for (const member of event.members) dotOf(member.peerId);
      break;
    case 'RequestRefused':
      setState('refused', `${event.subject}: ${event.error}`);
      break;
    case 'MemberUpdate':
      if (event.joined) say('•', `${event.name} joined`);
      else say('•', `${event.previousName} is now ${event.name}`);
      dotOf(event.peerId);
      sentMouse = null; // the newcomer learns where this dot is at once
      break;
    case 'MemberLeft':
      say('•', `${event.name ?? `peer ${event.peerId}`} left`);
      dots.get(event.peerId)?.remove();
      dots.delete(event.peerId);
      break;
    case 'MasterChanged':
      say('•', `${event.name} leads ${client.channel(event.channelId)?.name ?? 'the channel'} now`);
      break;
    case 'ChannelClosed':
      channelId = null;
      setState('closed', `${event.channelName} was closed`);
      break;
    case 'ChannelMessage':
    case 'PeerMessage':
      // The demo's own positions move dots; everything else, from any client, goes to the chat.
      if (event.type === 'ChannelMessage' && event.tag === tag.position && event.data.length === 4) {
        const view = new DataView(event.data.buffer, event.data.byteOffset, 4);
        place(event.senderId, view.getUint16(0, true), view.getUint16(2, true));
      } else {
        say((event.senderName ?? nameOf(event.senderId)) + (event.type === 'PeerMessage' ? ' (to you)' : ''), readable(event.data));
      }
      break;
    case 'Reconnecting':
      setState('reconnecting', `link lost (${event.cause.text}); coming back…`);
      break;
    case 'Resumed':
      setState('joined', `${client.name} back in ${client.channel(channelId)?.name ?? channelName}, peer ${client.peerId}`);
      if (!event.complete) say('•', 'back, but some messages may be missing');
      sentMouse = null;
      break;
    case 'SessionLost':
      channelId = null;
      for (const dot of dots.values()) dot.remove();
      dots.clear();
      client.setName(name);
      client.joinChannel(channelName);
      break;
    case 'Disconnected':
      setState('disconnected', `disconnected: ${event.text}`);
      clearInterval(timer);
      break;
  }
}

// 20 times a second: the events since the last tick, then this dot's position if it moved.
function tick() {
  for (const event of client.poll()) handle(event);
  if (channelId !== null && mouse && (sentMouse?.x !== mouse.x || sentMouse?.y !== mouse.y)) {
    const data = new Uint8Array(4);
    const view = new DataView(data.buffer);
    view.setUint16(0, Math.max(0, Math.min(65535, mouse.x)), true);
    view.setUint16(2, Math.max(0, Math.min(65535, mouse.y)), true);
    client.sendChannelMessage(channelId, tag.position, data);
    sentMouse = mouse;
  }
  client.flush();
}

client.connect(url);
client.setName(name);
client.joinChannel(channelName);
const timer = setInterval(tick, 50);
window.ostavinDemo = client; // for a look from the browser's console
