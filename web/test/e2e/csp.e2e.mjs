// The page and its main flows run under the page's own Content-Security-Policy without a single violation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { startServer, launchBrowser, newContext, openView, setSettings, eventually, signIn } from './support.mjs';

let server;
let browser;
const violations = [];
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  // A background from another host and a name that tries to end the title: both must stay harmless.
  await setSettings(server.password, {
    background: 'https://images.invalid/bg.png',
    name: 'Drop </title><script>window.__ran = 1</script>',
  });
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// A context whose every page reports policy violations, both as the browser's console lines and as the
// document's securitypolicyviolation events (the script that listens is the test's own, added outside
// the page's policy).
async function watchedContext(seen = violations) {
  const context = await newContext(browser);
  await context.exposeBinding('__reportViolation', (_source, text) => seen.push(text));
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__reportViolation(`${e.effectiveDirective} blocked ${e.blockedURI || 'inline'} at ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  context.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) seen.push(m.text());
  });
  return context;
}

test('the page shell carries its policy and the protective headers', async () => {
  const res = await fetch(`${server.base}/`);
  const policy = res.headers.get('content-security-policy');
  assert.match(policy, /default-src 'self'/);
  assert.match(policy, /script-src 'self'( 'sha256-[A-Za-z0-9+/]+=*')*;/);
  assert.match(policy, /frame-ancestors 'none'/);
  assert.match(policy, /base-uri 'none'/);
  assert.doesNotMatch(policy, /unsafe-inline|unsafe-eval/);
  assert.equal(res.headers.get('referrer-policy'), 'no-referrer');
  assert.equal(res.headers.get('x-content-type-options'), 'nosniff');
  const html = await res.text();
  assert.match(html, /<title>Drop &lt;\/title&gt;&lt;script&gt;/);
});

test('text with a foreign Markdown image: sent, picked up, no address leaks', async () => {
  const sender = await watchedContext();
  const page = await sender.newPage();
  await openView(page, '#/send');
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  await page.getByRole('radio', { name: 'Text' }).check();
  await page.getByRole('textbox', { name: 'Text', exact: true })
    .fill('# Notes\n\n![chart](http://images.invalid/chart.png)\n\n**bold** and `code`');
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.locator('.sent-card').waitFor();
  const code = (await page.locator('.code-cells .sr-only').textContent()).trim();

  const receiver = await watchedContext();
  const reader = await receiver.newPage();
  const foreign = [];
  reader.on('request', (r) => { if (r.url().includes('images.invalid')) foreign.push(r); });
  await openView(reader, `?code=${code}`);
  // The text's own heading sits below the view's h1.
  await reader.locator('.result-card .markdown h2', { hasText: 'Notes' }).waitFor();
  // Images from other sites wait for the reader's say-so; then they load under the policy.
  const chartAsked = reader.waitForRequest((r) => r.url().endsWith('/chart.png'));
  await reader.getByRole('button', { name: 'Show images from other sites' }).click();
  await reader.frameLocator('.result-card iframe.text-frame').locator('.markdown img').waitFor({ state: 'attached' });
  await chartAsked;
  // The Markdown image may load, and it goes without a referrer. Nothing that leaves for another host
  // names the page's path or its pickup code (Chromium gives the CSS background the origin alone).
  const chart = foreign.find((r) => r.url().endsWith('/chart.png'));
  assert.ok(chart, 'the Markdown image is allowed to load');
  assert.equal((await chart.headerValue('referer')) || '', '');
  for (const r of foreign) {
    const referer = (await r.headerValue('referer')) || '';
    assert.ok(!referer.includes(code) && !referer.includes('?'), `${r.url()} was sent ${referer}`);
  }
  await receiver.close();
  await sender.close();
  assert.deepEqual(violations, []);
});

test('a file is sent and downloaded, display settings changed', async () => {
  const context = await watchedContext();
  const page = await context.newPage();
  await openView(page, '#/send');
  await page.locator('#file-input').setInputFiles({ name: 'notes.bin', mimeType: 'application/octet-stream', buffer: randomBytes(4096) });
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.locator('.sent-card').waitFor();
  const code = (await page.locator('.code-cells .sr-only').textContent()).trim();

  const picker = await context.newPage();
  await openView(picker, '#/');
  const download = picker.waitForEvent('download');
  await picker.getByLabel('Pickup code').fill(code);
  await picker.getByRole('button', { name: 'Download' }).click();
  assert.equal((await download).suggestedFilename(), 'notes.bin');

  await picker.getByRole('button', { name: 'Display settings' }).click();
  await picker.getByRole('radio', { name: '中文' }).check();
  await picker.getByRole('radio', { name: '深色' }).check();
  await picker.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  await picker.reload();
  await picker.getByRole('heading', { name: '取件码' }).waitFor();
  await context.close();
  assert.deepEqual(violations, []);
});

test('the administrator signs in and walks the dashboard, shares and settings', async () => {
  const context = await watchedContext();
  const page = await context.newPage();
  await signIn(page, server.password);
  await page.locator('.stat-figure').first().waitFor();
  await page.getByRole('link', { name: 'Shares' }).first().click();
  await page.locator('table.shares').waitFor();
  await page.getByRole('link', { name: 'Settings' }).first().click();
  await page.getByLabel('Name', { exact: true }).fill('Team drop box');
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.getByText('Settings saved').waitFor();
  await context.close();
  assert.deepEqual(violations, []);
});

test('the watch hears a violation when there is one, and the page runs no injected script', async () => {
  const seen = [];
  const context = await watchedContext(seen);
  const page = await context.newPage();
  await openView(page, '#/');
  await page.evaluate(() => {
    const s = document.createElement('script');
    s.textContent = 'window.__injected = 1';
    document.body.append(s);
  });
  await eventually(() => seen.some((v) => /script-src/.test(v)), 'a script-src violation is reported');
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  await context.close();
});

test('no other site can frame the page', async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  await page.setContent(`<iframe src="${server.base}/#/admin/dashboard"></iframe>`);
  const frame = await (await page.waitForSelector('iframe')).contentFrame();
  await frame.waitForLoadState('load');
  // A blocked frame shows the browser's error page: the application never starts in it.
  assert.equal(await frame.locator('#app').count(), 0);
  await context.close();
});
