#!/usr/bin/env node
// Runs the checks of browser_checks.js in Debian's headless Chromium (driven by playwright-core, one
// launch, a fresh profile): first in the server's own test page, then in a page of another origin that
// the server accepts (http://localhost:<port of a page server here>), then in one it does not accept
// (http://127.0.0.1:<that port>); then the fall-back again in pages whose browser has no EventSource
// of its own, so that the library's stand-in reads the stream. The page server listens on 127.0.0.1 at
// a port the system picks.
// Prints one line "CHECK ok|FAIL <name>: <detail>" per check and exits 0 when every check passed.
// Usage: node browser_suite.js SERVER_PORT SHOT
'use strict';
const http = require('http');
const path = require('path');
const { chromium } = require('playwright-core');

const [serverPort, shot] = process.argv.slice(2);
const checks = path.join(__dirname, 'browser_checks.js');

function pageServer() {
  const page = '<!DOCTYPE html><html><head><meta charset="utf-8"><title>other origin</title>' +
    '<script src="http://127.0.0.1:' + serverPort + '/wynWebSockets.js"></script></head>' +
    '<body><div id="log"></div></body></html>';
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function main() {
  const pages = await pageServer();
  const other = pages.address().port;
  const browser = await chromium.launch({
    executablePath: process.env.WYN_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  const results = [];
  try {
    const page = await browser.newPage();
    page.on('pageerror', (e) => console.log('PAGEERROR ' + e.message));
    const runIn = async (url, kind) => {
      await page.goto(url, { timeout: 20000 });
      if (!(await page.evaluate(() => typeof window.wynWebSocket === 'function'))) {
        results.push({ name: kind + ' library loaded', ok: false, detail: url });
        return;
      }
      await page.addScriptTag({ path: checks });
      results.push(...(await page.evaluate((k) => window.wynChecks(k), kind)));
    };
    await runIn('http://127.0.0.1:' + serverPort + '/wynWebSockets.html?path=/page', 'all');
    await runIn('http://localhost:' + other + '/cross.html', 'cross');
    await runIn('http://127.0.0.1:' + other + '/cross.html', 'refused');
    await page.screenshot({ path: shot });
    // A browser without an EventSource of its own: the library's stand-in reads the stream.
    await page.addInitScript(() => { delete window.EventSource; });
    await runIn('http://127.0.0.1:' + serverPort + '/wynWebSockets.html?path=/page', 'stand-in');
    await runIn('http://localhost:' + other + '/cross.html', 'stand-in cross');
  } finally {
    await browser.close();
    pages.close();
  }
  for (const r of results) console.log('CHECK ' + (r.ok ? 'ok' : 'FAIL') + ' ' + r.name + ': ' + r.detail);
  process.exit(results.length > 0 && results.every((r) => r.ok) ? 0 : 1);
}

main().catch((e) => {
  console.log('ERROR ' + e.message);
  process.exit(2);
});
