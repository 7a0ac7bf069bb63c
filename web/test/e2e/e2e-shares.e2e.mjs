// End-to-end shares made and opened in the browser: texts, files and bundles come out byte for byte,
// wrong words are refused, a link with its words opens by itself, and a record changed on the server
// is an error with nothing offered as complete.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, writeFile, mkdtemp } from 'node:fs/promises';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startServer, launchBrowser, newContext, openView, setSettings, api, signIn } from './support.mjs';
import { sendSealed } from './sealed.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.stop(); });

const MiB = 1024 * 1024;
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
const bytesOf = (n, seed) => Buffer.from(Array.from({ length: n }, (_, i) => (i * 31 + seed * 7 + (i >> 9)) & 0xff));

// Types the code (and the words, unless the link carried them) in a fresh page.
async function pickUp(code, words, { hash, options } = {}) {
  const context = await newContext(browser, options);
  const page = await context.newPage();
  await openView(page, hash || '#/');
  if (!hash) await page.locator('#code-input').fill(code);
  if (words !== null) {
    await page.locator('#e2e-words-ask').fill(words);
    await page.locator('.e2e-prompt').getByRole('button', { name: 'Decrypt' }).click();
  }
  return { context, page };
}

test('a text sealed in one browser opens in another with its words; wrong words are refused, and ten of them lock the share', async () => {
  const sender = await newContext(browser);
  const text = 'Meeting at 3 — bring the *keys*\n\nline two\r\nwith ünïcödé 🙂';
  const sent = await sendSealed(await sender.newPage(), { text });
  assert.equal(sent.words.split(' ').length, 4);
  assert.equal(sent.link, `${server.base}/#/?code=${sent.code}&k=${sent.words.replace(/ /g, '-')}`);
  // What the server keeps is ciphertext: the selection without proof names no content.
  const bare = await api('POST', '/share/select/', { json: { code: sent.code } });
  assert.equal(bare.status, 401);
  assert.equal(bare.data.detail.e2e.record_size, 65536);
  assert.doesNotMatch(bare.text, /Meeting/);

  const wrong = await pickUp(sent.code, 'apple river stone cloud');
  await wrong.page.locator('#e2e-error', { hasText: 'Wrong words for this share' }).waitFor();
  assert.equal(await wrong.page.locator('.result-card').count(), 0);
  await wrong.context.close();

  // Typed words are normalised: case, dashes and runs of spaces do not matter.
  const { context, page } = await pickUp(sent.code, `  ${sent.words.toUpperCase().replace(/ /g, ' - ')} `);
  await page.locator('.result-card .markdown', { hasText: 'Meeting at 3' }).waitFor();
  await page.locator('.result-card').getByRole('button', { name: 'Copy text' }).click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text.replace(/\r\n/g, '\n'));
  await context.close();

  // Ten wrong proofs, from ten addresses, lock the share; the right words then meet the lock and its wait.
  for (let i = 0; i < 10; i++) {
    const res = await api('POST', '/share/select/', { json: { code: sent.code, proof: 'ab'.repeat(32) } });
    if (res.status === 423) break;
    assert.equal(res.status, 403, res.text);
  }
  const locked = await pickUp(sent.code, sent.words);
  await locked.page.locator('#e2e-error', { hasText: /Too many wrong passwords for this share.*You can try again in \d+:\d\d/ }).waitFor();
  await locked.context.close();
  await sender.close();
});

test('a link that carries the words opens without typing, and the words leave the address bar', async () => {
  const sender = await newContext(browser);
  const sent = await sendSealed(await sender.newPage(), { text: 'opened from a link', own: 'Correct Horse battery staple 42' });
  assert.equal(sent.words, 'correct horse battery staple 42');
  const { context, page } = await pickUp(sent.code, null, { hash: new URL(sent.link).hash });
  await page.locator('.result-card .markdown', { hasText: 'opened from a link' }).waitFor();
  assert.doesNotMatch(page.url(), /k=|horse/);
  assert.doesNotMatch(await page.evaluate(() => JSON.stringify({ ...localStorage, ...sessionStorage })), /horse/);
  await context.close();
  await sender.close();
});

test('a file and a bundle come out byte for byte, the bundle also as a zip built in the browser', async () => {
  await setSettings(server.password, { enableChunk: 0, uploadSize: 64 * MiB });
  const sender = await newContext(browser);
  const page = await sender.newPage();
  const file = { name: 'photo.bin', mimeType: 'application/octet-stream', buffer: bytesOf(300000, 1) };
  const one = await sendSealed(page, { files: [file] });
  const bundle = [
    { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('plain notes\n') },
    { name: 'data.bin', mimeType: 'application/octet-stream', buffer: bytesOf(2 * 65536, 2) },
    { name: 'empty.txt', mimeType: 'text/plain', buffer: Buffer.alloc(0) },
  ];
  const many = await sendSealed(page, { files: bundle });

  const got = await pickUp(one.code, one.words);
  const saved = await got.page.waitForEvent('download', { timeout: 60000 });
  assert.equal(saved.suggestedFilename(), 'photo.bin');
  assert.equal(sha(await readFile(await saved.path())), sha(file.buffer));
  await got.context.close();

  // Where no download worker runs, the file is decrypted into memory and offered once whole.
  const inMemory = await pickUp(one.code, one.words, { options: { serviceWorkers: 'block' } });
  const button = inMemory.page.locator('.e2e-result').getByRole('button', { name: 'Download', exact: true });
  const held = inMemory.page.waitForEvent('download');
  await button.click();
  assert.equal(sha(await readFile(await (await held).path())), sha(file.buffer));
  await inMemory.context.close();

  const all = await pickUp(many.code, many.words);
  const card = all.page.locator('.e2e-result');
  await card.waitFor();
  assert.deepEqual(await card.locator('.bundle-path').allTextContents(), bundle.map((f) => f.name));
  const zipSaved = all.page.waitForEvent('download');
  await card.getByRole('button', { name: 'Download all' }).click();
  const dir = await mkdtemp(path.join(tmpdir(), 'e2e-zip-'));
  const zipPath = path.join(dir, 'all.zip');
  await (await zipSaved).saveAs(zipPath);
  execFileSync('unzip', ['-tq', zipPath]);
  const listed = execFileSync('python3', ['-c', `
import sys, zipfile, hashlib
for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename, i.compress_type, hashlib.sha256(zipfile.ZipFile(sys.argv[1]).read(i)).hexdigest())`, zipPath], { encoding: 'utf8' });
  assert.deepEqual(listed.trim().split('\n'), bundle.map((f) => `${f.name} 0 ${sha(f.buffer)}`));
  const one2 = all.page.waitForEvent('download');
  await card.getByRole('button', { name: 'Download data.bin' }).click();
  assert.equal(sha(await readFile(await (await one2).path())), sha(bundle[1].buffer));
  await all.context.close();
  await sender.close();
});

test('a record changed on the server fails the share, and nothing is offered as complete', async () => {
  await setSettings(server.password, { enableChunk: 0, uploadSize: 64 * MiB });
  const sender = await newContext(browser);
  const sent = await sendSealed(await sender.newPage(), { files: [{ name: 'two.bin', mimeType: 'application/octet-stream', buffer: bytesOf(100000, 3) }] });
  for (const [name, change] of [['a flipped byte', (b) => { b[70000] ^= 1; return b; }], ['the last record dropped', (b) => b.subarray(0, 65552)]]) {
    const context = await newContext(browser);
    const page = await context.newPage();
    // The download's bytes are changed on their way to the page, as a changed store would.
    await page.route(/\/share\/download/, async (route) => {
      const reply = await route.fetch();
      await route.fulfill({ response: reply, body: Buffer.from(change(Buffer.from(await reply.body()))) });
    });
    let downloaded = null;
    page.on('download', (d) => { downloaded = d; });
    await openView(page, '#/');
    await page.locator('#code-input').fill(sent.code);
    await page.locator('#e2e-words-ask').fill(sent.words);
    await page.locator('.e2e-prompt').getByRole('button', { name: 'Decrypt' }).click();
    await page.locator('#e2e-error', { hasText: 'Decryption failed' }).waitFor();
    assert.equal(await page.locator('.e2e-result').count(), 0, name);
    // A download the worker had started ends as a failure, never as a whole file.
    if (downloaded) assert.ok(await downloaded.failure(), `${name}: the download was not marked failed`);
    await context.close();
  }
  await sender.close();
});

test('the admin list shows an end-to-end share as encrypted, with its size and expiry, and deletes it', async () => {
  await setSettings(server.password, { enableChunk: 0, uploadSize: 64 * MiB });
  const sender = await newContext(browser);
  const sent = await sendSealed(await sender.newPage(), { files: [{ name: 'secret-plans.pdf', mimeType: 'application/pdf', buffer: bytesOf(1500000, 8) }] });
  await sender.close();

  const context = await newContext(browser);
  const page = await context.newPage();
  await signIn(page, server.password);
  await page.getByRole('link', { name: 'Shares' }).first().click();
  const row = page.locator('table.shares tr', { hasText: sent.code });
  await row.locator('.e2e-badge', { hasText: 'encrypted' }).waitFor();
  assert.doesNotMatch(await row.textContent(), /secret-plans/);
  // The ciphertext's size: the plaintext and a tag for each of its 23 records.
  assert.equal((await row.locator('td[data-label="Size (MB)"]').textContent()).trim(), ((1500000 + 23 * 16) / MiB).toFixed(2));
  assert.match(await row.locator('td[data-label="Expires"]').textContent(), /\d{4}-\d\d-\d\d \d\d:\d\d/);
  assert.equal(await row.getByRole('button', { name: `Open ${sent.code}` }).count(), 0);
  assert.equal(await row.locator('.badge', { hasText: 'Password' }).count(), 0);
  // Its words are no password to set or remove.
  await page.getByRole('button', { name: `Edit share ${sent.code}` }).click();
  await page.locator('dialog[open]').waitFor();
  assert.equal(await page.locator('dialog[open] #edit-password').count(), 0);
  await page.locator('dialog[open]').getByRole('button', { name: 'Cancel' }).click();
  await page.getByRole('button', { name: `Delete share ${sent.code}` }).click();
  await page.locator('dialog[open]').getByRole('button', { name: 'Delete' }).click();
  await row.waitFor({ state: 'detached' });
  assert.equal((await api('POST', '/share/select/', { json: { code: sent.code } })).status, 404);
  await context.close();
});

test('with end-to-end on, nothing is sent before the sealing module is there', async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  // The module's request is never answered.
  await page.route(/\/assets\/e2e-[A-Z0-9]+\.js$/, () => {});
  const posted = [];
  page.on('request', (r) => { if (r.method() === 'POST' && /\/(share|chunk)\//.test(r.url())) posted.push(r.url()); });
  await openView(page, '#/send');
  await page.locator('.segment', { hasText: 'Text' }).click();
  await page.locator('#send-text').fill('must not leave in the clear');
  await page.getByRole('switch', { name: 'End-to-end' }).check();
  await page.locator('.send-form button[type=submit]').click();
  await page.locator('.e2e-switch [role=alert]', { hasText: 'Loading' }).waitFor();
  assert.deepEqual(posted, []);
  await context.close();
});
