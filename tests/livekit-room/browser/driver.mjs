// LiveKit's browser SDK (livekit-client) in Debian's Chromium as an outside
// peer of our room client. Serves the page and the SDK on 127.0.0.1, drives
// the browser with playwright-core, and speaks the Node peer's line protocol:
// one JSON line per room event on standard output, one JSON command per line
// on standard input (leaving on "leave" or the end of input).
//   VORN_LK_URL, VORN_LK_TOKEN, VORN_LK_E2EE_KEY for end-to-end encryption
//   (media and data) with that shared key, VORN_LK_DYNACAST=1 for dynacast,
//   VORN_LK_ADAPTIVE=1 for adaptive streaming into 160×90 video tiles.
// Commands: {"op":"data","text":"..."}, {"op":"publish_tone"} (660 Hz),
// {"op":"publish_video","simulcast":bool} (a 640×360 canvas, VP8),
// {"op":"set_quality","quality":"low"|"medium"|"high"} (of every remote
// video track), {"op":"leave"}. Events: connected, connect_failed, participant_connected,
// track_subscribed, tone {rate, samples} (the heard stretch), video_size {width, height}, data,
// reconnecting, reconnected, disconnected, encryption_error.
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const sdk = join(here, 'node_modules', 'livekit-client', 'dist');
const say = (event) => process.stdout.write(JSON.stringify(event) + '\n');

// The page, its module, and the SDK with its E2EE worker from the page's own origin.
const files = {
  '/': [join(here, 'page.html'), 'text/html'],
  '/page.mjs': [join(here, 'page.mjs'), 'text/javascript'],
  '/livekit-client.esm.mjs': [join(sdk, 'livekit-client.esm.mjs'), 'text/javascript'],
  '/livekit-client.e2ee.worker.mjs': [join(sdk, 'livekit-client.e2ee.worker.mjs'), 'text/javascript'],
};
const server = createServer(async (request, response) => {
  const entry = files[new URL(request.url, 'http://127.0.0.1').pathname];
  if (!entry) {
    response.writeHead(404).end();
    return;
  }
  response.writeHead(200, { 'content-type': entry[1] }).end(await readFile(entry[0]));
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

const args = [
  '--use-fake-ui-for-media-stream',
  '--autoplay-policy=no-user-gesture-required',
  '--allow-loopback-in-peer-connection',
  // Host candidates as addresses, not mDNS names, so ICE pairs on 127.0.0.1.
  '--disable-features=WebRtcHideLocalIpsWithMdns',
];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
const page = await browser.newPage();
await page.exposeFunction('vornSay', (event) => say(event));
page.on('console', (message) => {
  if (message.type() === 'error' || message.type() === 'warning') {
    process.stderr.write(`[page ${message.type()}] ${message.text()}\n`);
  }
});
page.on('pageerror', (error) => say({ event: 'error', error: String(error) }));
await page.goto(`${origin}/`);
await page.waitForFunction(() => typeof window.vornStart === 'function');

async function finish(code) {
  await page.evaluate(() => window.vornLeave()).catch(() => {});
  await browser.close().catch(() => {});
  server.close();
  say({ event: 'left' });
  process.exit(code);
}

const env = process.env;
const connected = await page.evaluate((config) => window.vornStart(config), {
  url: env.VORN_LK_URL,
  token: env.VORN_LK_TOKEN,
  key: env.VORN_LK_E2EE_KEY ?? '',
  dynacast: env.VORN_LK_DYNACAST === '1',
  adaptive: env.VORN_LK_ADAPTIVE === '1',
});
if (!connected) await finish(1);

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  const command = JSON.parse(line);
  if (command.op === 'leave') break;
  await page.evaluate((c) => window.vornCommand(c), command);
}
await finish(0);
