// Drives headless chromium through the upload form of `pallun serve` and
// prints what it saw as one JSON object on standard output.
//
//   node upload_form.mjs '{"url": ..., "chromium": ..., "locale": "zh-CN", "javascript": true,
//                          "title": ..., "steps": [...], "screenshots": DIR}'
// ("ignoreHTTPSErrors": true accepts a self-signed certificate.)
//
// Steps, each run on a freshly loaded form:
//   {"do": "choose", "files": [PATH, ...]}             choose files, submit, read the result page
//   {"do": "drop", "choose": [PATH], "drop": [PATH]}   choose, then drag more in, submit, read
//   {"do": "cancel", "files": [PATH]}                  submit on a throttled link, watch the
//                                                      progress line, cancel
//   {"do": "look"}                                     the empty form
//   {"do": "check", "files": [PATH, ...]}              choose files, read the list the page
//                                                      shows and the send button, do not send
//   {"do": "insist", "files": [PATH, ...]}             choose, tick "send the refused files
//                                                      too", submit, read the result page
//   {"do": "send", "files": [PATH, ...]}               choose and submit as the page allows
//                                                      (refused files left out), read the result
// "viewport": {"width": W, "height": H} sets the window; each step reports the
// page's width (scrollWidth) as it ended.
import { chromium } from 'playwright-core';
import { readFileSync } from 'node:fs';
import { basename } from 'node:path';

const job = JSON.parse(process.argv[2]);
const args = [];
// The sandbox cannot start as root; an unprivileged run keeps it.
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');

async function readResult(page) {
  await page.waitForSelector('#fields', { timeout: 30000 });
  return {
    lang: await page.getAttribute('html', 'lang'),
    verdict: await page.textContent('#verdict'),
    rows: await page.$$eval('#fields tbody tr', (trs) => trs.map((tr) => Array.from(tr.cells, (td) => td.textContent))),
    detailsOpen: await page.$eval('#details', (d) => d.open),
    visibleText: await page.evaluate(() => document.body.innerText),
    currError: await page.textContent('#currerror'),
    errors: await page.textContent('#errors'),
  };
}

// Drops files on the drop zone as a drag from the desktop would.
async function dropFiles(page, paths) {
  const files = paths.map((p) => ({ name: basename(p), data: readFileSync(p).toString('base64') }));
  const transfer = await page.evaluateHandle((list) => {
    const dt = new DataTransfer();
    for (const f of list) {
      const bytes = Uint8Array.from(atob(f.data), (c) => c.charCodeAt(0));
      dt.items.add(new File([bytes], f.name, { type: 'application/octet-stream' }));
    }
    return dt;
  }, files);
  for (const type of ['dragenter', 'dragover', 'drop']) {
    await page.dispatchEvent('#drop', type, { dataTransfer: transfer });
  }
}

const browser = await chromium.launch({ executablePath: job.chromium, headless: true, args });
const out = { steps: [] };
try {
  const context = await browser.newContext({
    javaScriptEnabled: job.javascript, locale: job.locale, ignoreHTTPSErrors: Boolean(job.ignoreHTTPSErrors),
    ...(job.viewport ? { viewport: job.viewport } : {}) });
  const page = await context.newPage();
  for (const [i, step] of job.steps.entries()) {
    const form = await page.goto(job.url);
    const seen = {
      formType: form.headers()['content-type'],
      charset: await page.evaluate(() => document.characterSet),
      lang: await page.getAttribute('html', 'lang'),
    };
    await page.fill('input[name="title"]', job.title);
    const shot = (name) => page.screenshot({
      path: `${job.screenshots}/${job.locale}-${job.javascript ? 'js' : 'nojs'}${job.viewport ? '-' + job.viewport.width : ''}-${i}-${name}.png`,
      fullPage: true });
    if (step.do === 'look') {
      seen.accept = await page.getAttribute('input[name="files"]', 'accept');
      seen.visibleText = await page.evaluate(() => document.body.innerText);
    } else if (step.do === 'check') {
      await page.setInputFiles('input[name="files"]', step.files);
      seen.list = await page.$$eval('#list li', (lis) => lis.map((li) => ({ text: li.textContent, refused: li.className === 'no' })));
      seen.send = await page.textContent('#send');
      seen.insistVisible = await page.isVisible('#insist');
      seen.notice = await page.isVisible('#notice') ? await page.textContent('#notice') : '';
    } else if (step.do === 'insist' || step.do === 'send') {
      await page.setInputFiles('input[name="files"]', step.files);
      if (step.do === 'insist') await page.check('#insist');
      await page.click('button[type="submit"]');
      seen.result = await readResult(page);
    } else if (step.do === 'choose') {
      await page.setInputFiles('input[name="files"]', step.files);
      await page.click('button[type="submit"]');
      seen.result = await readResult(page);
    } else if (step.do === 'drop') {
      await page.setInputFiles('input[name="files"]', step.choose);
      await dropFiles(page, step.drop);
      seen.chosen = await page.textContent('#chosen');
      await page.click('button[type="submit"]');
      seen.result = await readResult(page);
    } else if (step.do === 'cancel') {
      // About 2 MB/s up, so the upload takes long enough to watch and cancel.
      const cdp = await context.newCDPSession(page);
      await cdp.send('Network.enable');
      await cdp.send('Network.emulateNetworkConditions',
        { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 2 * 1024 * 1024 });
      await page.setInputFiles('input[name="files"]', step.files);
      await page.click('button[type="submit"]');
      await page.waitForFunction(() => /\d+%/.test(document.getElementById('status').textContent) &&
        parseInt(document.getElementById('status').textContent, 10) > 0, null, { timeout: 30000 });
      seen.progress = await page.textContent('#status');
      await shot('progress');
      seen.cancelVisible = await page.isVisible('#cancel');
      await page.click('#cancel');
      await page.waitForSelector('#notice:not([hidden])', { timeout: 10000 });
      seen.notice = await page.textContent('#notice');
      seen.sendEnabled = await page.isEnabled('#send');
      await cdp.send('Network.emulateNetworkConditions',
        { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
      await cdp.detach();
    } else if (step.do === 'nothing') {
      await page.click('button[type="submit"]');
      if (job.javascript) {
        seen.notice = await page.textContent('#notice');
      } else {
        seen.result = await readResult(page);
      }
    }
    seen.width = await page.evaluate(() => document.documentElement.scrollWidth);
    await shot(step.do);
    out.steps.push(seen);
  }
  console.log(JSON.stringify(out));
} finally {
  await browser.close();
}
