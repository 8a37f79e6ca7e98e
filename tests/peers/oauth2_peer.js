#!/usr/bin/env node
// An OAuth 2.0 authorization server for the OAuth2 client tests: the independent mock server of
// tests/peers/node_modules over HTTPS on 127.0.0.1, plus answers of our own for the odd cases.
//   node oauth2_peer.js <key.pem> <chain.pem>
// Prints "LISTENING <port>" once it listens on the port the system gave it.
//   /authorize, /token, ...   the mock's endpoints (code, client credentials and refresh grants, PKCE
//                             checked when a code_verifier comes)
//   POST /_next               JSON {expires_in, refresh_token}: changes the mock's next token answer
//                             (refresh_token true adds one to a client-credentials answer)
//   GET /_requests            JSON list of what came: {kind: "authorize", query} and
//                             {kind: "token", body, authorization} for every answered token request
//   PUT|POST|PATCH|DELETE /api/record   an API endpoint: records {kind: "api", method, body,
//                             authorization} and answers {"ok":true}
//   POST /odd/<case>          answers of our own: ok3600, big, noexp, err400, err401, err200, halfjson,
//                             truncated, slow (dripped in pieces), stall (never answers), once (a token
//                             the first time, the connection cut afterwards)
'use strict';
const { OAuth2Server } = require('oauth2-mock-server');

const [keyFile, certFile] = process.argv.slice(2);
const server = new OAuth2Server(keyFile, certFile);
const service = server.service;
const app = service.requestHandler;
const seen = [];
const next = [];

service.on('beforeAuthorizeRedirect', (_redirect, req) => {
  seen.push({ kind: 'authorize', query: req.query });
});
service.on('beforeResponse', (answer, req) => {
  seen.push({ kind: 'token', body: req.body, authorization: req.headers.authorization || '' });
  const change = next.shift();
  if (!change) return;
  if (change.expires_in !== undefined) answer.body.expires_in = change.expires_in;
  if (change.refresh_token) answer.body.refresh_token = answer.body.refresh_token || 'cc-refresh-' + seen.length;
});

app.post('/_next', (req, res) => {
  next.push(req.body || {});
  res.json({ queued: next.length });
});
app.get('/_requests', (_req, res) => res.json(seen));

const recordAPI = (req, res) => {
  const done = (raw) => {
    seen.push({ kind: 'api', method: req.method, body: raw, authorization: req.headers.authorization || '' });
    json(res, 200, { ok: true });
  };
  // A JSON body was read already by the mock's body parser.
  if (req._body) return done(JSON.stringify(req.body));
  let raw = '';
  req.setEncoding('utf8');
  req.on('data', (d) => { raw += d; });
  req.on('end', () => done(raw));
  return undefined;
};
app.put('/api/record', recordAPI);
app.patch('/api/record', recordAPI);
app.delete('/api/record', recordAPI);

const counts = {};
const json = (res, status, body) => {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
};
app.post('/odd/:case', (req, res) => {
  let raw = '';
  req.setEncoding('utf8');
  req.on('data', (d) => { raw += d; });
  req.on('end', () => {
    const name = req.params.case;
    counts[name] = (counts[name] || 0) + 1;
    seen.push({ kind: 'odd', case: name, body: raw, authorization: req.headers.authorization || '' });
    const token = { access_token: 'odd-' + name, token_type: 'Bearer', expires_in: 3600, refresh_token: 'odd-refresh' };
    switch (name) {
      case 'ok3600': return json(res, 200, token);
      case 'big': return json(res, 200, { ...token, expires_in: 4294968 });
      case 'noexp': return json(res, 200, { access_token: 'odd-noexp', token_type: 'Bearer', refresh_token: 'odd-refresh' });
      case 'err400': return json(res, 400, { error: 'invalid_grant', error_description: 'The code was used already.', error_uri: 'https://127.0.0.1/why' });
      case 'err401': return json(res, 401, 'client unknown');
      case 'err200': return json(res, 200, { error: 'invalid_scope', error_description: 'No such scope.', access_token: 'not-this-one' });
      case 'halfjson': return json(res, 200, '{"access_token":"odd-half","token_type":"Bearer"');
      case 'truncated': {
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': 400 });
        res.write('{"access_token":"odd-truncated",');
        return setTimeout(() => res.socket.destroy(), 50);
      }
      case 'slow': {
        const text = JSON.stringify({ ...token, access_token: 'odd-slow' });
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
        const pieces = [text.slice(0, 5), text.slice(5, 20), text.slice(20)];
        const drip = () => {
          res.write(pieces.shift());
          if (pieces.length) setTimeout(drip, 150); else res.end();
        };
        return setTimeout(drip, 150);
      }
      case 'stall': return undefined;
      case 'once':
        if (counts[name] === 1) return json(res, 200, { ...token, access_token: 'odd-once', expires_in: 2 });
        return res.socket.destroy();
      default: return json(res, 404, { error: 'no_such_case' });
    }
  });
});

server.issuer.keys.generate('RS256').then(() => server.start(0, '127.0.0.1')).then(() => {
  console.log('LISTENING ' + server.address().port);
});
