// Turns the real request corpus (a TypeScript module of
// `export default [{ filters, sourceUrl, type, url }, …]`) into JSON
// [[url, sourceUrl, type], …]. argv: requests.ts, output file.
const fs = require('fs');
const vm = require('vm');
const text = fs.readFileSync(process.argv[2], 'utf8');
const at = text.indexOf('export default');
if (at < 0) throw new Error('no default export in ' + process.argv[2]);
// The module is one array literal: evaluated alone, in a context of its own.
const requests = vm.runInNewContext('(' + text.slice(at + 'export default'.length).replace(/;\s*$/, '') + ')', {});
fs.writeFileSync(process.argv[3], JSON.stringify(requests.map((r) => [r.url, r.sourceUrl, r.type])));
