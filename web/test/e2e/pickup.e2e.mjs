// Pickups that tell the truth: a code opened on this page opens again from memory, a code typed during a lock
// waits and says so, failures name the code that was tried, transport failures read as words.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, launchBrowser, newContext, newClientAddress, openView, shareFile, eventually, setSettings, minimalPdf,
} from './support.mjs';
import { textFormBody } from '../../src/lib/send.js';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.stop(); });

const SIZES = { phone: { width: 390, height: 844 }, desktop: { width: 1280, height: 800 } };
const COMBOS = ['en-US', 'zh-CN'].flatMap((locale) => Object.keys(SIZES).map((size) => ({ locale, size })));
const WORDS = {
  'en-US': {
    last: 'This was the last pickup — copy or save it now',
    queued: (code) => `${code} opens when the countdown ends`,
    notFound: (code) => `No share has the code ${code} — check it`,
    paused: 'Pickups from here are paused for a moment',
    network: "Couldn't reach the server — check the connection and try again",
  },
  'zh-CN': {
    last: '这是最后一次取件，请立即复制或保存',
    queued: (code) => `倒计时结束后自动打开${code}`,
    notFound: (code) => `没有取件码为${code}的分享，请核对后再试`,
    paused: '取件暂时受限，请等倒计时结束',
    network: '连不上服务器，请检查网络后重试',
  },
};

// A text that can be picked up once, shared as a script would.
async function shareOnce(text) {
  const body = new Blob(textFormBody({ text, expire_value: '1', expire_style: 'count' }, 'b0undary'));
  const reply = await fetch(`${server.base}/share/text/`, {
    method: 'POST', body, headers: { 'Content-Type': 'multipart/form-data; boundary=b0undary', 'X-Forwarded-For': newClientAddress() },
  });
  return (await reply.json()).detail.code;
}

// The codes the page asked the server for, in order.
function watchSelects(page) {
  const asked = [];
  page.on('request', (r) => { if (r.url().endsWith('/share/select/')) asked.push(JSON.parse(r.postData()).code); });
  return asked;
}

const lockedReply = (seconds) => (route) => route.fulfill({
  status: 423, contentType: 'application/json; charset=utf-8', headers: { 'Retry-After': String(seconds) },
  body: JSON.stringify({ code: 423, message: '请求次数过多，请稍后再试' }),
});

const missReply = (route) => route.fulfill({
  status: 404, contentType: 'application/json; charset=utf-8', body: JSON.stringify({ code: 404, message: '文件不存在' }),
});

for (const { locale, size } of COMBOS) {
  test(`${locale} ${size}: a code opened on this page opens again from memory, even a used-up one`, async () => {
    const code = await shareOnce(`once only ${locale} ${size}`);
    const context = await newContext(browser, { locale, viewport: SIZES[size] });
    const page = await context.newPage();
    const asked = watchSelects(page);
    await openView(page, '#/');
    const field = page.locator('#code-input');
    await field.fill(code);
    await page.locator('.result-card .markdown', { hasText: 'once only' }).waitFor();
    // The receiver is told this was the last pickup, in the page's language.
    assert.equal((await page.locator('.result-card .last-pickup').textContent()).trim(), WORDS[locale].last);
    // The one pickup is used up: the server would now answer that no share has the code.
    await field.fill(code);
    await page.locator('.result-card .markdown', { hasText: 'once only' }).waitFor();
    await page.waitForTimeout(300);
    assert.deepEqual(asked, [code]);
    assert.equal(await page.locator('.result-card .last-pickup').count(), 1);
    assert.equal(await page.locator('#code-error').count(), 0);
    assert.equal(await page.locator('.countdown').count(), 0);
    await context.close();
  });

  test(`${locale} ${size}: after a miss the failure names the code, a new code waits with the queued wording and opens when the lock ends`, async () => {
    const code = await shareOnce(`waited for ${locale} ${size}`);
    const context = await newContext(browser, { locale, viewport: SIZES[size] });
    const page = await context.newPage();
    await page.clock.install();
    const asked = watchSelects(page);
    await openView(page, '#/');
    // The miss is answered here, so the server holds no lock of its own: the page's clock alone decides.
    await page.route('**/share/select/', missReply, { times: 1 });
    const field = page.locator('#code-input');
    await field.fill('00009');
    await page.locator('#code-error', { hasText: WORDS[locale].notFound('00009') }).waitFor();
    await page.locator('.countdown').waitFor();

    await field.fill(code);
    await page.locator('#code-queued', { hasText: WORDS[locale].queued(code) }).waitFor();
    // The earlier failure is about another code: it no longer sits beside this one.
    assert.equal(await page.locator('#code-error').count(), 0);
    assert.deepEqual(asked, ['00009']);
    // The field is wide enough for five characters and their spacing: nothing scrolls out of view.
    assert.ok(await field.evaluate((el) => el.scrollWidth <= el.clientWidth && el.scrollLeft === 0), 'the code field scrolls');

    await page.clock.fastForward(61000);
    await page.locator('.result-card .markdown', { hasText: 'waited for' }).waitFor();
    assert.deepEqual(asked, ['00009', code]);
    assert.equal(await page.locator('#code-queued').count(), 0);
    assert.equal(await page.locator('#code-error').count(), 0);
    await context.close();
  });
}

test('a lock another page earned keeps the code, says it is queued, and opens it when the lock ends', async () => {
  for (const locale of ['en-US', 'zh-CN']) {
    const code = await shareOnce(`after a 423 ${locale}`);
    const context = await newContext(browser, { locale });
    const page = await context.newPage();
    await page.clock.install();
    const asked = watchSelects(page);
    await openView(page, '#/');
    await page.route('**/share/select/', lockedReply(20), { times: 1 });
    const field = page.locator('#code-input');
    await field.fill(code);
    await page.locator('#code-error', { hasText: WORDS[locale].paused }).waitFor();
    await page.locator('#code-queued', { hasText: WORDS[locale].queued(code) }).waitFor();
    assert.equal(await field.inputValue(), code);

    await page.clock.fastForward(21000);
    await page.locator('.result-card .markdown', { hasText: 'after a 423' }).waitFor();
    assert.deepEqual(asked, [code, code]);
    assert.equal(await page.locator('#code-error').count(), 0);
    await context.close();
  }
});

test('a lost connection reads as words in both languages, naming the code', async () => {
  for (const locale of ['en-US', 'zh-CN']) {
    const context = await newContext(browser, { locale });
    const page = await context.newPage();
    await openView(page, '#/');
    await page.route('**/share/select/', (route) => route.abort('internetdisconnected'));
    await page.locator('#code-input').fill('12345');
    const error = page.locator('#code-error');
    await error.filter({ hasText: WORDS[locale].network }).waitFor();
    assert.match(await error.textContent(), /12345/);
    assert.doesNotMatch(await error.textContent(), /Network Error/);
    await context.close();
  }
});

test('a PDF preview opens in the browser\'s PDF viewer, not its "blocked" page', async () => {
  const code = await shareFile('doc.pdf', minimalPdf());
  const context = await newContext(browser);
  const page = await context.newPage();
  await openView(page, '#/');
  await page.locator('#code-input').fill(code);
  await page.locator('.result-card').waitFor();
  await page.getByRole('button', { name: 'Preview' }).click();
  const frameElement = page.locator('.preview iframe');
  await frameElement.waitFor();
  assert.match(await frameElement.getAttribute('src'), /^blob:/);
  const frame = await (await frameElement.elementHandle()).contentFrame();
  // The viewer loads into the frame's document as a child frame of its own; a refused PDF shows an error
  // page there instead.
  const viewer = () => frame.childFrames().find((f) => f.url().startsWith('chrome-extension://'));
  await eventually(() => viewer() || page.frames().some((f) => f.url().startsWith('chrome-error:')), 'the frame to load');
  assert.ok(viewer(), `no PDF viewer in the frame; frames: ${page.frames().map((f) => f.url()).join(', ')}`);
  assert.ok(!page.frames().some((f) => f.url().startsWith('chrome-error:')), 'a frame shows the browser\'s error page');
  await context.close();
});

// A text of about 200 KB, answered by the page's own route: longer than a share may hold as text.
const LONG_TEXT = `# Minutes\n\n## Decisions\n\n${'A line of the minutes that goes on for a while.\n\n'.repeat(4200)}The end.`;

test('a long text reads in a capped pane with Expand, its buttons stay in view, its headings sit under the view\'s h1', async () => {
  const context = await newContext(browser, { viewport: SIZES.phone, isMobile: true, hasTouch: true });
  const page = await context.newPage();
  await page.route('**/share/select/', (route) => route.fulfill({
    status: 200, contentType: 'application/json; charset=utf-8',
    body: JSON.stringify({ code: 200, message: 'ok', detail: { code: '54321', name: 'Text', size: LONG_TEXT.length, text: LONG_TEXT } }),
  }));
  await openView(page, '#/');
  await page.locator('#code-input').fill('54321');
  await page.locator('.result-card .markdown h2', { hasText: 'Minutes' }).waitFor();
  assert.equal(await page.locator('h1').count(), 1);
  assert.equal(await page.locator('.result-card .markdown h3').textContent(), 'Decisions');

  const copy = page.getByRole('button', { name: 'Copy text' });
  const expand = page.getByRole('button', { name: 'Expand' });
  // In view and on top: nothing, the bar of buttons included, lies over its middle.
  const shown = (button) => button.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return r.top >= 0 && r.bottom <= innerHeight && el.contains(hit);
  });
  const inView = () => shown(copy);
  await page.evaluate(() => scrollTo(0, 0));
  assert.ok(await shown(expand), 'Expand is hidden at the top of the page');
  assert.ok(await inView(), 'Copy text is hidden at the top of the page');
  const pageHeight = () => page.evaluate(() => document.documentElement.scrollHeight);
  assert.ok(await pageHeight() < 3 * SIZES.phone.height, `the page is ${await pageHeight()} px tall`);

  await expand.click();
  assert.ok(await pageHeight() > 20 * SIZES.phone.height, 'Expand left the text capped');
  for (const share of [0.25, 0.5, 0.9]) {
    await page.evaluate((f) => scrollTo(0, document.documentElement.scrollHeight * f), share);
    assert.ok(await inView(), `Copy text is out of view ${share * 100} % down the text`);
  }
  await page.getByRole('button', { name: 'Collapse' }).click();
  assert.ok(await pageHeight() < 3 * SIZES.phone.height);
  await context.close();
});

// Runs last: it changes the site's settings.
test('a fresh install shows visitors none of its stand-in texts; the operator\'s own texts show', async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  await openView(page, '#/');
  await page.locator('#code-input').waitFor();
  assert.equal(await page.locator('.site-name').textContent(), 'quillet');
  assert.equal(await page.title(), 'Pick up · quillet');
  assert.equal(await page.locator('.banner').count(), 0);
  assert.equal(await page.locator('.public-footer p').count(), 0);
  assert.doesNotMatch(await page.locator('.public').innerText(), /[\u4e00-\u9fff]/);

  await setSettings(server.password, { name: 'Team drop', page_explain: 'Files keep for a week.', notify_content: 'Maintenance on Sunday' });
  await openView(page, '#/');
  await page.locator('.banner', { hasText: 'Maintenance on Sunday' }).waitFor();
  assert.equal(await page.locator('.site-name').textContent(), 'Team drop');
  assert.equal(await page.locator('.public-footer p').textContent(), 'Files keep for a week.');
  await context.close();
});
