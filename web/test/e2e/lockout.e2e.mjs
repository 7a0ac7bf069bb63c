// Every test here shares one address with the server's one-minute lock after a failed pickup, so
// the tests that fake the lock come first and the one that earns a real lock comes last.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, newContext, openView } from './support.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.stop(); });

async function shareText(text) {
  const form = new FormData();
  form.append('text', text);
  form.append('expire_style', 'day');
  form.append('expire_value', '1');
  const res = await fetch(`${server.base}/share/text/`, { method: 'POST', body: form });
  return (await res.json()).detail.code;
}

// Seconds shown by the countdown line ("You can try again in 0:42").
async function countdownSeconds(page) {
  const text = await page.locator('.countdown').textContent();
  const [, m, s] = text.match(/(\d+):(\d\d)/);
  return Number(m) * 60 + Number(s);
}

const locked = (retryAfter) => (route) => route.fulfill({
  status: 423, contentType: 'application/json; charset=utf-8',
  headers: retryAfter == null ? {} : { 'Retry-After': String(retryAfter) },
  body: JSON.stringify({ code: 423, message: '请求次数过多，请稍后再试' }),
});

test('while locked the field does not send; a complete code goes once when the lock ends', async () => {
  const code = await shareText('after the lock');
  const context = await newContext(browser);
  const page = await context.newPage();
  const selects = [];
  page.on('request', (r) => { if (r.url().endsWith('/share/select/')) selects.push(JSON.parse(r.postData()).code); });
  await openView(page, '#/');
  await page.route('**/share/select/', locked(3), { times: 1 });
  const field = page.locator('#code-input');
  await field.fill('00000');
  await page.locator('.countdown').waitFor();
  assert.ok(await countdownSeconds(page) <= 3);
  assert.doesNotMatch(await page.locator('#code-error').textContent(), /[\u4e00-\u9fff]/);
  await field.pressSequentially(code);
  await field.press('Enter');
  await page.waitForTimeout(500);
  assert.deepEqual(selects, ['00000']);
  await page.locator('.result-card').waitFor({ timeout: 6000 });
  assert.deepEqual(selects, ['00000', code]);
  await assert.doesNotReject(page.locator('.result-card .markdown', { hasText: 'after the lock' }).waitFor());
  await context.close();
});

test('the countdown follows Retry-After, and without it a minute from the reply', async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  await openView(page, '#/');
  await page.route('**/share/select/', locked(37), { times: 1 });
  await page.locator('#code-input').fill('11111');
  await page.locator('.countdown').waitFor();
  const withHeader = await countdownSeconds(page);
  assert.ok(withHeader <= 37 && withHeader >= 35, `countdown ${withHeader} for Retry-After 37`);

  await page.reload();
  await page.route('**/share/select/', locked(null), { times: 1 });
  await page.locator('#code-input').fill('22222');
  await page.locator('.countdown').waitFor();
  const fallback = await countdownSeconds(page);
  assert.ok(fallback <= 60 && fallback >= 58, `countdown ${fallback} without Retry-After`);
  // The live region speaks when the lock starts, not on every tick.
  const live = page.locator('.code-form [aria-live]');
  const first = await live.textContent();
  await page.waitForTimeout(2200);
  assert.equal(await live.textContent(), first);
  assert.equal(await page.locator('.countdown').getAttribute('aria-live'), null);
  await context.close();
});

// Runs last: it earns the server's real lock for this address.
test('a real failed pickup: not-found text, then the 423 countdown matches the server\'s Retry-After', async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  await openView(page, '#/');
  await page.locator('#code-input').fill('00001');
  await assert.doesNotReject(page.locator('#code-error', { hasText: 'No share has this code — check it' }).waitFor());
  const afterMiss = await countdownSeconds(page);
  assert.ok(afterMiss >= 58 && afterMiss <= 60, `countdown ${afterMiss} after a miss`);

  // A fresh page knows nothing of the lock; the server's 423 tells it how long is left.
  await page.waitForTimeout(3000);
  await page.reload();
  const reply = page.waitForResponse((r) => r.url().endsWith('/share/select/'));
  await page.locator('#code-input').fill('00002');
  const res = await reply;
  assert.equal(res.status(), 423);
  const retryAfter = Number(res.headers()['retry-after']);
  assert.ok(Number.isInteger(retryAfter), 'the 423 reply carries Retry-After in seconds');
  await page.locator('.countdown').waitFor();
  assert.ok(Math.abs(await countdownSeconds(page) - retryAfter) <= 2);
  await context.close();
});
