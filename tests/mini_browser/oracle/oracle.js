// The independent engine: reads {lists: [paths], requests: [[url, source,
// type]], pages: [url]} from argv[2] and answers {blocked: [bool], hide:
// [[selector]]} on stdout.
const fs = require('fs');
const { FiltersEngine, Request } = require('@ghostery/adblocker');
const { getDomain } = require('tldts-experimental');
const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const text = input.lists.map((p) => fs.readFileSync(p, 'utf8')).join('\n');
const engine = FiltersEngine.parse(text, {
  loadCosmeticFilters: true, loadNetworkFilters: true, enableCompression: false,
  // Its optimiser fuses rules into one before $badfilter can cancel them.
  enableOptimizations: false,
});
const out = { blocked: [], filters: [], hide: [] };
// It knows frames only by the browser's names for them: a "document" is a
// top-level one, asked as a browser asks for a main frame.
const typeName = (t) => (t === 'subdocument' ? 'sub_frame' : t === 'document' ? 'main_frame' : t);
for (const [url, sourceUrl, type] of input.requests) {
  // A browser's main frame is its own frame: the page it was left from is no
  // part of its request, as the tab's address becomes the document's.
  const frameUrl = type === 'document' ? url : sourceUrl;
  const r = engine.match(Request.fromRawDetails({ url, sourceUrl: frameUrl, type: typeName(type) }));
  out.blocked.push(!!r.match);
  out.filters.push(r.filter ? r.filter.toString() : (r.exception ? '@@' + r.exception.toString() : ''));
}
for (const url of input.pages) {
  const host = new URL(url).hostname;
  const domain = getDomain(host) || host;
  const { styles } = engine.getCosmeticsFilters({
    url, hostname: host, domain,
    getBaseRules: false, getInjectionRules: false, getExtendedRules: false,
    getRulesFromDOM: false, getRulesFromHostname: true,
  });
  const selectors = [];
  // Only rules that hide: "a,\nb { display: none !important; }".
  for (const m of styles.matchAll(/([^{}]+)\{([^}]*)\}/g)) {
    if (!/^\s*display:\s*none\s*!important;?\s*$/.test(m[2])) continue;
    for (const s of m[1].split(',\n')) if (s.trim()) selectors.push(s.trim());
  }
  out.hide.push(selectors);
}
process.stdout.write(JSON.stringify(out));
