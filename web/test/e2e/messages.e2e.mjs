import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, newContext, openView, shareText, signIn } from './support.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.stop(); });

const CJK = /[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]/;
const SIZES = { phone: { width: 390, height: 844 }, desktop: { width: 1280, height: 800 } };
const COMBOS = ['en-US', 'zh-CN'].flatMap((locale) => Object.keys(SIZES).map((size) => ({ locale, size })));
const NOT_FOUND = { 'en-US': 'No share has the code 99999 — check it', 'zh-CN': '没有取件码为99999的分享，请核对后再试' };

const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

// Fails when any toast's box covers one of the named controls. The boxes are measured once every card and
// toast has risen into place, and two frames later, when the toasts have moved for what the page shows now.
async function assertToastsClear(page, selectors, when) {
  await page.evaluate(async () => {
    await Promise.all(document.getAnimations().map((animation) => animation.finished.catch(() => {})));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  });
  const toasts = await page.locator('.toast').all();
  for (const toast of toasts) {
    const box = await toast.boundingBox();
    if (!box) continue;
    for (const sel of selectors) {
      for (const el of await page.locator(sel).all()) {
        const target = await el.boundingBox();
        if (target) assert.ok(!overlaps(box, target), `${when}: a toast covers ${sel}`);
      }
    }
  }
}

// The regions where the page speaks (the site notice is the operator's own text and is left out).
async function messagesText(page) {
  return (await page.locator('.toasts, .field-error, #code-error, .countdown, .code-form [aria-live]').allTextContents()).join(' ');
}

for (const { locale, size } of COMBOS) {
  test(`${locale} ${size}: toasts stay clear of the header, the tabs, the code field and the result`, async () => {
    const context = await newContext(browser, { locale, viewport: SIZES[size] });
    const page = await context.newPage();
    const header = ['.public-header', '.tabs', '.aa'];

    // Sending: the success toast leaves the new code and its link in view.
    await openView(page, '#/send');
    await page.locator('.segment', { hasText: locale === 'en-US' ? 'Text' : '文本' }).click();
    await page.locator('#send-text').fill('toast check');
    await page.locator('.send-form button[type=submit]').click();
    await page.locator('.sent-card').waitFor();
    await page.locator('.toast').first().waitFor();
    await assertToastsClear(page, [...header, '.code-cells', '#pickup-link', '.sent-card .btn-primary', '.qr-tile'], 'after sending');
    const code = (await page.locator('.code-cells .sr-only').textContent()).trim();
    // Only one toast: the copy result shows beside the link, not as a second toast.
    assert.equal(await page.locator('.toast').count(), 1);

    // A code that matches nothing: the answer shows at the field, in the page's language.
    await page.route('**/share/select/', (route) => route.fulfill({
      status: 404, contentType: 'application/json; charset=utf-8', body: JSON.stringify({ code: 404, message: '文件不存在' }),
    }));
    await openView(page, '#/');
    await page.locator('#code-input').fill('99999');
    await assert.doesNotReject(page.locator('#code-error', { hasText: NOT_FOUND[locale] }).waitFor());
    await assertToastsClear(page, [...header, '#code-input'], 'after a failed pickup');
    if (locale === 'en-US') assert.doesNotMatch(await messagesText(page), CJK);
    await page.unroute('**/share/select/');

    // A success takes the earlier error away.
    await page.reload();
    await page.locator('#code-input').fill(code);
    await page.locator('.result-card').waitFor();
    assert.equal(await page.locator('#code-error').count(), 0);
    await assertToastsClear(page, [...header, '#code-input', '.result-card .actions'], 'after a pickup');
    await context.close();
  });
}

const signInAsAdmin = (page) => signIn(page, server.password);

test('on a small phone the success toast finds a place clear of the new code, its buttons and its QR code', async () => {
  const context = await newContext(browser, { viewport: { width: 360, height: 640 } });
  const page = await context.newPage();
  await openView(page, '#/send');
  await page.getByRole('radio', { name: 'Text' }).check();
  await page.locator('#send-text').fill('small phone');
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.locator('.sent-card').waitFor();
  await page.locator('.toast').first().waitFor();
  await assertToastsClear(page, ['.code-cells', '#pickup-link', '.sent-card .btn', '.qr-tile'], 'after sending');
  // Scrolled to the QR code, the toast moves off it.
  await page.locator('.qr-tile').scrollIntoViewIfNeeded();
  await assertToastsClear(page, ['.qr-tile', '.sent-card .btn'], 'scrolled to the QR code');
  await context.close();
});

for (const size of Object.keys(SIZES)) {
  test(`${size}: a toast of one view is gone on the next, none covers the save bar, and a resting pointer does not keep one`, async () => {
    const code = await shareText('to delete');
    const context = await newContext(browser, { viewport: SIZES[size] });
    const page = await context.newPage();
    await page.clock.install();
    await signInAsAdmin(page);
    // Sizes in whole bytes carry no decimals.
    await page.waitForFunction(() => [...document.querySelectorAll('.stat-figure')].every((e) => e.textContent !== '–'));
    assert.doesNotMatch(await page.locator('main').innerText(), /\d\.\d\d B\b/);
    await page.getByRole('link', { name: 'Shares' }).first().click();
    await page.getByRole('button', { name: `Delete share ${code}` }).click();
    await page.locator('dialog[open]').getByRole('button', { name: 'Delete' }).click();
    await page.locator('.toast', { hasText: 'Deleted' }).waitFor();
    await page.getByRole('link', { name: 'Settings' }).first().click();
    await page.getByLabel('Name', { exact: true }).waitFor();
    // Expiry styles are named in words, never by their stored keys.
    assert.doesNotMatch(await page.locator('main').innerText(), /\((day|hour|minute|forever|count)\)/);
    assert.equal(await page.locator('.toast').count(), 0, 'the Deleted toast followed to the settings');

    // A refused save leaves the bar up beside an error toast.
    await page.getByLabel('Name', { exact: true }).fill('Renamed site');
    await page.route('**/admin/config/update', (route) => route.fulfill({
      status: 500, contentType: 'application/json; charset=utf-8', body: JSON.stringify({ code: 500, message: '页面加载失败' }),
    }));
    await page.getByRole('button', { name: 'Save settings' }).click();
    const toast = page.locator('.toast-error');
    await toast.waitFor();
    await assertToastsClear(page, ['.save-bar', '.save-bar .btn'], 'after a refused save');
    const box = await toast.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.clock.runFor(30000);
    await toast.waitFor({ state: 'detached' });
    await context.close();
  });
}

test('repeats collapse into one toast, at most two show, and success toasts leave by themselves', async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  await openView(page, '#/send');
  await page.getByRole('radio', { name: 'Text' }).check();
  // Each send's toast names its own code; after three sends the two latest show.
  const codes = [];
  for (const words of ['a', 'b', 'c']) {
    await page.locator('#send-text').fill(words);
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    await page.locator('.sent-card').waitFor();
    codes.push((await page.locator('.code-cells .sr-only').textContent()).trim());
    await page.getByRole('button', { name: 'Send another' }).click();
  }
  await page.locator('.toast', { hasText: codes[2] }).waitFor();
  assert.equal(await page.locator('.toast').count(), 2);
  assert.equal(await page.locator('.toast', { hasText: codes[0] }).count(), 0);

  // Picking two shares up says the same words twice: one toast. (The same code again would open
  // from the page's memory, with no request.)
  await openView(page, '#/');
  for (let i = 0; i < 2; i++) {
    const picked = page.waitForResponse((r) => new URL(r.url()).pathname === '/share/select/');
    await page.locator('#code-input').fill(codes[i]);
    await picked;
    await page.locator('.result-card').waitFor();
  }
  const toast = page.locator('.toast-success', { hasText: 'Share opened' });
  await toast.waitFor();
  assert.equal(await toast.count(), 1);
  await assert.doesNotReject(toast.waitFor({ state: 'detached', timeout: 20000 }));
  await context.close();
});

test('server refusals read in English on the English page', async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  await openView(page, '#/send');
  // The browser would stop this send itself; the server's answer is what is checked here.
  await page.route('**/share/text/', (route) => route.fulfill({
    status: 403, contentType: 'application/json; charset=utf-8',
    body: JSON.stringify({ code: 403, message: '限制最长时间为 7天，可换用其他方式' }),
  }));
  await page.getByRole('radio', { name: 'Text' }).check();
  await page.locator('#send-text').fill('x');
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  const failure = page.locator('.send-form [role=alert]');
  await assert.doesNotReject(failure.filter({ hasText: 'longer than shares may keep' }).waitFor());
  assert.doesNotMatch(await failure.textContent(), CJK);
  await context.close();
});

test('an expiry over the longest life is flagged at the field and never sent', async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  const posts = [];
  page.on('request', (r) => { if (r.url().endsWith('/share/text/')) posts.push(r.url()); });
  await openView(page, '#/send');
  await page.getByRole('radio', { name: 'Text' }).check();
  await page.locator('#send-text').fill('too long a life');
  await page.getByLabel('Amount').fill('10');
  const limit = page.locator('#expiry-limit');
  await assert.doesNotReject(limit.filter({ hasText: "Shares can't keep longer than 7 days" }).waitFor());
  assert.equal(await page.getByLabel('Amount').getAttribute('aria-invalid'), 'true');
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.waitForTimeout(300);
  assert.deepEqual(posts, []);
  // The limit is only for the time styles.
  await page.getByLabel('Unit').selectOption('count');
  assert.equal((await limit.textContent()).trim(), '');
  await context.close();
});
