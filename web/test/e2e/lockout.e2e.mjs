// Each test's browser comes from an address of its own, so the server's one-minute lock after a miss that
// one test earns is met by no other, whatever their order.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, newContext, openView, shareText } from './support.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.stop(); });

// A context whose pages note every figure the countdown line ("You can try again in 0:42") shows, from its
// very first render on, in window.__countdowns.
async function countdownContext() {
  const context = await newContext(browser);
  await context.addInitScript(() => {
    const shown = [];
    window.__countdowns = shown;
    new MutationObserver(() => {
      const m = document.querySelector('.countdown')?.textContent.match(/(\d+):(\d\d)/);
      const seconds = m && Number(m[1]) * 60 + Number(m[2]);
      if (m && shown[shown.length - 1] !== seconds) shown.push(seconds);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  return context;
}

// Seconds the countdown line shows now.
async function countdownSeconds(page) {
  const text = await page.locator('.countdown').textContent();
  const [, m, s] = text.match(/(\d+):(\d\d)/);
  return Number(m) * 60 + Number(s);
}

// Waits for the countdown of a lock of `length` seconds that began after `since` (this process's clock). It
// never showed more than the length, and what it shows now is the length less the time gone by since.
async function assertCountdown(page, length, since) {
  await page.locator('.countdown').waitFor();
  const now = await countdownSeconds(page);
  const gone = (Date.now() - since) / 1000;
  const shown = await page.evaluate(() => window.__countdowns);
  assert.ok(Math.max(...shown) <= length, `the countdown showed ${shown.join(', ')} for a lock of ${length} s`);
  assert.ok(now <= length && now >= length - Math.ceil(gone) - 1, `countdown ${now} s, ${gone} s into a lock of ${length} s`);
}

const locked = (retryAfter) => (route) => route.fulfill({
  status: 423, contentType: 'application/json; charset=utf-8',
  headers: retryAfter == null ? {} : { 'Retry-After': String(retryAfter) },
  body: JSON.stringify({ code: 423, message: '请求次数过多，请稍后再试' }),
});

test('while locked the field does not send; a complete code goes once when the lock ends', async () => {
  const code = await shareText('after the lock');
  const context = await countdownContext();
  const page = await context.newPage();
  const selects = [];
  page.on('request', (r) => { if (r.url().endsWith('/share/select/')) selects.push(JSON.parse(r.postData()).code); });
  await openView(page, '#/');
  // Long enough that typing the code and pressing Enter end well inside it on a slow machine.
  await page.route('**/share/select/', locked(8), { times: 1 });
  const field = page.locator('#code-input');
  const since = Date.now();
  await field.fill('00000');
  await assertCountdown(page, 8, since);
  assert.doesNotMatch(await page.locator('#code-error').textContent(), /[\u4e00-\u9fff]/);
  // A lock says nothing about the code tried: it stays in the field, to be replaced by another.
  assert.equal(await field.inputValue(), '00000');
  await field.fill('');
  await field.pressSequentially(code);
  await field.press('Enter');
  await page.waitForTimeout(500);
  assert.ok(await page.locator('.countdown').isVisible(), 'the lock ended before the check');
  assert.deepEqual(selects, ['00000']);
  await page.locator('.result-card').waitFor({ timeout: 30000 });
  assert.deepEqual(selects, ['00000', code]);
  await assert.doesNotReject(page.locator('.result-card .markdown', { hasText: 'after the lock' }).waitFor());
  await context.close();
});

test('the countdown follows Retry-After, and without it a minute from the reply', async () => {
  const context = await countdownContext();
  const page = await context.newPage();
  await openView(page, '#/');
  await page.route('**/share/select/', locked(37), { times: 1 });
  let since = Date.now();
  await page.locator('#code-input').fill('11111');
  await assertCountdown(page, 37, since);

  await page.reload();
  await page.route('**/share/select/', locked(null), { times: 1 });
  since = Date.now();
  await page.locator('#code-input').fill('22222');
  await assertCountdown(page, 60, since);
  // The live region speaks when the lock starts, not on every tick.
  const live = page.locator('.code-form [aria-live]');
  const first = await live.textContent();
  const shownNow = await countdownSeconds(page);
  await page.waitForFunction((before) => {
    const m = document.querySelector('.countdown')?.textContent.match(/(\d+):(\d\d)/);
    return m && Number(m[1]) * 60 + Number(m[2]) <= before - 2;
  }, shownNow);
  assert.equal(await live.textContent(), first);
  assert.equal(await page.locator('.countdown').getAttribute('aria-live'), null);
  await context.close();
});

test('a real failed pickup: not-found text, then the 423 countdown matches the server\'s Retry-After', async () => {
  const context = await countdownContext();
  const page = await context.newPage();
  await openView(page, '#/');
  const since = Date.now();
  await page.locator('#code-input').fill('00001');
  await assert.doesNotReject(page.locator('#code-error', { hasText: 'No share has the code 00001 — check it' }).waitFor());
  await assertCountdown(page, 60, since);

  // A fresh page knows nothing of the lock; the server's 423 tells it how long is left, which by now is
  // less than the minute a page would assume.
  await page.waitForFunction(() => Number(document.querySelector('.countdown')?.textContent.match(/0:(\d\d)/)?.[1] ?? 60) <= 57);
  await page.reload();
  const reply = page.waitForResponse((r) => r.url().endsWith('/share/select/'));
  const asked = Date.now();
  await page.locator('#code-input').fill('00002');
  const res = await reply;
  assert.equal(res.status(), 423);
  const retryAfter = Number(res.headers()['retry-after']);
  assert.ok(Number.isInteger(retryAfter) && retryAfter <= 58, `Retry-After ${res.headers()['retry-after']}`);
  await assertCountdown(page, retryAfter, asked);
  await context.close();
});
