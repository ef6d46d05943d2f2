// Prints one JSON object of events signed by nostr-tools, the shapes our own
// relay client sends, for the frame-check tests.   node sign_events.mjs RELAY_URL
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';

const relay = process.argv[2];
const sk = generateSecretKey();
const other = getPublicKey(generateSecretKey());
const now = Math.floor(Date.now() / 1000);
const hex = (n, c = 'a') => c.repeat(n);
const sign = (kind, tags, content = '') => finalizeEvent({ kind, created_at: now, tags, content }, sk);

const wrapTags = [['p', other], ['vorn-wrap', hex(32, 'b')], ['expiration', String(now + 3600)]];
const lookupTags = [['d', 'card'], ['s', 'x'], ['expiration', String(now + 60)]];
for (let i = 0; i < 16; i++) lookupTags.push(['l', hex(32, (i % 10).toString())]);

const deletionTags = [['k', '1059']];
for (let i = 0; i < 100; i++) deletionTags.push(['e', (i.toString(16).padStart(2, '0')).repeat(32)]);

console.log(JSON.stringify({
  giftWrap: sign(1059, wrapTags, 'sealed'),
  ephemeralWrap: sign(21059, wrapTags, 'sealed'),
  deletion: sign(5, deletionTags),
  auth: sign(22242, [['relay', relay], ['challenge', 'c0ffee']]),
  cardLookup: sign(30078, lookupTags, ''),
  cardRecord: sign(30078, [['d', hex(64, 'C')], ['expiration', String(now + 60)], ['t', hex(32, 'd')]], 'card'),
  roomMessage: sign(9339, [['t', hex(32, 'e')], ['h', hex(64, 'f')]], 'hello'),
  roomDeletion: sign(5, [['e', hex(64, '1')], ['k', '9339']]),
}));
