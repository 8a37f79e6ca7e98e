#!/usr/bin/env node
// A WebSocket client for the server tests, built on the ws package.
//   node ws_server_client.js URL [--protocols a,b] [--origin O] [--deflate] [--header "Name: value"]
//                                [--send TEXT]...
// Prints "OPEN <protocol>|<extensions>" once the upgrade is answered, "MESSAGE <text>" for each message
// (one longer than 100 characters as "MESSAGE <length> x <first character>"),
// "CLOSE <code>" when the connection ends, "UNEXPECTED <status>" for an answer other than 101 and
// "ERROR <message>" for a failure. Each --send text goes out after the open, one at a time, each after
// the answer to the previous one; after the last answer the client closes with 1000.
'use strict';
const WebSocket = require('ws');

const argv = process.argv.slice(2);
const url = argv[0];
const sends = [];
const headers = {};
let protocols;
const options = { perMessageDeflate: false, rejectUnauthorized: false };
for (let i = 1; i < argv.length; ++i) {
  const a = argv[i];
  if (a === '--protocols') protocols = argv[++i].split(',');
  else if (a === '--origin') options.origin = argv[++i];
  else if (a === '--deflate') options.perMessageDeflate = true;
  else if (a === '--header') {
    const h = argv[++i];
    const at = h.indexOf(':');
    headers[h.slice(0, at).trim()] = h.slice(at + 1).trim();
  } else if (a === '--send') sends.push(argv[++i]);
}
options.headers = headers;

const ws = protocols ? new WebSocket(url, protocols, options) : new WebSocket(url, options);
const next = () => {
  if (sends.length) ws.send(sends.shift());
  else ws.close(1000);
};
ws.on('open', () => {
  console.log('OPEN ' + ws.protocol + '|' + ws.extensions);
  next();
});
ws.on('message', (data) => {
  const text = data.toString();
  console.log('MESSAGE ' + (text.length > 100 ? text.length + ' x ' + text[0] : text));
  next();
});
ws.on('unexpected-response', (req, res) => {
  console.log('UNEXPECTED ' + res.statusCode);
  clearTimeout(timer);
  req.destroy();
});
ws.on('error', (e) => console.log('ERROR ' + e.message));
// The process ends by itself once the socket and the timer are gone, so nothing printed is lost.
ws.on('close', (code) => {
  console.log('CLOSE ' + code);
  clearTimeout(timer);
});
const timer = setTimeout(() => {
  console.log('TIMEOUT');
  process.exit(1);
}, 20000);
