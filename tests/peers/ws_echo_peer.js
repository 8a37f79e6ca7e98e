#!/usr/bin/env node
// A WebSocket server on 127.0.0.1 for the transport interop tests, built on the ws package; the same
// commands and reports as ws_echo_peer.py.
//   node ws_echo_peer.js [--deflate] [--server-nct] [--client-nct] [--bare]
// Messages of 16 bytes or more go out compressed when permessage-deflate was agreed, shorter ones plain.
// --bare: every message is sent back as it came, with no command words looked for (the benches' echo).
'use strict';
const { WebSocketServer } = require('ws');

const args = new Set(process.argv.slice(2));
const options = { host: '127.0.0.1', port: 0, maxPayload: 0, perMessageDeflate: false };
if (args.has('--deflate')) {
  options.perMessageDeflate = {
    serverNoContextTakeover: args.has('--server-nct'),
    clientNoContextTakeover: args.has('--client-nct'),
    threshold: 16,
  };
}
const server = new WebSocketServer(options);
server.on('listening', () => console.log('LISTENING ' + server.address().port));
server.on('connection', (ws) => {
  if (args.has('--bare')) {
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
    ws.on('error', () => {});
    return;
  }
  ws.on('message', (data, isBinary) => {
    const text = isBinary ? null : data.toString();
    if (text === 'fragments') {
      ws.send('a', { fin: false });
      ws.send('b', { fin: false });
      ws.send('c', { fin: true });
    } else if (text === 'close') {
      ws.close(1000, 'bye');
    } else if (text === 'reset') {
      ws._socket.resetAndDestroy();
    } else {
      ws.send(data, { binary: isBinary });
    }
  });
  ws.on('close', (code) => console.log('CLOSED ' + code));
  ws.on('error', () => {});
});
