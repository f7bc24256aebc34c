// Opens a page of another origin in headless chromium and, from it, posts a
// file to `pallun serve` with fetch (Authorization set, so the browser sends
// a preflight first). Prints one JSON object per job on standard output.
//
//   node cors_fetch.mjs '{"chromium": ..., "jobs": [{"page": URL, "target": URL, "token": T}, ...]}'
import { chromium } from 'playwright-core';

const job = JSON.parse(process.argv[2]);
const args = [];
// The sandbox cannot start as root; an unprivileged run keeps it.
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');

const browser = await chromium.launch({ executablePath: job.chromium, headless: true, args });
const out = [];
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  for (const item of job.jobs) {
    await page.goto(item.page);
    out.push(await page.evaluate(async ({ target, token, name }) => {
      const form = new FormData();
      form.append('files', new File(['from ' + location.origin], name, { type: 'text/plain' }));
      const headers = { Accept: 'application/json' };
      if (token) headers.Authorization = 'Bearer ' + token;
      try {
        const r = await fetch(target, { method: 'POST', body: form, headers });
        return { origin: location.origin, status: r.status, body: await r.json() };
      } catch (e) {
        return { origin: location.origin, error: String(e) };
      }
    }, item));
  }
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(out) + '\n');
