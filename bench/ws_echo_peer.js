// The independent WebSocket echo server that bench/ws.sh sets beside the
// library's: Node's `ws` package, uncompressed, each message sent back with
// its type. NODE_PATH must lead to the package.
//
//   node ws_echo_peer.js PORT
//
// Prints "listening PORT ws VERSION" once it accepts connections; ends on
// SIGTERM or SIGINT.
'use strict';

const { WebSocketServer } = require('ws');

function wsVersion() {
  try {
    return require('ws/package.json').version;
  } catch (e) {
    return 'unknown';
  }
}

const port = Number(process.argv[2]);
if (!Number.isInteger(port) || port <= 0 || port > 65535) {
  console.error('usage: node ws_echo_peer.js PORT');
  process.exit(2);
}

const wss = new WebSocketServer({ host: '127.0.0.1', port, perMessageDeflate: false });
wss.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  ws.on('error', () => ws.terminate());
});
wss.on('listening', () => console.log(`listening ${port} ws ${wsVersion()}`));
wss.on('error', (e) => {
  console.error(`ws_echo_peer: ${e.message}`);
  process.exit(1);
});
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
