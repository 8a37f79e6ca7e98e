#!/usr/bin/env node
// An HTTP/2 server over TLS on 127.0.0.1 that takes WebSocket streams opened with an extended CONNECT.
//   node h2_ws_peer.js CERT KEY [--no-connect] [--status N|200-end] [--greet] [--reset|--goaway]
// Prints "LISTENING <port>" once it listens on the port the system gave it. For each extended CONNECT it
// prints "HEADER <name> <value>" for every header of the request and "STREAM <id>", answers with :status
// 200 (or with --status that status, ending the stream; 200-end: a 200 that ends it) and echoes every WebSocket message back: the client's
// frames arrive masked, so each one is unmasked and sent again as a server frame; a ping is answered with
// a pong and a close with a close, after which the stream ends ("CLOSED <code>"). Without --no-connect
// the server's SETTINGS offer extended CONNECT. With --greet a text message "greeting" follows the 200
// at once; with --reset the CONNECT's stream is reset unanswered, with --goaway the connection is ended
// by a GOAWAY instead of an answer.
'use strict';
const fs = require('fs');
const http2 = require('http2');

const argv = process.argv.slice(2);
const has = (flag) => argv.includes(flag);
const value = (flag) => {
  const i = argv.indexOf(flag);
  return i >= 0 ? argv[i + 1] : undefined;
};
const report = (line) => console.log(line);

const options = {
  cert: fs.readFileSync(argv[0]),
  key: fs.readFileSync(argv[1]),
  ALPNProtocols: ['h2'],
};
if (!has('--no-connect')) options.settings = { enableConnectProtocol: true };
const server = http2.createSecureServer(options);

// A server frame: FIN set, no mask.
const frame = (opcode, payload) => {
  let head;
  if (payload.length < 126) {
    head = Buffer.from([0x80 | opcode, payload.length]);
  } else if (payload.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x80 | opcode;
    head[1] = 126;
    head.writeUInt16BE(payload.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  return Buffer.concat([head, payload]);
};

const serveWebSocket = (stream) => {
  let input = Buffer.alloc(0);
  let message = [];
  let messageOpcode = 0;
  stream.on('data', (chunk) => {
    input = Buffer.concat([input, chunk]);
    for (;;) {
      if (input.length < 2) return;
      const fin = (input[0] & 0x80) !== 0;
      const opcode = input[0] & 0x0f;
      const masked = (input[1] & 0x80) !== 0;
      let length = input[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (input.length < 4) return;
        length = input.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (input.length < 10) return;
        length = Number(input.readBigUInt64BE(2));
        at = 10;
      }
      if (!masked) {
        report('UNMASKED');
        stream.close(http2.constants.NGHTTP2_PROTOCOL_ERROR);
        return;
      }
      if (input.length < at + 4 + length) return;
      const mask = input.subarray(at, at + 4);
      const payload = Buffer.from(input.subarray(at + 4, at + 4 + length));
      for (let i = 0; i < payload.length; ++i) payload[i] ^= mask[i % 4];
      input = input.subarray(at + 4 + length);
      if (opcode === 0x9) {
        stream.write(frame(0xa, payload));
      } else if (opcode === 0x8) {
        report('CLOSED ' + (payload.length >= 2 ? payload.readUInt16BE(0) : 1005));
        stream.end(frame(0x8, payload.subarray(0, 2)));
        return;
      } else if (opcode === 0x1 || opcode === 0x2 || opcode === 0x0) {
        if (opcode !== 0) messageOpcode = opcode;
        message.push(payload);
        if (fin) {
          stream.write(frame(messageOpcode, Buffer.concat(message)));
          message = [];
        }
      }
    }
  });
};

server.on('stream', (stream, headers) => {
  stream.on('error', () => {});
  if (headers[':method'] !== 'CONNECT' || headers[':protocol'] !== 'websocket') {
    stream.respond({ ':status': 404 }, { endStream: true });
    return;
  }
  for (const name of Object.keys(headers)) report('HEADER ' + name + ' ' + headers[name]);
  report('STREAM ' + stream.id);
  if (has('--reset')) {
    stream.close(http2.constants.NGHTTP2_REFUSED_STREAM);
    return;
  }
  if (has('--goaway')) {
    stream.session.goaway(http2.constants.NGHTTP2_NO_ERROR);
    return;
  }
  const status = value('--status') || '200';
  if (status !== '200') {
    stream.respond({ ':status': parseInt(status, 10) }, { endStream: true });
    return;
  }
  // The first offered sub-protocol is chosen.
  const answer = { ':status': 200 };
  const offered = headers['sec-websocket-protocol'];
  if (offered) answer['sec-websocket-protocol'] = offered.split(',')[0].trim();
  stream.respond(answer);
  // In the same write as the answer's HEADERS.
  if (has('--greet')) stream.write(frame(0x1, Buffer.from('greeting')));
  serveWebSocket(stream);
});
server.on('sessionError', () => {});

server.listen(0, '127.0.0.1', () => report('LISTENING ' + server.address().port));
