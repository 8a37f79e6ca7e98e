// Checks of the built-in browser library (wynWebSocket) that browser_suite.js runs inside a page which
// has loaded it. The server of the browser test echoes every text and binary on its connections, and on a
// connection to /close it closes with the code and reason a text "CODE REASON" names, or answers
// "refused CODE" when its Close refuses the code. wynChecks(kind) resolves to a list of
// {name, ok, detail}; kind "all" runs every check over both paths, "cross" the checks of a page of an
// accepted other origin, "refused" those of an origin the server does not accept, "stand-in" and
// "stand-in cross" the fall-back's checks in a page whose EventSource is the library's own.
(function () {
  'use strict';
  const WAIT_MS = 15000; // the bound of every wait for an event that must come

  // A connection with an inbox: next() resolves to the next message, or to {closed: event}.
  function connect(path, transport, binaryType) {
    return new Promise((resolve, reject) => {
      const ws = new wynWebSocket(path, '', {transport: transport});
      if (binaryType) ws.binaryType = binaryType;
      const inbox = [];
      const waiters = [];
      let opened = false;
      const flush = () => {
        while (waiters.length && (inbox.length || ws.closeEvent)) {
          const w = waiters.shift();
          w(inbox.length ? inbox.shift() : {closed: ws.closeEvent});
        }
      };
      const client = {
        ws: ws,
        next: () => new Promise((res, rej) => {
          const timer = setTimeout(() => rej(new Error('no message within the wait')), WAIT_MS);
          waiters.push((v) => { clearTimeout(timer); res(v); });
          flush();
        }),
      };
      ws.onmessage = (e) => { inbox.push(e.data); flush(); };
      ws.onclose = (e) => {
        ws.closeEvent = e;
        flush();
        if (!opened) reject(new Error('closed before open: ' + e.code));
      };
      ws.onopen = () => {
        opened = true;
        if (ws.transport !== transport) reject(new Error('opened over ' + ws.transport));
        else resolve(client);
      };
      setTimeout(() => { if (!opened) reject(new Error('not open within the wait')); }, WAIT_MS);
    });
  }

  function closed(client) {
    return new Promise((res, rej) => {
      if (client.ws.closeEvent) return res(client.ws.closeEvent);
      const timer = setTimeout(() => rej(new Error('no close within the wait')), WAIT_MS);
      const before = client.ws.onclose;
      client.ws.onclose = (e) => { before(e); clearTimeout(timer); res(e); };
    });
  }

  async function bytesOf(data) {
    if (data instanceof ArrayBuffer) return Array.from(new Uint8Array(data));
    if (data instanceof Blob) return Array.from(new Uint8Array(await data.arrayBuffer()));
    return null;
  }

  const show = (v) => JSON.stringify(v);

  // Texts a relay passes on: field prefixes, every kind of line break, the mark character itself.
  const TEXTS = [
    'data: one\n\ndata: two', 'event: ping', 'id: 7', 'retry: 10', ': comment', ' lead', 'DATA:x',
    'a\r\nb', 'a\rb', 'a\nb', 'end\n', '\n', '\r', '\r\n', 'x\r\r\ny\n', '\n\nz\r\n\r\n', '',
    '\u0010r\u0010R\u0010\u0010', 'h\u00e9llo \u2713 \ud83d\ude00', 'tab\there',
  ];

  async function textsRoundTrip(transport) {
    const c = await connect('/echo', transport);
    const bad = [];
    for (const t of TEXTS) {
      c.ws.send(t);
      const got = await c.next();
      if (got !== t) bad.push(show(t) + ' came back as ' + show(got));
    }
    c.ws.close();
    return bad.length ? bad.join('; ') : '';
  }

  async function burstInOrder(transport) {
    const c = await connect('/echo', transport);
    const n = 200;
    for (let i = 0; i < n; i++) c.ws.send('burst ' + i);
    const got = [];
    for (let i = 0; i < n; i++) got.push(await c.next());
    c.ws.close();
    for (let i = 0; i < n; i++) {
      if (got[i] !== 'burst ' + i) return 'message ' + i + ' was ' + show(got[i]);
    }
    return '';
  }

  async function binariesBothWays(transport) {
    const bad = [];
    for (const type of ['arraybuffer', 'blob']) {
      const c = await connect('/echo', transport, type);
      const all = new Uint8Array(300);
      for (let i = 0; i < all.length; i++) all[i] = (i * 7) & 0xff;
      const cases = [
        ['ArrayBuffer', all.buffer.slice(0, 256), Array.from(all.slice(0, 256))],
        ['Uint8Array view', all.subarray(3, 9), Array.from(all.subarray(3, 9))],
        ['DataView', new DataView(all.buffer, 10, 4), Array.from(all.subarray(10, 14))],
        ['Blob', new Blob([new Uint8Array([0, 255, 1, 254])]), [0, 255, 1, 254]],
        ['empty', new ArrayBuffer(0), []],
      ];
      for (const [name, data, want] of cases) {
        c.ws.send(data);
        const got = await c.next();
        const kindOk = type === 'arraybuffer' ? got instanceof ArrayBuffer : got instanceof Blob;
        const bytes = await bytesOf(got);
        if (!kindOk || show(bytes) !== show(want)) {
          bad.push(type + ' ' + name + ': ' + (got && got.constructor ? got.constructor.name : typeof got) +
                   ' ' + show(bytes));
        }
      }
      // A text after the binaries is still a text.
      c.ws.send('after');
      const text = await c.next();
      if (text !== 'after') bad.push(type + ' text after binaries: ' + show(text));
      c.ws.close();
    }
    return bad.join('; ');
  }

  // The server's Close: codes a peer may be sent end the connection with the code and the reason; the
  // others are refused to the server's caller and nothing reaches the page.
  const SERVER_CLOSES = [
    [1000, true], [1001, true], [1003, true], [1007, true], [1011, true], [3000, true], [4999, true],
    [0, false], [999, false], [1004, false], [1005, false], [1006, false], [1015, false], [1016, false],
    [2999, false], [5000, false], [70000, false],
  ];

  async function serverCloseCodes(transport) {
    const bad = [];
    for (const [code, valid] of SERVER_CLOSES) {
      const c = await connect('/close', transport);
      const reason = 'bye \u2713\r\n' + code;
      c.ws.send(code + ' ' + reason);
      const got = await c.next();
      if (!valid) {
        if (got !== 'refused ' + code) bad.push(code + ': ' + show(got.closed ? got.closed.code : got));
        // The connection is still usable after the refusal.
        c.ws.send('still here');
        const echo = await c.next();
        if (echo !== 'still here') bad.push(code + ' then: ' + show(echo));
        c.ws.close();
        continue;
      }
      if (!got || !got.closed) {
        bad.push(code + ': not closed, got ' + show(got));
        continue;
      }
      if (got.closed.code !== code || got.closed.reason !== reason || !got.closed.wasClean) {
        bad.push(code + ': closed with ' + got.closed.code + ' ' + show(got.closed.reason));
      }
    }
    return bad.join('; ');
  }

  // The page's own close takes the codes the browser's WebSocket takes, on either path.
  async function pageCloseCodes(transport) {
    const bad = [];
    const c = await connect('/echo', transport);
    for (const code of [0, 999, 1001, 1005, 1006, 2999, 5000]) {
      try {
        c.ws.close(code);
        bad.push(code + ' was taken');
      } catch (e) {
        if (e.name !== 'InvalidAccessError') bad.push(code + ': ' + e.name);
      }
    }
    try {
      c.ws.close(4000, 'x'.repeat(124));
      bad.push('a 124-byte reason was taken');
    } catch (e) {
      if (e.name !== 'SyntaxError') bad.push('long reason: ' + e.name);
    }
    // Sent before the close: still delivered.
    c.ws.send('last words');
    if ((await c.next()) !== 'last words') bad.push('the message before the close was lost');
    c.ws.close(4001, 'done');
    const e = await closed(c);
    // Over WebSocket the code and reason the page is told are those of the server's answer.
    if (!e.wasClean) bad.push('closed uncleanly with ' + e.code);
    if (transport !== 'websocket' && (e.code !== 4001 || e.reason !== 'done')) {
      bad.push('closed with ' + e.code + ' ' + show(e.reason));
    }
    return bad.join('; ');
  }

  async function run(name, check, list) {
    try {
      const detail = await check();
      list.push({name: name, ok: detail === '', detail: detail});
    } catch (e) {
      list.push({name: name, ok: false, detail: String(e && e.message || e)});
    }
  }

  async function refusedOrigin(transport) {
    try {
      const c = await connect('/echo', transport);
      c.ws.close();
      return 'opened over ' + c.ws.transport;
    } catch (e) {
      return /closed before open/.test(e.message) ? '' : e.message;
    }
  }

  window.wynChecks = async function (kind) {
    const list = [];
    const transports = ['websocket', 'eventsource'];
    for (const t of transports) {
      if (kind === 'all') {
        await run(t + ' texts round trip', () => textsRoundTrip(t), list);
        await run(t + ' burst in order', () => burstInOrder(t), list);
        await run(t + ' binaries both ways', () => binariesBothWays(t), list);
        await run(t + ' server close codes', () => serverCloseCodes(t), list);
        await run(t + ' page close codes', () => pageCloseCodes(t), list);
      } else if (kind === 'cross') {
        await run(t + ' cross-origin texts round trip', () => textsRoundTrip(t), list);
        await run(t + ' cross-origin binaries both ways', () => binariesBothWays(t), list);
      } else if (kind === 'refused') {
        await run(t + ' refused origin', () => refusedOrigin(t), list);
      } else if ((kind === 'stand-in' || kind === 'stand-in cross') && t === 'eventsource') {
        const standIn = typeof EventSource === 'function' && !/native code/.test(String(EventSource));
        list.push({name: kind + ' in use', ok: standIn, detail: standIn ? '' : 'the native EventSource'});
        await run(kind + ' texts round trip', () => textsRoundTrip(t), list);
        await run(kind + ' binaries both ways', () => binariesBothWays(t), list);
      }
    }
    return list;
  };
})();
