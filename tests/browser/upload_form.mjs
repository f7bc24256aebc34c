// Drives headless chromium through the upload form of `pallun serve`: fills
// the text field, chooses files, submits, and prints what the result page
// shows as one JSON object on standard output.
//
//   node upload_form.mjs '{"url": ..., "chromium": ..., "javascript": true,
//                          "title": ..., "file1": PATH, "files": [PATH, ...], "screenshot": PATH}'
import { chromium } from 'playwright-core';

const job = JSON.parse(process.argv[2]);
const args = [];
// The sandbox cannot start as root; an unprivileged run keeps it.
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');

const browser = await chromium.launch({ executablePath: job.chromium, headless: true, args });
try {
  const context = await browser.newContext({ javaScriptEnabled: job.javascript, locale: 'zh-CN' });
  // The page's upload progress events, as its own handler receives them.
  const progress = [];
  if (job.javascript) {
    await context.exposeFunction('reportUploadProgress', (loaded, total) => progress.push([loaded, total]));
    await context.addInitScript(() => {
      const send = XMLHttpRequest.prototype.send;
      XMLHttpRequest.prototype.send = function (body) {
        this.upload.addEventListener('progress', (e) => window.reportUploadProgress(e.loaded, e.total));
        return send.call(this, body);
      };
    });
  }
  const page = await context.newPage();
  const form = await page.goto(job.url);
  const formType = form.headers()['content-type'];
  const charset = await page.evaluate(() => document.characterSet);
  await page.fill('input[name="title"]', job.title);
  await page.setInputFiles('input[name="file1"]', job.file1);
  await page.setInputFiles('input[name="files"]', job.files);
  await page.click('button[type="submit"]');
  await page.waitForSelector('#fields', { timeout: 30000 });
  const rows = await page.$$eval('#fields tbody tr', (trs) =>
    trs.map((tr) => Array.from(tr.cells, (td) => td.textContent)));
  const text = async (selector) => page.textContent(selector);
  const result = {
    formType,
    charset,
    rows,
    saveAll: await text('#saveall'),
    currError: await text('#currerror'),
    errors: await text('#errors'),
    progress,
  };
  await page.screenshot({ path: job.screenshot, fullPage: true });
  console.log(JSON.stringify(result));
} finally {
  await browser.close();
}
