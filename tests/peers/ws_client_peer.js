#!/usr/bin/env node
// A WebSocket server on 127.0.0.1 for the client component tests, built on the ws package.
//   node ws_client_peer.js [--tls CERT KEY] [--deflate] [--no-autopong] [--jwt-secret S]
// Prints "LISTENING <port>" once it listens on the port the system gave it, and for each upgrade
// request "REQUEST <path>", "ORIGIN <v>", "AUTHORIZATION <v>" (each line) and, with --jwt-secret, "JWT OK
// <sub>" or "JWT BAD" (a bad or missing bearer token is refused with 401). Sub-protocols "chat" and "b"
// are chosen when offered (the first of them offered); "PEER <port>" gives each connection's remote port.
// Paths: /redirect?to=URL answers 302 with that Location; /self 302 to itself; /noloc 302 without a
// Location; /delay waits a second before the 101; /answer/{200,badaccept,h2c,protoB,protoNone} send
// hand-made answers; /first sends the 101 and a text frame "first" in one write.
// Messages: "restart" drops every client and the listener, then listens again on the same port 1.5 s
// later; "close" closes with 1000; any other message is echoed.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

const argv = process.argv.slice(2);
const has = (flag) => argv.includes(flag);
const value = (flag, offset = 1) => {
  const i = argv.indexOf(flag);
  return i >= 0 ? argv[i + offset] : undefined;
};

let jose = null;
const jwtSecret = value('--jwt-secret');
if (jwtSecret !== undefined) jose = require('jose');

// Plain requests: the session request of session authentication answers an id, extensions and
// protocols, one a line ("SESSION <user> <password>" is printed, decoded); anything else 404.
const onRequest = (req, res) => {
  const m = req.url.match(/^\/wyn\/req\/auth\/session\/([^/]*)\/([^/]*)$/);
  if (!m) {
    res.statusCode = 404;
    res.end();
    return;
  }
  report('SESSION ' + decodeURIComponent(m[1]) + ' ' + decodeURIComponent(m[2]));
  res.end('sid-42\r\npermessage-deflate\r\nchat\r\n');
};
const server = has('--tls')
  ? https.createServer({
      cert: fs.readFileSync(value('--tls', 1)),
      key: fs.readFileSync(value('--tls', 2)),
      ALPNProtocols: ['http/1.1'],
    }, onRequest)
  : http.createServer(onRequest);

const wss = new WebSocketServer({
  noServer: true,
  autoPong: !has('--no-autopong'),
  perMessageDeflate: has('--deflate') ? { threshold: 0 } : false,
  handleProtocols: (protocols) => {
    for (const p of protocols) if (p === 'chat' || p === 'b') return p;
    return false;
  },
});

const report = (line) => console.log(line);

async function admit(req) {
  report('REQUEST ' + req.url);
  report('ORIGIN ' + (req.headers.origin || ''));
  const raw = req.rawHeaders;
  for (let i = 0; i + 1 < raw.length; i += 2)
    if (raw[i].toLowerCase() === 'authorization') report('AUTHORIZATION ' + raw[i + 1]);
  if (!jose) return true;
  const auth = (req.headers.authorization || '').match(/^Bearer (.+)$/);
  try {
    if (!auth) throw new Error('no bearer');
    const { payload } = await jose.jwtVerify(auth[1], new TextEncoder().encode(jwtSecret));
    report('JWT OK ' + payload.sub);
    return true;
  } catch (e) {
    report('JWT BAD');
    return false;
  }
}

function acceptKey(key) {
  return crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
}

server.on('upgrade', async (req, socket, head) => {
  socket.on('error', () => {});
  const url = new URL(req.url, 'http://127.0.0.1');
  if (!(await admit(req))) {
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  if (url.pathname === '/redirect') {
    socket.end('HTTP/1.1 302 Found\r\nLocation: ' + url.searchParams.get('to') + '\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  if (url.pathname === '/self') {
    socket.end('HTTP/1.1 302 Found\r\nLocation: ' + req.url + '\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  if (url.pathname === '/noloc') {
    socket.end('HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  if (url.pathname.startsWith('/answer/')) {
    // Hand-made answers: a status other than 101, a wrong accept key, another upgrade, a chosen protocol.
    const accept = 'Sec-WebSocket-Accept: ' + acceptKey(req.headers['sec-websocket-key']) + '\r\n';
    const switching = 'HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n';
    const answers = {
      '200': 'HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n',
      badaccept: switching + 'Upgrade: websocket\r\nSec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n',
      h2c: switching + 'Upgrade: h2c\r\n' + accept + '\r\n',
      protoB: switching + 'Upgrade: websocket\r\n' + accept + 'Sec-WebSocket-Protocol: B\r\n\r\n',
      protoNone: switching + 'Upgrade: websocket\r\n' + accept + '\r\n',
    };
    socket.write(answers[url.pathname.substring(8)] || 'HTTP/1.1 500 Unknown\r\n\r\n');
    return;
  }
  if (url.pathname === '/first') {
    const text = Buffer.from('first');
    socket.write(
      Buffer.concat([
        Buffer.from('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
                    'Sec-WebSocket-Accept: ' + acceptKey(req.headers['sec-websocket-key']) + '\r\n\r\n'),
        Buffer.from([0x81, text.length]), text,
      ]));
    return;
  }
  const go = () => wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
  if (url.pathname === '/delay') setTimeout(go, 1000);
  else go();
});

let port = 0;
wss.on('connection', (ws, req) => {
  report('CONNECTED ' + (ws.protocol || '-') + ' ' + (ws.extensions || '-'));
  report('PEER ' + req.socket.remotePort);
  ws.on('message', (data, isBinary) => {
    const text = isBinary ? null : data.toString();
    if (text === 'restart') {
      for (const c of wss.clients) c.terminate();
      server.close();
      setTimeout(() => server.listen(port, '127.0.0.1', () => report('RELISTENING ' + port)), 1500);
    } else if (text === 'close') {
      ws.close(1000, 'bye');
    } else {
      ws.send(data, { binary: isBinary });
    }
  });
  ws.on('ping', () => report('PING'));
  ws.on('close', (code) => report('CLOSED ' + code));
  ws.on('error', () => {});
});
// Kept open sockets would hold server.close() back.
server.on('connection', (s) => s.on('error', () => {}));

server.listen(0, '127.0.0.1', () => {
  port = server.address().port;
  report('LISTENING ' + port);
});
