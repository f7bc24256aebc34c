// Drives the resumable upload page (GET /tus/) in headless chromium:
//   node resumable_page.mjs URL CHROMIUM FILE
// chooses FILE and uploads it on a throttled link, reloads the page once the
// first 8 MiB piece is stored (the upload cut off), chooses the file again
// and lets the page resume it. Prints {"first": ..., "resumed": ..., "outcome": ...}.
import { chromium } from 'playwright-core';

const [url, executablePath, file] = process.argv.slice(2);
const args = [];
// The sandbox cannot start as root; an unprivileged run keeps it.
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath, headless: true, args });
const out = {};
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions',
    { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 4 * 1024 * 1024 });
  await page.goto(url + 'tus/');
  await page.setInputFiles('#files', file);
  await page.click('#send');
  // Past the first piece: the host holds 8 MiB of it.
  await page.waitForFunction(() => {
    const cell = document.querySelector('#uploads tbody tr td:nth-child(2)');
    return cell && /\((\d+) \//.test(cell.textContent) && Number(/\((\d+) \//.exec(cell.textContent)[1]) > 9 * 1024 * 1024;
  }, null, { timeout: 60000 });
  out.first = await page.textContent('#uploads tbody tr td:nth-child(2)');
  await page.reload();
  await cdp.send('Network.emulateNetworkConditions',
    { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  await page.setInputFiles('#files', file);
  await page.click('#send');
  await page.waitForFunction(() => /saved|failed/.test(document.querySelector('#uploads tbody tr td:nth-child(3)')?.textContent || ''),
    null, { timeout: 60000 });
  out.resumed = await page.getAttribute('#uploads tbody tr', 'data-resumed');
  out.outcome = await page.textContent('#uploads tbody tr td:nth-child(3)');
} catch (e) {
  out.error = String(e);
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(out) + '\n');
