#!/usr/bin/env node
// A fake load balancer on 127.0.0.1 for the load-balancer link tests, built on node's http and ws.
//   node lb_fake_peer.js [PORT]        (port 0, the default: one the system gives)
// GET /wyn@lb@client@get@binding answers the server binding of this fake itself and prints "LOOKUP".
// The link's upgrade must ask for /wyn@load_balancer_client ("REQUEST <path>" is printed). Every data
// message is checked against the framing and sent back unchanged:
//   text:   "TEXT OK <NNN> <guid> <channel>" when the three digits NNN are the header's length in UTF-16 units
//           and the header is the JSON object with the five members, else "TEXT BAD <payload>";
//   binary: "BINARY <ten digits> <guid>" ("BINARY BAD" when the digits are not a number).
// A text message whose message text is "send-bad" is answered with a text that is no framed message.
// What a server announces is recorded and not sent back: a JSON object whose first member is "method"
// as "CONTROL <json>", the text "wyn@lb@server@ready" as "READY".
// GET /send?kind=text|binary|broadcast&guid=G&text=T sends every open link a text data message to G, a
// binary one to G, or a text broadcast, and prints "SENT <kind>".
'use strict';
const http = require('http');
const { WebSocketServer } = require('ws');

const report = (line) => console.log(line);
let port = parseInt(process.argv[2] || '0', 10);
const links = new Set();

function textMessage(guid, text) {
  const header = JSON.stringify({ guid, channel: '', protocol: '', include: '', exclude: '' });
  return String(header.length).padStart(3, '0') + header + text;
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname === '/send') {
    const kind = url.searchParams.get('kind');
    const guid = url.searchParams.get('guid') || '';
    const text = url.searchParams.get('text') || '';
    for (const ws of links) {
      if (kind === 'binary') {
        const g = Buffer.from(guid, 'utf8');
        ws.send(Buffer.concat([Buffer.from(String(g.length).padStart(10, '0'), 'latin1'), g,
                               Buffer.from(text, 'utf8')]), { binary: true });
      } else {
        ws.send(textMessage(kind === 'broadcast' ? '' : guid, text));
      }
    }
    report('SENT ' + kind);
    res.end('ok');
  } else if (req.url === '/wyn@lb@client@get@binding') {
    report('LOOKUP');
    res.end(JSON.stringify({ method: 'wyn@lb@server@binding', host: '127.0.0.1', port, ssl: false }));
  } else {
    res.statusCode = 404;
    res.end();
  }
});

const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });
server.on('upgrade', (req, socket, head) => {
  socket.on('error', () => {});
  report('REQUEST ' + req.url);
  if (req.url !== '/wyn@load_balancer_client') {
    socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws));
});

wss.on('connection', (ws) => {
  links.add(ws);
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      const digits = data.subarray(0, 10).toString('latin1');
      if (!/^[0-9]{10}$/.test(digits)) {
        report('BINARY BAD');
      } else {
        const n = parseInt(digits, 10);
        report('BINARY ' + digits + ' ' + data.subarray(10, 10 + n).toString('utf8'));
      }
      ws.send(data, { binary: true });
      return;
    }
    const text = data.toString('utf8');
    if (text === 'wyn@lb@server@ready') {
      report('READY');
      return;
    }
    let control = null;
    try {
      control = JSON.parse(text);
    } catch (e) {
      control = null;
    }
    if (control && typeof control === 'object' && Object.keys(control)[0] === 'method') {
      report('CONTROL ' + text);
      return;
    }
    const n = /^[0-9]{3}/.test(text) ? parseInt(text.substring(0, 3), 10) : -1;
    let header = null;
    try {
      header = JSON.parse(text.substring(3, 3 + n));
    } catch (e) {
      header = null;
    }
    const members = ['guid', 'channel', 'protocol', 'include', 'exclude'];
    const ok = n >= 0 && header && members.every((m) => typeof header[m] === 'string') &&
               JSON.stringify(Object.keys(header)) === JSON.stringify(members);
    if (!ok) {
      report('TEXT BAD ' + text);
      ws.send(text);
      return;
    }
    report('TEXT OK ' + text.substring(0, 3) + ' ' + header.guid + ' ' + header.channel);
    if (text.substring(3 + n) === 'send-bad') ws.send('12x{not framed');
    else ws.send(text);
  });
  ws.on('close', (code) => {
    links.delete(ws);
    report('CLOSED ' + code);
  });
  ws.on('error', () => {});
});

server.listen(port, '127.0.0.1', () => {
  port = server.address().port;
  report('LISTENING ' + port);
});
