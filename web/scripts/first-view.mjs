// First view of the Pick up page on a throttled phone: 1.6 Mbps down, 750 kbps up, 150 ms round trip,
// CPU four times slower. Prints the bytes that crossed the wire, the requests, the time until the code
// field is ready, and the requests of a repeat view (same browser, page reloaded). The modules that the
// page fetches once it has settled, after the field is ready (Markdown, the Send view), are counted
// apart.
//
// Field ready is the page's own clock from the start of the navigation to the first frame that shows
// the field, as a user sees it. The time until Playwright's wait for the field returns is printed
// beside it: under the CPU throttling its own checks in the page lag the page by some 0.4 s.
//   QUILLET_BIN=../build/quillet node scripts/first-view.mjs
import { startServer, launchBrowser } from '../test/e2e/support.mjs';

const PROFILE = { latency: 150, downloadThroughput: (1.6e6 / 8), uploadThroughput: (750e3 / 8), offline: false };

async function view(page, cdp, url, reload) {
  const sizes = new Map();
  const names = new Map();
  const onResponse = (e) => { sizes.set(e.requestId, 0); names.set(e.requestId, `${e.response.status} ${new URL(e.response.url).pathname} ${e.response.headers['content-encoding'] || e.response.headers['Content-Encoding'] || ''}`); };
  const onFinished = (e) => { if (sizes.has(e.requestId)) sizes.set(e.requestId, e.encodedDataLength); };
  cdp.on('Network.responseReceived', onResponse);
  cdp.on('Network.loadingFinished', onFinished);
  const start = Date.now();
  if (reload) await page.reload({ waitUntil: 'commit' });
  else await page.goto(url, { waitUntil: 'commit' });
  await page.locator('#code-input:not([disabled])').waitFor();
  const waited = Date.now() - start;
  if (!reload) {
    // The modules fetched once the page has settled, so they are counted apart below.
    await Promise.all([/\/markdown-/, /\/Send-/].map((name) => page.waitForResponse((r) => name.test(r.url()), { timeout: 15000 })));
  }
  await page.waitForLoadState('networkidle');
  const ready = await page.evaluate(() => window.fieldShownAt);
  cdp.off('Network.responseReceived', onResponse);
  cdp.off('Network.loadingFinished', onFinished);
  // Modules the page shell does not name (the Markdown and Send modules and the chunks only they import)
  // are fetched once the page has settled.
  const shell = new Set(await page.evaluate(() => [...document.querySelectorAll('script[src], link[href]')]
    .map((e) => new URL(e.src || e.href, location.href).pathname)));
  const idle = [...names].filter(([, name]) => {
    const file = name.split(' ')[1];
    return file.startsWith('/assets/') && file.endsWith('.js') && !shell.has(file);
  }).map(([id]) => id);
  const idleBytes = idle.reduce((sum, id) => sum + sizes.get(id), 0);
  for (const id of idle) sizes.delete(id);
  if (process.env.VERBOSE) for (const [id, n] of sizes) console.log(`  ${names.get(id)} ${n} B`);
  const fromCache = [...sizes.values()].filter((n) => n === 0).length;
  const bytes = [...sizes.values()].reduce((a, b) => a + b, 0);
  return { bytes, requests: sizes.size - fromCache, ready, waited, idleBytes };
}

const server = await startServer();
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, locale: 'en-US' });
  const page = await context.newPage();
  // The first frame in which the field has a size and is not hidden, by the page's clock.
  await page.addInitScript(() => {
    const look = () => {
      const field = document.getElementById('code-input');
      const box = field?.getBoundingClientRect();
      if (box && box.width > 0 && getComputedStyle(field).visibility !== 'hidden') window.fieldShownAt = performance.now();
      else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', PROFILE);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
  const first = await view(page, cdp, `${server.base}/#/`, false);
  const repeat = await view(page, cdp, '', true);
  const s = (ms) => (ms / 1000).toFixed(2);
  console.log(`first view:  ${first.bytes} B over the wire in ${first.requests} requests, field ready at ${s(first.ready)} s (Playwright's wait: ${s(first.waited)} s); then ${first.idleBytes} B of Markdown and Send modules once settled`);
  console.log(`repeat view: ${repeat.bytes} B over the wire in ${repeat.requests} requests, field ready at ${s(repeat.ready)} s (Playwright's wait: ${s(repeat.waited)} s)`);
  console.log('targets:     first view at most 40960 B, field ready at most 1.00 s, repeat view at most 2 requests');
} finally {
  await browser.close();
  await server.stop();
}
