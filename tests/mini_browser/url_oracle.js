// Reads cases from argv[2] (JSON), answers with Node's own URL and
// URLSearchParams on stdout (JSON), one result per case.
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = { urls: [], forms: [] };
for (const [input, base] of cases.urls) {
  try {
    out.urls.push(new URL(input, base === null ? undefined : base).href);
  } catch (e) {
    out.urls.push(null);
  }
}
for (const text of cases.forms) {
  const p = new URLSearchParams(text);
  out.forms.push({ pairs: [...p], serialised: p.toString() });
}
process.stdout.write(JSON.stringify(out));
