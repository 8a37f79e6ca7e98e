#!/usr/bin/env node
// One page of Debian's headless Chromium (driven by playwright-core, a fresh profile) on a TLS server
// that speaks HTTP/2: it opens the page ORIGIN/wynWebSockets.js and, from it, two WebSockets to
// ORIGIN/chat at once (each sends "hello <n>" and waits for its echo), fetches the built-in library
// while both are open, and opens an EventSource on ORIGIN/events that waits for an event whose data is
// EXPECTED. Prints "SOCKET <n> <echo>", "FETCH <status> <protocol> <octets>", "SOCKETS OPEN <n>" (still
// open after the fetch), "EVENT <data>" and "DONE", or "FAIL <what>"; exits 0 when all went as asked.
// Usage: node browser_h2.js ORIGIN EXPECTED SPKI
// SPKI (base64 SHA-256 of a certificate's public key) is trusted for TLS, so a test CA needs no store.
'use strict';
const { chromium } = require('playwright-core');

const [origin, expected, spki] = process.argv.slice(2);

async function main() {
  const browser = await chromium.launch({
    executablePath: process.env.WYN_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
      '--ignore-certificate-errors-spki-list=' + spki],
  });
  let code = 1;
  try {
    const page = await browser.newPage();
    page.on('pageerror', (e) => console.log('PAGEERROR ' + e.message));
    await page.goto(origin + '/wynWebSockets.js', { timeout: 20000 });
    const lines = await page.evaluate(async ([base, want]) => {
      const out = [];
      const wsBase = base.replace(/^https:/, 'wss:');
      const sockets = [];
      const open = (n) => new Promise((resolve) => {
        const ws = new WebSocket(wsBase + '/chat');
        sockets.push(ws);
        ws.onopen = () => ws.send('hello ' + n);
        ws.onmessage = (e) => resolve('SOCKET ' + n + ' ' + e.data);
        ws.onclose = (e) => resolve('FAIL socket ' + n + ' closed ' + e.code);
      });
      const timeout = (ms, what) => new Promise((resolve) => setTimeout(() => resolve('FAIL ' + what), ms));
      out.push(...(await Promise.all([1, 2].map((n) => Promise.race([open(n), timeout(15000, 'socket ' + n)])))));
      try {
        const r = await fetch(base + '/wynWebSockets.js', { cache: 'no-store' });
        const body = await r.text();
        const entries = performance.getEntriesByName(base + '/wynWebSockets.js');
        const protocol = entries.length ? entries[entries.length - 1].nextHopProtocol : '?';
        out.push('FETCH ' + r.status + ' ' + protocol + ' ' + body.length);
      } catch (e) {
        out.push('FAIL fetch ' + e.message);
      }
      out.push('SOCKETS OPEN ' + sockets.filter((s) => s.readyState === WebSocket.OPEN).length);
      sockets.forEach((s) => { s.onclose = null; s.close(1000); });
      out.push(await Promise.race([
        new Promise((resolve) => {
          const es = new EventSource(base + '/events');
          es.onmessage = (e) => {
            if (e.data === want) {
              es.close();
              resolve('EVENT ' + e.data);
            }
          };
        }),
        timeout(15000, 'event stream'),
      ]));
      return out;
    }, [origin, expected]);
    for (const l of lines) console.log(l);
    if (!lines.some((l) => l.startsWith('FAIL'))) {
      console.log('DONE');
      code = 0;
    }
  } finally {
    await browser.close();
  }
  process.exit(code);
}

main().catch((e) => {
  console.log('ERROR ' + e.message);
  process.exit(2);
});
