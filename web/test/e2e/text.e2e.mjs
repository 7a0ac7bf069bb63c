import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, newContext, openView } from './support.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.stop(); });

const MARKDOWN = '# Minutes\n\nRoom **4B** at `3pm`\n\n<script>window.__ran = 1</script>\n<img src="x" onerror="window.__ran = 2">';

async function sendText(text) {
  const context = await newContext(browser);
  const page = await context.newPage();
  await openView(page, '#/send');
  await page.getByRole('radio', { name: 'Text' }).check();
  await page.getByRole('textbox', { name: 'Text', exact: true }).fill(text);
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.locator('.sent-card').waitFor();
  const code = (await page.locator('.code-cells .sr-only').textContent()).trim();
  return { context, page, code };
}

test('a sent text is picked up in another browser as cleaned Markdown', async () => {
  const sender = await sendText(MARKDOWN);
  assert.match(sender.code, /^\d{5}$/);
  // The pickup link went to the clipboard and the form gave way to the result.
  assert.equal(await sender.page.evaluate(() => navigator.clipboard.readText()), `${server.base}/#/?code=${sender.code}`);
  await assert.doesNotReject(sender.page.getByText(`Sent! Pickup code: ${sender.code}`).waitFor());
  await assert.doesNotReject(sender.page.getByRole('heading', { name: 'Sent from this browser' }).waitFor());

  const receiver = await newContext(browser);
  const page = await receiver.newPage();
  await openView(page, '#/');
  await page.getByLabel('Pickup code').fill(sender.code);
  const body = page.locator('.result-card .markdown');
  // The text's "# Minutes" sits below the view's own h1.
  await body.locator('h2').waitFor();
  assert.equal(await body.locator('h2').textContent(), 'Minutes');
  assert.equal(await body.locator('h1').count(), 0);
  assert.equal(await body.locator('strong').textContent(), '4B');
  assert.equal(await body.locator('code').textContent(), '3pm');
  const html = await body.innerHTML();
  assert.doesNotMatch(html, /<script|onerror/i);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  // The field is cleared after the attempt; the share joins the page's list.
  assert.equal(await page.getByLabel('Pickup code').inputValue(), '');
  await assert.doesNotReject(page.locator('.history-row', { hasText: sender.code }).waitFor());
  await receiver.close();
  await sender.context.close();
});

test('four characters are not sent; the fifth sends at once', async () => {
  const sender = await sendText('plain words');
  const context = await newContext(browser);
  const page = await context.newPage();
  const selects = [];
  page.on('request', (r) => { if (r.url().endsWith('/share/select/')) selects.push(r.postData()); });
  await openView(page, '#/');
  const field = page.getByLabel('Pickup code');
  await field.pressSequentially(sender.code.slice(0, 4));
  await page.waitForTimeout(500);
  assert.deepEqual(selects, []);
  // Enter with four characters asks for the fifth instead of sending.
  await field.press('Enter');
  await assert.doesNotReject(page.locator('#code-error', { hasText: 'Enter the 5-character code' }).waitFor());
  assert.deepEqual(selects, []);
  await field.pressSequentially(sender.code.slice(4));
  await page.locator('.result-card').waitFor();
  assert.deepEqual(selects.map((b) => JSON.parse(b)), [{ code: sender.code }]);
  await context.close();
  await sender.context.close();
});

test('a code in the address is picked up on arrival', async () => {
  const sender = await sendText('from the address');
  const context = await newContext(browser);
  const page = await context.newPage();
  await openView(page, `?code=${sender.code}`);
  await assert.doesNotReject(page.locator('.result-card .markdown', { hasText: 'from the address' }).waitFor());
  await context.close();
  await sender.context.close();
});
