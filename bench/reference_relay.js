// The reference for the fan-out benchmark: a minimal relay of the dashboard's shape, on Node's
// TLS and the `ws` package. One TLS WebSocket link in (to the core stand-in); every text that
// arrives on it goes to every browser session of a TLS 1.3 WebSocket server.
//
//   node reference_relay.js <listen address> <port> <core URL> <certificate folder> <CA file>
//
// It prints "listening" once its port is open and "linked" once the core's link is up.
'use strict';

const fs = require('fs');
const https = require('https');
const path = require('path');
const { WebSocket, WebSocketServer } = require('ws');

const [address, port, coreUrl, certificates, caFile] = process.argv.slice(2);

const server = https.createServer({
  cert: fs.readFileSync(path.join(certificates, 'fullchain.pem')),
  key: fs.readFileSync(path.join(certificates, 'privkey.pem')),
  minVersion: 'TLSv1.3',
});
const browsers = new Set();
const wss = new WebSocketServer({ server });
wss.on('connection', (browser) => {
  browsers.add(browser);
  browser.on('close', () => browsers.delete(browser));
  browser.on('error', () => browsers.delete(browser));
});

server.listen(Number(port), address, () => {
  console.log('listening');
  const core = new WebSocket(coreUrl, { ca: fs.readFileSync(caFile) });
  core.on('open', () => console.log('linked'));
  core.on('message', (data, isBinary) => {
    for (const browser of browsers) browser.send(data, { binary: isBinary });
  });
  core.on('close', () => process.exit(1));
  core.on('error', (error) => {
    console.error(error.message);
    process.exit(1);
  });
});

process.on('SIGTERM', () => process.exit(0));
