// Tracking-key removal as a browser does it: argv[2] holds a JSON array of
// addresses; answers the cleaned addresses (unchanged when no key was there).
const fs = require('fs');
const keys = ['utm_source', 'utm_medium', 'utm_campaign', 'utm_content', 'utm_term', 'fbclid', 'gclid',
  'mc_eid', 'msclkid', 'twclid', 'igshid', '_ga', '_gl'];
const out = JSON.parse(fs.readFileSync(process.argv[2], 'utf8')).map((text) => {
  let u;
  try { u = new URL(text); } catch (e) { return text; }
  if (!keys.some((k) => u.searchParams.has(k))) return text;
  for (const k of keys) u.searchParams.delete(k);
  return u.href;
});
process.stdout.write(JSON.stringify(out));
