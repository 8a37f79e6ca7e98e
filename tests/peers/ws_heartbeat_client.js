#!/usr/bin/env node
// A WebSocket client of the ws package for the server heartbeat tests.
//   node ws_heartbeat_client.js URL [--no-autopong]
// Prints "OPEN" once upgraded, "PING" for each ping received, "CLOSE <code>" when the connection ends
// (then exits) and "ERROR <message>" on a failure. With --no-autopong pings are never answered.
'use strict';
const WebSocket = require('ws');

const url = process.argv[2];
const autoPong = !process.argv.includes('--no-autopong');
const ws = new WebSocket(url, { autoPong, rejectUnauthorized: false });
ws.on('open', () => console.log('OPEN'));
ws.on('ping', () => console.log('PING'));
ws.on('close', (code) => {
  console.log('CLOSE ' + code);
  process.exit(0);
});
ws.on('error', (e) => console.log('ERROR ' + e.message));
