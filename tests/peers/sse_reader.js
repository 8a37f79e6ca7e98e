#!/usr/bin/env node
// Reads server-sent events with the eventsource package from the URL given and prints one line per
// event, "EVENT <type> <data as JSON>", then "DONE" after COUNT events (or "ERROR" when the stream fails
// before). Usage: node sse_reader.js URL COUNT
'use strict';
const { EventSource } = require('eventsource');

const [url, countText] = process.argv.slice(2);
const want = parseInt(countText, 10);
let seen = 0;
const es = new EventSource(url);
const done = () => {
  console.log('DONE');
  es.close();
  process.exit(0);
};
const onEvent = (type) => (ev) => {
  console.log('EVENT ' + type + ' ' + JSON.stringify(ev.data));
  if (++seen === want) done();
};
es.onmessage = onEvent('message');
es.addEventListener('update', onEvent('update'));
es.addEventListener('Ping', onEvent('Ping'));
es.addEventListener('binary', onEvent('binary'));
es.onerror = () => {
  if (seen < want) {
    console.log('ERROR');
    process.exit(1);
  }
};
