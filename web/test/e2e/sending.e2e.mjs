import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { startServer, launchBrowser, newContext, openView, setSettings, api } from './support.mjs';

const MiB = 1024 * 1024;
let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  await setSettings(server.password, { enableChunk: 1, uploadSize: 64 * MiB });
});
after(async () => { await browser?.close(); await server?.stop(); });

// Holds the chunk requests of the given index until released, so the test can act mid-send.
function holdChunk(page, index) {
  let release;
  const released = new Promise((r) => { release = r; });
  let reached;
  const arrived = new Promise((r) => { reached = r; });
  const pattern = new RegExp(`/chunk/upload/chunk/[^/]+/${index}$`);
  page.route(pattern, async (route) => {
    reached();
    await released;
    await route.continue().catch(() => {});
  });
  return { arrived, release: () => { release(); page.unroute(pattern); } };
}

test('cancel ends the chunk session on the server', async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  const deletes = [];
  let uploadId = '';
  page.on('response', async (r) => {
    if (r.url().endsWith('/chunk/upload/init/')) uploadId = (await r.json()).detail.upload_id;
  });
  page.on('request', (r) => { if (r.method() === 'DELETE') deletes.push(new URL(r.url()).pathname); });
  const hold = holdChunk(page, 1);
  await openView(page, '#/send');
  await page.locator('#file-input').setInputFiles({ name: 'cancel-me.bin', mimeType: 'application/octet-stream', buffer: randomBytes(11 * MiB) });
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await hold.arrived;
  assert.equal((await api('GET', `/chunk/upload/status/${uploadId}`)).status, 200);
  await page.getByRole('button', { name: 'Cancel', exact: true }).click();
  hold.release();
  await assert.doesNotReject(page.locator('.toast', { hasText: 'Send cancelled' }).waitFor());
  assert.deepEqual(deletes, [`/chunk/upload/${uploadId}`]);
  assert.equal((await api('GET', `/chunk/upload/status/${uploadId}`)).status, 404);
  // The form is back and usable, with the file still chosen.
  await page.getByRole('button', { name: 'Send', exact: true }).waitFor();
  assert.equal(await page.locator('.chip-name').textContent(), 'cancel-me.bin');
  await context.close();
});

test('pause drops the piece in flight; resume sends it again and the file arrives whole', async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  const chunks = [];
  page.on('request', (r) => { const m = r.url().match(/\/chunk\/upload\/chunk\/[^/]+\/(\d+)$/); if (m) chunks.push(Number(m[1])); });
  const hold = holdChunk(page, 1);
  const buffer = randomBytes(11 * MiB);
  await openView(page, '#/send');
  await page.locator('#file-input').setInputFiles({ name: 'pause.bin', mimeType: 'application/octet-stream', buffer });
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await hold.arrived;
  await page.getByRole('button', { name: 'Pause' }).click();
  await assert.doesNotReject(page.locator('.progress-text', { hasText: 'Paused' }).waitFor());
  hold.release();
  await page.waitForTimeout(500);
  assert.deepEqual(chunks, [0, 1]);
  await page.getByRole('button', { name: 'Resume' }).click();
  await page.locator('.sent-card').waitFor({ timeout: 60000 });
  assert.deepEqual(chunks, [0, 1, 1, 2]);
  const code = (await page.locator('.code-cells .sr-only').textContent()).trim();
  const link = (await api('POST', '/share/select/', { json: { code } })).data.detail.text;
  const got = Buffer.from(await (await fetch(server.base + link)).arrayBuffer());
  assert.ok(got.equals(buffer), 'downloaded bytes differ');
  await context.close();
});

test('the sent list survives a reload, tells when each share ends, and forgets on request', async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  await openView(page, '#/send');
  await page.getByRole('radio', { name: 'Text' }).check();
  await page.locator('#send-text').fill('kept in the list');
  await page.getByLabel('Unit').selectOption('count');
  await page.getByLabel('Amount').fill('3');
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.locator('.sent-card').waitFor();
  const first = (await page.locator('.code-cells .sr-only').textContent()).trim();
  await page.getByRole('button', { name: 'Send another' }).click();
  await page.getByRole('radio', { name: 'Text' }).check();
  await page.locator('#send-text').fill('a second one');
  await page.getByLabel('Unit').selectOption('day');
  await page.getByLabel('Amount').fill('1');
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.locator('.sent-card').waitFor();
  const second = (await page.locator('.code-cells .sr-only').textContent()).trim();

  await page.reload();
  const rows = page.locator('.history-row');
  await rows.first().waitFor();
  assert.equal(await rows.count(), 2);
  const firstRow = rows.filter({ hasText: first });
  assert.match(await firstRow.textContent(), /3 pickups/);
  assert.match(await rows.filter({ hasText: second }).textContent(), /until \d{1,2} [A-Z][a-z]{2} \d\d:\d\d/);
  assert.match(await firstRow.textContent(), /Text/);
  await firstRow.getByRole('button', { name: `Remove ${first} from this list` }).click();
  await page.reload();
  await rows.first().waitFor();
  assert.deepEqual((await rows.locator('.code-small').allTextContents()), [second]);
  await context.close();
});

test('a text arrives byte for byte as typed, with plain line breaks', async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  const text = '| Team | Owner |\n|---|---|\n| web | ana |\n\nline two\nline three';
  await openView(page, '#/send');
  await page.getByRole('radio', { name: 'Text' }).check();
  await page.locator('#send-text').fill(text);
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.locator('.sent-card').waitFor();
  const code = (await page.locator('.code-cells .sr-only').textContent()).trim();
  const got = await api('POST', '/share/select/', { json: { code } });
  assert.equal(got.data.detail.text, text);
  assert.equal(got.data.detail.size, Buffer.byteLength(text));
  await context.close();
});
