import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, newContext, openView, api, shareText, shareFile } from './support.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.stop(); });

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
const REMOTE = 'http://198.51.100.7/pixel.png';

async function pickUp(page, code) {
  await openView(page, '#/');
  await page.locator('#code-input').fill(code);
  await page.locator('.result-card').waitFor();
}

test('a Markdown table keeps its header cells and alignment', async () => {
  const code = await shareText('| Team | Owner |\n|:---|---:|\n| web | ana |\n| core | li |');
  const context = await newContext(browser);
  const page = await context.newPage();
  await pickUp(page, code);
  const table = page.locator('.result-card .markdown table');
  await table.waitFor();
  assert.deepEqual(await table.locator('thead th').allTextContents(), ['Team', 'Owner']);
  assert.deepEqual(await table.locator('tbody td').allTextContents(), ['web', 'ana', 'core', 'li']);
  assert.equal(await table.locator('tbody td').nth(1).getAttribute('align'), 'right');
  await context.close();
});

test('remote images load only after the reader asks; own and data: images show at once; raw shows the text as sent', async () => {
  const dataImg = `data:image/png;base64,${PNG.toString('base64')}`;
  const text = `Look: ![far](${REMOTE})\n\n![own](/assets/favicon.svg)\n\n![inline](${dataImg})`;
  const code = await shareText(text);
  const context = await newContext(browser);
  const page = await context.newPage();
  const remote = [];
  page.on('request', (r) => { if (r.url().startsWith('http://198.51.100.7')) remote.push(r.url()); });
  await page.route('http://198.51.100.7/**', (route) => route.fulfill({ status: 200, contentType: 'image/png', body: PNG }));
  await pickUp(page, code);
  const body = page.locator('.result-card .markdown');
  await body.locator('img[alt="own"]').waitFor();
  assert.equal(await body.locator('img[alt="inline"]').getAttribute('src'), dataImg);
  await page.waitForTimeout(500);
  assert.deepEqual(remote, []);
  assert.equal(await body.locator('img[alt="far"]').getAttribute('src'), null);

  // The page's own policy lets no other site's image in: the text moves to a frame whose policy
  // lets in this text's sites, and the image loads there.
  const farAsked = page.waitForRequest(REMOTE);
  await page.getByRole('button', { name: 'Show images from other sites' }).click();
  const framed = page.frameLocator('.result-card iframe.text-frame').locator('body.markdown');
  await framed.locator(`img[alt="far"][src="${REMOTE}"]`).waitFor();
  await farAsked;
  assert.deepEqual(remote, [REMOTE]);
  await framed.locator('img[alt="far"]').evaluate((img) => img.complete || new Promise((done) => { img.onload = done; }));
  assert.equal(await framed.locator('img[alt="far"]').evaluate((img) => img.naturalWidth), 1);
  assert.equal(await framed.locator('img[alt="own"]').evaluate((img) => img.complete && img.naturalWidth > 0), true);

  await page.getByRole('button', { name: 'Raw' }).click();
  assert.equal(await page.locator('.raw-text').textContent(), text);
  await page.getByRole('button', { name: 'Formatted' }).click();
  await framed.locator('img[alt="far"]').waitFor();
  await context.close();
});

test('an image preview shows before downloading and uses no pickup', async () => {
  const code = await shareFile('dot.png', PNG);
  const context = await newContext(browser);
  const page = await context.newPage();
  await pickUp(page, code);
  await page.getByRole('button', { name: 'Preview' }).click();
  const img = page.locator('.preview img');
  await img.waitFor();
  assert.match(await img.getAttribute('src'), /^blob:/);
  await page.waitForFunction(() => document.querySelector('.preview img')?.naturalWidth === 1);
  // One selection counted, none for the preview.
  const token = (await api('POST', '/admin/login', { json: { password: server.password } })).data.detail.token;
  const list = (await api('GET', '/admin/file/list?page=1&size=10&keyword=dot', { token })).data.detail.data;
  assert.equal(list[0].used_count, 1);
  await context.close();
});

test('a preview that fails leaves the download button and a one-line reason; SVG offers none', async () => {
  const code = await shareFile('broken.png', PNG);
  const svg = await shareFile('logo.svg', Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>'));
  const context = await newContext(browser);
  const page = await context.newPage();
  await page.route('**/share/download**', (route) => route.abort('connectionreset'));
  await pickUp(page, code);
  await page.getByRole('button', { name: 'Preview' }).click();
  await assert.doesNotReject(page.locator('.preview[role=alert]', { hasText: "Couldn't preview" }).waitFor());
  assert.ok(await page.getByRole('button', { name: 'Download' }).isVisible());
  await page.unroute('**/share/download**');
  await pickUp(page, svg);
  await page.locator('.file-name', { hasText: 'logo.svg' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Preview' }).count(), 0);
  await context.close();
});

test('a share whose file is gone: the preview gives the server\'s reason in English', async () => {
  const code = await shareFile('gone.png', PNG);
  const context = await newContext(browser);
  const page = await context.newPage();
  await pickUp(page, code);
  const token = (await api('POST', '/admin/login', { json: { password: server.password } })).data.detail.token;
  const id = (await api('GET', '/admin/file/list?page=1&size=10&keyword=gone', { token })).data.detail.data[0].id;
  await api('DELETE', '/admin/file/delete', { token, json: { id } });
  await page.getByRole('button', { name: 'Preview' }).click();
  const reason = page.locator('.preview[role=alert]');
  await reason.waitFor();
  assert.match(await reason.textContent(), /^Couldn't preview: /);
  assert.doesNotMatch(await reason.textContent(), /[\u4e00-\u9fff]/);
  await context.close();
});
