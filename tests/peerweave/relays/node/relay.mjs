// A small wss relay for the relay socket tests: echoes every text frame and
// logs it (one JSON line per frame) so a test can tell what reached it.
// A few subscription ids of a CLOSE frame ask for misbehaviour:
//   "binary" sends a binary frame, "big" a text of 66,049 bytes,
//   "flood-<n>-<size>" n texts of <size> bytes, "ping-<size>" a ping.
//   node relay.mjs PORT CERT KEY LOGFILE [ADDRESS]   (ADDRESS: 127.0.0.1)
import { appendFileSync } from 'node:fs';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { WebSocketServer } from 'ws';

const [port, cert, key, log, address = '127.0.0.1'] = process.argv.slice(2);
const server = createServer({ cert: readFileSync(cert), key: readFileSync(key) });
const wss = new WebSocketServer({ server, maxPayload: 64 * 1024 * 1024 });
let connections = 0;

wss.on('connection', (ws) => {
  connections += 1;
  appendFileSync(log, JSON.stringify({ connection: connections }) + '\n');
  ws.on('message', (data, isBinary) => {
    const text = data.toString();
    appendFileSync(log, JSON.stringify({ frame: text.length > 200 ? text.slice(0, 200) : text, bytes: data.length }) + '\n');
    let parsed = null;
    try { parsed = JSON.parse(text); } catch { }
    const sub = Array.isArray(parsed) && parsed[0] === 'CLOSE' ? String(parsed[1]) : '';
    if (sub === 'binary') return ws.send(Buffer.from([1, 2, 3]), { binary: true });
    if (sub === 'big') return ws.send('x'.repeat(66049));
    if (sub.startsWith('flood-')) {
      const [, n, size] = sub.split('-');
      for (let i = 0; i < Number(n); i++) ws.send('y'.repeat(Number(size)));
      return;
    }
    if (sub.startsWith('ping-')) return ws.ping(Buffer.alloc(Number(sub.split('-')[1])));
    ws.send(text);
  });
  ws.on('close', () => appendFileSync(log, JSON.stringify({ closed: true }) + '\n'));
});

server.listen(Number(port), address, () => console.log('ready'));
