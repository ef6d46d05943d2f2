// The peer engine's side of the content-blocking benchmark: builds
// @ghostery/adblocker from the same lists and times every request of the
// same corpus. argv: node_modules folder, corpus JSON. Prints JSON timings.
const fs = require('fs');
const path = require('path');
const { FiltersEngine, Request } = require(path.join(process.argv[2], '@ghostery/adblocker'));
const input = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const text = input.lists.map((p) => fs.readFileSync(p, 'utf8')).join('\n');
// The build's peak memory as ours is measured: the peak resident size since a
// reset, less the size before.
const statusKb = (field) => Number(fs.readFileSync('/proc/self/status', 'utf8').match(new RegExp(field + ':\\s*(\\d+)'))[1]);
fs.writeFileSync('/proc/self/clear_refs', '5');
const rssBefore = statusKb('VmRSS');
let t0 = process.hrtime.bigint();
const engine = FiltersEngine.parse(text, { loadCosmeticFilters: true, loadNetworkFilters: true });
const build_ms = Number(process.hrtime.bigint() - t0) / 1e6;
const build_peak_mb = (statusKb('VmHWM') - rssBefore) / 1024;
const bytes = engine.serialize();
// Its deserialize, the median of five.
const loads = [];
for (let i = 0; i < 5; ++i) {
  t0 = process.hrtime.bigint();
  FiltersEngine.deserialize(bytes);
  loads.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
loads.sort((a, b) => a - b);
const load_ms = loads[2];
// It knows frames only by the browser's names for them; a top-level document
// is asked about as a main frame, which is its own frame.
for (const r of input.requests) {
  if (r[2] === 'subdocument') r[2] = 'sub_frame';
  if (r[2] === 'document') {
    r[2] = 'main_frame';
    r[1] = r[0];
  }
}
// Warm up, then time each request on its own.
for (let i = 0; i < 3; ++i)
  for (const [url, sourceUrl, type] of input.requests) engine.match(Request.fromRawDetails({ url, sourceUrl, type }));
const times = [];
for (const [url, sourceUrl, type] of input.requests) {
  const s = process.hrtime.bigint();
  engine.match(Request.fromRawDetails({ url, sourceUrl, type }));
  times.push(Number(process.hrtime.bigint() - s));
}
times.sort((a, b) => a - b);
process.stdout.write(JSON.stringify({
  median_ns: times[Math.floor(times.length / 2)], p99_ns: times[Math.floor(times.length * 0.99)],
  build_ms, load_ms, build_peak_mb,
}));
