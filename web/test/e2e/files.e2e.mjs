import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { startServer, launchBrowser, newContext, openView, setSettings } from './support.mjs';

const MiB = 1024 * 1024;
let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.stop(); });

// Chooses the file in the send view and presses Send; answers the pickup code.
async function sendFile(page, file) {
  await page.locator('#file-input').setInputFiles(file);
  await page.locator('.chip', { hasText: file.name }).waitFor();
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.locator('.sent-card').waitFor({ timeout: 120000 });
  return (await page.locator('.code-cells .sr-only').textContent()).trim();
}

// Picks the code up in a fresh browser, presses Download and answers the bytes that arrived.
async function pickUpBytes(code) {
  const context = await newContext(browser);
  const page = await context.newPage();
  const download = new Promise((resolve) => {
    context.on('page', (p) => p.on('download', resolve));
    page.on('download', resolve);
  });
  await openView(page, '#/');
  await page.getByLabel('Pickup code').fill(code);
  await page.getByRole('button', { name: 'Download' }).click();
  const d = await download;
  const bytes = await readFile(await d.path());
  const name = d.suggestedFilename();
  await context.close();
  return { bytes, name };
}

function chunkRequests(page) {
  const seen = { init: [], chunks: [], complete: [] };
  page.on('request', async (r) => {
    const url = r.url();
    if (url.includes('/chunk/upload/init/')) seen.init.push(JSON.parse(r.postData()));
    const m = url.match(/\/chunk\/upload\/chunk\/[^/]+\/(\d+)$/);
    if (m) {
      // File parts are not in the recorded body; the length header tells the request's size.
      const entry = { index: Number(m[1]), bytes: 0 };
      seen.chunks.push(entry);
      entry.bytes = Number((await r.allHeaders())['content-length'] || 0);
    }
    if (url.includes('/chunk/upload/complete/')) seen.complete.push(JSON.parse(r.postData()));
  });
  return seen;
}

test('a file sent in one request downloads byte for byte', async () => {
  await setSettings(server.password, { enableChunk: 0, uploadSize: 64 * MiB });
  const file = { name: 'report-1.bin', mimeType: 'application/octet-stream', buffer: randomBytes(3 * MiB + 17) };
  const context = await newContext(browser);
  const page = await context.newPage();
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST') posts.push(new URL(r.url()).pathname); });
  await openView(page, '#/send');
  const code = await sendFile(page, file);
  assert.ok(posts.includes('/share/file/'));
  assert.ok(!posts.some((p) => p.startsWith('/chunk/')));
  await context.close();
  const got = await pickUpBytes(code);
  assert.equal(got.name, file.name);
  assert.ok(got.bytes.equals(file.buffer), 'downloaded bytes differ');
});

test('a 12 MiB file goes in three 5 MiB chunks, the last of 2 MiB, and downloads intact', async () => {
  await setSettings(server.password, { enableChunk: 1, uploadSize: 64 * MiB });
  const file = { name: 'holiday.mov', mimeType: 'video/quicktime', buffer: randomBytes(12 * MiB) };
  const context = await newContext(browser);
  const page = await context.newPage();
  const seen = chunkRequests(page);
  await openView(page, '#/send');
  const code = await sendFile(page, file);
  assert.equal(seen.init.length, 1);
  assert.equal(seen.init[0].chunk_size, 5 * MiB);
  assert.equal(seen.init[0].file_size, 12 * MiB);
  assert.match(seen.init[0].file_hash, /^[0-9a-f]{64}$/);
  assert.deepEqual(seen.chunks.map((c) => c.index), [0, 1, 2]);
  // Each request is its piece plus a little multipart framing.
  const sizes = seen.chunks.map((c) => c.bytes);
  for (const [i, want] of [[0, 5 * MiB], [1, 5 * MiB], [2, 2 * MiB]]) {
    assert.ok(sizes[i] >= want && sizes[i] < want + 1024, `chunk ${i} request of ${sizes[i]} bytes`);
  }
  assert.deepEqual(seen.complete, [{ expire_value: 1, expire_style: 'day' }]);
  await context.close();
  const got = await pickUpBytes(code);
  assert.ok(got.bytes.equals(file.buffer), 'downloaded bytes differ');
});

test('an interrupted chunked send resumes with only the missing chunks', async () => {
  await setSettings(server.password, { enableChunk: 1, uploadSize: 64 * MiB });
  const file = { name: 'resume.bin', mimeType: 'application/octet-stream', buffer: randomBytes(11 * MiB + 5) };
  const context = await newContext(browser);
  const page = await context.newPage();
  const seen = chunkRequests(page);
  // The connection drops while the second chunk is on its way.
  await page.route(/\/chunk\/upload\/chunk\/[^/]+\/1$/, (route) => route.abort('connectionreset'));
  await openView(page, '#/send');
  await page.locator('#file-input').setInputFiles(file);
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await assert.doesNotReject(page.getByText('Press Send to continue').waitFor());
  assert.deepEqual(seen.chunks.map((c) => c.index), [0, 1]);
  assert.equal(seen.complete.length, 0);

  await page.unroute(/\/chunk\/upload\/chunk\/[^/]+\/1$/);
  seen.chunks.length = 0;
  const code = await sendFile(page, file);
  assert.equal(seen.init.length, 2);
  assert.equal(seen.init[1].file_hash, seen.init[0].file_hash);
  assert.deepEqual(seen.chunks.map((c) => c.index), [1, 2]);
  await context.close();
  const got = await pickUpBytes(code);
  assert.ok(got.bytes.equals(file.buffer), 'downloaded bytes differ');
});

test('a file over the limit is refused when chosen and never posted', async () => {
  await setSettings(server.password, { enableChunk: 0, uploadSize: 1 * MiB });
  const context = await newContext(browser);
  const page = await context.newPage();
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST' && new URL(r.url()).pathname !== '/') posts.push(r.url()); });
  await openView(page, '#/send');
  await page.locator('#file-input').setInputFiles({ name: 'big.bin', mimeType: 'application/octet-stream', buffer: randomBytes(MiB + 1) });
  await assert.doesNotReject(page.getByText('The file is over the size limit (1.00 MB)').waitFor());
  assert.equal(await page.locator('.chip').count(), 0);
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await assert.doesNotReject(page.getByText('Choose a file to send').waitFor());
  assert.deepEqual(posts, []);
  await context.close();
});
