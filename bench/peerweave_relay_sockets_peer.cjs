// The plain Node `ws` client beside bench_peerweave_relay_sockets: connects to
// the local relay, asks for the same flood and prints the milliseconds from
// the connection's start to the last byte.
//   NODE_PATH=<relay node_modules> node peerweave_relay_sockets_peer.cjs URL CA COUNT SIZE
const { readFileSync } = require('node:fs');
const WebSocket = require('ws');

const [url, ca, count, size] = process.argv.slice(2);
const started = process.hrtime.bigint();
const ws = new WebSocket(url, { ca: readFileSync(ca), maxPayload: 66048 });
let received = 0;
ws.on('open', () => ws.send(JSON.stringify(['CLOSE', `flood-${count}-${size}`])));
ws.on('message', () => {
  received += 1;
  if (received === Number(count)) {
    console.log(Number(process.hrtime.bigint() - started) / 1e6);
    ws.terminate();
  }
});
ws.on('error', (error) => { console.error(String(error)); process.exit(1); });
