import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, newContext, openView, setSettings, shareFile } from './support.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.stop(); });

const LONG = `${'quarterly-report-with-a-name-nobody-will-ever-read-in-full-'.repeat(4)}final.pdf`;

// Buttons, fields and selects in view that are smaller than 44 × 44 px, measured once every running
// animation (a card or dialog scaling in) has ended: mid-animation a 44 px button measures 43.9.
function smallTargets(page) {
  return page.evaluate(async () => {
    await Promise.all(document.getAnimations().map((animation) => animation.finished.catch(() => {})));
    return [...document.querySelectorAll('button, input:not([type=file]):not(.sr-only), select, textarea, .segment')]
    .filter((el) => el.offsetParent !== null && !el.closest('.sr-only, .skip-link'))
    .map((el) => ({ el, box: el.getBoundingClientRect() }))
    .filter(({ box }) => box.width > 0 && (box.width < 44 || box.height < 44))
    .map(({ el, box }) => `${el.tagName.toLowerCase()}.${el.className} "${(el.textContent || el.getAttribute('aria-label') || '').trim()}" ${box.width.toFixed(1)}×${box.height.toFixed(1)}`);
  });
}

const overflowsSideways = (page) => page.evaluate(() => document.documentElement.scrollWidth > document.documentElement.clientWidth);

test('on a 320 px phone every tap target is at least 44 px and long names wrap without sideways scrolling', async () => {
  const code = await shareFile(LONG, Buffer.from('%PDF-1.4 nothing'));
  const context = await newContext(browser, { viewport: { width: 320, height: 640 }, hasTouch: true, isMobile: true });
  const page = await context.newPage();

  await openView(page, '#/send');
  await page.locator('#file-input').setInputFiles({ name: LONG, mimeType: 'application/pdf', buffer: Buffer.from('x') });
  await page.locator('.chip').waitFor();
  assert.deepEqual(await smallTargets(page), []);
  assert.equal(await overflowsSideways(page), false, 'send view scrolls sideways');
  // End to end on: the switch, the choice of words and the words themselves.
  await page.getByRole('switch', { name: 'End-to-end' }).check();
  await page.locator('.e2e-phrase').waitFor();
  assert.deepEqual(await smallTargets(page), []);
  assert.equal(await overflowsSideways(page), false, 'the words scroll sideways');
  await page.getByRole('switch', { name: 'End-to-end' }).uncheck();
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.locator('.sent-card').waitFor();
  assert.deepEqual(await smallTargets(page), []);
  assert.equal(await overflowsSideways(page), false, 'result scrolls sideways');

  await openView(page, '#/');
  await page.locator('#code-input').fill(code);
  await page.locator('.result-card').waitFor();
  await page.locator('.history-row').waitFor();
  assert.deepEqual(await smallTargets(page), []);
  const keyboard = await page.locator('.keyboard-switch').boundingBox();
  assert.ok(keyboard.width >= 44 && keyboard.height >= 44, `ABC switch ${keyboard.width}×${keyboard.height}`);
  assert.equal(await overflowsSideways(page), false, 'retrieve view scrolls sideways');
  await context.close();
});

test('a very long text: the raw view shows a capped part first, then all of it on request', async () => {
  const text = `${'word '.repeat(30000)}\nthe end`;
  const context = await newContext(browser);
  const page = await context.newPage();
  await page.route('**/share/select/', (route) => route.fulfill({
    status: 200, contentType: 'application/json; charset=utf-8',
    body: JSON.stringify({ code: 200, message: 'ok', detail: { code: '12345', name: 'Text', size: text.length, text } }),
  }));
  await openView(page, '#/');
  await page.locator('#code-input').fill('12345');
  await page.locator('.result-card .markdown').waitFor();
  await page.getByRole('button', { name: 'Raw' }).click();
  const raw = page.locator('.raw-text');
  assert.equal((await raw.textContent()).length, 100000);
  await page.getByRole('button', { name: 'Show all' }).click();
  assert.equal(await raw.textContent(), text);
  await context.close();
});

test('the Share… button hands the pickup link to the system share sheet where there is one', async () => {
  const context = await newContext(browser);
  await context.addInitScript(() => {
    window.__shared = [];
    navigator.share = async (data) => { window.__shared.push(data); };
  });
  const page = await context.newPage();
  await openView(page, '#/send');
  await page.getByRole('radio', { name: 'Text' }).check();
  await page.locator('#send-text').fill('shared by the sheet');
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.locator('.sent-card').waitFor();
  const code = (await page.locator('.code-cells .sr-only').textContent()).trim();
  await page.getByRole('button', { name: 'Share…' }).click();
  assert.deepEqual(await page.evaluate(() => window.__shared), [{ url: `${server.base}/#/?code=${code}` }]);
  await context.close();
});

test('with guest uploads off the send view says so and offers the sign-in', async () => {
  await setSettings(server.password, { openUpload: 0 });
  const context = await newContext(browser);
  try {
    const page = await context.newPage();
    await openView(page, '#/send');
    const note = page.locator('.guest-note');
    await assert.doesNotReject(note.filter({ hasText: 'Guest uploads are off on this site' }).waitFor());
    await note.getByRole('link', { name: 'Admin sign-in' }).click();
    await page.waitForURL(/#\/login$/);
  } finally {
    await context.close();
    await setSettings(server.password, { openUpload: 1 });
  }
});

test('the page links a web app manifest for the home screen, and its icons load at their sizes', async () => {
  const context = await newContext(browser, { viewport: { width: 390, height: 844 }, isMobile: true });
  const page = await context.newPage();
  await openView(page, '#/');
  const href = await page.locator('link[rel=manifest]').evaluate((link) => link.href);
  const manifest = await page.evaluate(async (url) => (await fetch(url)).json(), href);
  assert.equal(manifest.start_url, '/');
  assert.equal(manifest.display, 'standalone');
  assert.ok(manifest.icons.some((icon) => icon.sizes === '512x512'));
  for (const icon of manifest.icons) {
    const size = await page.evaluate(async (url) => {
      const img = new Image();
      img.src = url;
      await img.decode();
      return `${img.naturalWidth}x${img.naturalHeight}`;
    }, new URL(icon.src, href).href);
    if (icon.sizes !== 'any') assert.equal(size, icon.sizes, icon.src);
  }
  await context.close();
});
