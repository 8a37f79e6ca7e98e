#!/usr/bin/env node
// Many WebSocket clients at once, on the ws package, for the load tests.
//   node ws_load_peer.js URL --mode echo|listen --connections N --messages M --size B [--deflate]
//                        [--reply] [--timeout SECONDS]
// echo:   each connection sends its M messages at once and expects them back, byte for byte, in order.
// listen: each connection expects M messages from the server, "b<j>:" padded with '.' to B bytes, in
//         order; "READY <n>" is printed once every connection is open. With --reply, a connection that
//         has its M messages sends "back:<i>" and expects it back before it counts as done.
// At the end (every connection done or failed) one line:
//   "RESULT opened=<n> done=<n> received=<n> lost=<n> reordered=<n> corrupt=<n> errors=<n>"
// and every connection closes with 1000. "TIMEOUT" and exit code 1 when the time runs out first.
'use strict';
const WebSocket = require('ws');

const argv = process.argv.slice(2);
const url = argv[0];
const opt = { mode: 'echo', connections: 1, messages: 1, size: 100, deflate: false, reply: false, timeout: 120 };
for (let i = 1; i < argv.length; ++i) {
  const a = argv[i].replace(/^--/, '');
  if (a === 'deflate' || a === 'reply') opt[a] = true;
  else opt[a] = a === 'mode' ? argv[++i] : Number(argv[++i]);
}

// Message j of connection i: its numbers first, then padding to the size asked.
const pad = (head) => (head.length >= opt.size ? head : head + '.'.repeat(opt.size - head.length));
const echoText = (i, j) => pad('c' + i + ':m' + j + ':');
const listenText = (j) => pad('b' + j + ':');

const totals = { opened: 0, done: 0, received: 0, lost: 0, reordered: 0, corrupt: 0, errors: 0 };
const sockets = [];
let finished = 0;
let next = 0;
let pending = 0;
// Opens are spread out a little so that the server's listen queue never overflows.
const kOpening = 200;

function report() {
  console.log('RESULT ' + Object.entries(totals).map(([k, v]) => k + '=' + v).join(' '));
  clearTimeout(timer);
  for (const ws of sockets) if (ws.readyState === WebSocket.OPEN) ws.close(1000);
}

function finish(state, ok) {
  if (state.finished) return;
  state.finished = true;
  if (ok) ++totals.done;
  else totals.lost += opt.messages - state.got;
  if (++finished === opt.connections) report();
}

// The number a message carries (its j), or -1 when it is none of ours.
function sequence(text) {
  const m = /^(?:c\d+:m|b)(\d+):/.exec(text);
  return m ? Number(m[1]) : -1;
}

function open(i) {
  ++pending;
  const ws = new WebSocket(url, { perMessageDeflate: opt.deflate });
  sockets.push(ws);
  const state = { got: 0, finished: false, replied: false, opened: false };
  ws.on('open', () => {
    --pending;
    state.opened = true;
    ++totals.opened;
    if (opt.mode === 'echo') for (let j = 0; j < opt.messages; ++j) ws.send(echoText(i, j));
    if (totals.opened === opt.connections && opt.mode === 'listen') console.log('READY ' + totals.opened);
    openMore();
  });
  ws.on('message', (data) => {
    const text = data.toString();
    if (state.replied) {
      if (text === 'back:' + i) finish(state, true);
      else ++totals.corrupt;
      return;
    }
    ++totals.received;
    const want = opt.mode === 'echo' ? echoText(i, state.got) : listenText(state.got);
    if (text !== want) {
      const j = sequence(text);
      if (j >= 0 && j !== state.got) ++totals.reordered;
      else ++totals.corrupt;
    }
    if (++state.got === opt.messages) {
      if (opt.reply) {
        state.replied = true;
        ws.send('back:' + i);
      } else {
        finish(state, true);
      }
    }
  });
  ws.on('error', () => ++totals.errors);
  ws.on('close', () => {
    if (!state.opened) --pending;
    state.opened = true;
    finish(state, false);
    openMore();
  });
}

function openMore() {
  while (next < opt.connections && pending < kOpening) open(next++);
}

const timer = setTimeout(() => {
  console.log('TIMEOUT');
  console.log('RESULT ' + Object.entries(totals).map(([k, v]) => k + '=' + v).join(' '));
  process.exit(1);
}, opt.timeout * 1000);
openMore();
