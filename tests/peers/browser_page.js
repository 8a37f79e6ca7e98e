#!/usr/bin/env node
// Opens a page in Debian's headless Chromium (driven by playwright-core, a fresh profile each run) and
// waits until the page's log holds the expected text, then prints "LOG <the log as JSON>" and exits 0;
// on a time-out it prints the log it has and exits 1. A screenshot of the page goes to SHOT.
// Usage: node browser_page.js URL EXPECTED SHOT [SPKI]
// SPKI (base64 SHA-256 of a certificate's public key) is trusted for TLS, so a test CA needs no store.
'use strict';
const { chromium } = require('playwright-core');

const [url, expected, shot, spki] = process.argv.slice(2);

async function main() {
  const args = ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'];
  if (spki) args.push('--ignore-certificate-errors-spki-list=' + spki);
  const browser = await chromium.launch({
    executablePath: process.env.WYN_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args,
  });
  let code = 1;
  try {
    const page = await browser.newPage();
    page.on('console', (m) => console.log('CONSOLE ' + m.text()));
    page.on('pageerror', (e) => console.log('PAGEERROR ' + e.message));
    await page.goto(url, { timeout: 20000 });
    try {
      await page.waitForFunction(
        (text) => document.getElementById('log').textContent.includes(text), expected, { timeout: 20000 });
      code = 0;
    } catch (e) {
      console.log('TIMEOUT ' + e.message.split('\n')[0]);
    }
    const log = await page.evaluate(() => document.getElementById('log').textContent);
    console.log('LOG ' + JSON.stringify(log));
    await page.screenshot({ path: shot });
  } finally {
    await browser.close();
  }
  process.exit(code);
}

main().catch((e) => {
  console.log('ERROR ' + e.message);
  process.exit(2);
});
