// End-to-end shares across the two clients: what the browser seals, `quillet get` opens with the words,
// and what `quillet send --e2e` seals, the browser opens; texts, a chunked file of 30 MiB and a bundle,
// byte for byte. Also a chunked send from the browser that is cut off, reloaded and resumed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, readdir, writeFile } from 'node:fs/promises';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { startServer, launchBrowser, newContext, openView, setSettings } from './support.mjs';
import { sendSealed } from './sealed.mjs';

const run = promisify(execFile);
const MiB = 1024 * 1024;
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
const bytesOf = (n, seed) => {
  const out = Buffer.alloc(n);
  for (let i = 0; i < n; i++) out[i] = (i * 31 + seed * 7 + (i >> 11)) & 0xff;
  return out;
};

let server;
let browser;
let home;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  // The command-line client keeps its history and resume state under HOME.
  home = await mkdtemp(path.join(tmpdir(), 'quillet-cli-home-'));
  await setSettings(server.password, { enableChunk: 1, uploadSize: 64 * MiB });
});
after(async () => { await browser?.close(); await server?.stop(); });

// Runs the command-line client (the binary under test) in `cwd`.
async function cli(args, { cwd, words } = {}) {
  const env = { ...process.env, HOME: home, QUILLET_SERVER: server.base, ...(words ? { QUILLET_WORDS: words } : {}) };
  const { stdout } = await run(process.env.QUILLET_BIN, args, { cwd, env, maxBuffer: 64 * MiB });
  return stdout;
}

const workDir = () => mkdtemp(path.join(tmpdir(), 'quillet-cross-'));

async function folderOf(name, files) {
  const root = path.join(await workDir(), name);
  for (const [rel, bytes] of Object.entries(files)) {
    await mkdir(path.dirname(path.join(root, rel)), { recursive: true });
    await writeFile(path.join(root, rel), bytes);
  }
  return root;
}

async function treeOf(root, prefix = '') {
  const out = {};
  for (const e of await readdir(path.join(root, prefix), { withFileTypes: true })) {
    const rel = prefix ? `${prefix}/${e.name}` : e.name;
    if (e.isDirectory()) Object.assign(out, await treeOf(root, rel));
    else out[rel] = sha(await readFile(path.join(root, rel)));
  }
  return out;
}

const album = () => ({ 'notes.txt': Buffer.from('notes from the trip\n'), 'photos/a.bin': bytesOf(200000, 4), 'photos/empty.txt': Buffer.alloc(0) });
const hashes = (files) => Object.fromEntries(Object.entries(files).map(([k, v]) => [k, sha(v)]));

test('shares sealed in the browser open with quillet get: a text, a 30 MiB chunked file and a bundle', async () => {
  const context = await newContext(browser);
  const page = await context.newPage();

  const text = 'from the browser\nto the terminal — ünïcödé\n';
  const t = await sendSealed(page, { text });
  assert.equal(await cli(['get', '-q', t.code], { words: t.words }), text);

  const big = bytesOf(30 * MiB, 5);
  const f = await sendSealed(page, { files: [{ name: 'big.bin', mimeType: 'application/octet-stream', buffer: big }] });
  const fileDir = await workDir();
  await cli(['get', f.code], { cwd: fileDir, words: f.words });
  assert.equal(sha(await readFile(path.join(fileDir, 'big.bin'))), sha(big));

  const files = album();
  const b = await sendSealed(page, { folder: await folderOf('trip', files) });
  const bundleDir = await workDir();
  // The words as a link carries them are the same words.
  await cli(['get', `${server.base}/#/?code=${b.code}&k=${b.words.replace(/ /g, '-')}`], { cwd: bundleDir });
  assert.deepEqual(await treeOf(path.join(bundleDir, 'trip')), hashes(Object.fromEntries(Object.entries(files).map(([k, v]) => [k, v]))));
  await context.close();
});

// Opens a code in a fresh page with its words; answers the page.
async function openInBrowser(code, words) {
  const context = await newContext(browser);
  const page = await context.newPage();
  await openView(page, '#/');
  await page.locator('#code-input').fill(code);
  await page.locator('#e2e-words-ask').fill(words);
  await page.locator('.e2e-prompt').getByRole('button', { name: 'Decrypt' }).click();
  return { context, page };
}

test('shares sealed by quillet send --e2e open in the browser: a text, a 30 MiB chunked file and a bundle', async () => {
  const dir = await workDir();
  const text = 'from the terminal\nto the browser\n';
  const t = JSON.parse(await cli(['send', '--e2e', '--json', '--text', text], { cwd: dir }));
  assert.equal(t.words.split(' ').length, 4);
  const tp = await openInBrowser(t.code, t.words);
  await tp.page.locator('.result-card .markdown', { hasText: 'to the browser' }).waitFor();
  await tp.page.locator('.result-card').getByRole('button', { name: 'Copy text' }).click();
  assert.equal(await tp.page.evaluate(() => navigator.clipboard.readText()), text);
  await tp.context.close();

  const big = bytesOf(30 * MiB, 6);
  await writeFile(path.join(dir, 'film.bin'), big);
  const f = JSON.parse(await cli(['send', '--e2e', '--json', 'film.bin'], { cwd: dir }));
  const fp = await openInBrowser(f.code, f.words);
  const saved = await fp.page.waitForEvent('download', { timeout: 120000 });
  assert.equal(saved.suggestedFilename(), 'film.bin');
  assert.equal(sha(await readFile(await saved.path())), sha(big));
  await fp.context.close();

  const files = album();
  const root = await folderOf('album', files);
  const b = JSON.parse(await cli(['send', '--e2e', '--json', root], { cwd: dir }));
  const bp = await openInBrowser(b.code, b.words);
  const card = bp.page.locator('.e2e-result');
  await card.waitFor();
  const shown = await card.locator('.bundle-path').allTextContents();
  assert.deepEqual(shown.map((p) => p.replace(/^album\//, '')).sort(), Object.keys(files).sort());
  for (const p of shown) {
    const one = bp.page.waitForEvent('download');
    await card.getByRole('button', { name: `Download ${p}` }).click();
    assert.equal(sha(await readFile(await (await one).path())), sha(files[p.replace(/^album\//, '')]), p);
  }
  await bp.context.close();
});

test('a chunked end-to-end send cut off, then sent again after a reload, sends only the missing pieces under the same words', async () => {
  const big = bytesOf(30 * MiB, 7);
  const file = { name: 'resumed.bin', mimeType: 'application/octet-stream', buffer: big };
  const context = await newContext(browser);
  const page = await context.newPage();
  const pieces = [];
  page.on('request', (r) => { const m = r.url().match(/\/chunk\/upload\/chunk\/[^/]+\/(\d+)$/); if (m) pieces.push(Number(m[1])); });
  // The connection drops while the third piece is on its way.
  const third = /\/chunk\/upload\/chunk\/[^/]+\/2$/;
  await page.route(third, (route) => route.abort('connectionreset'));
  await sendSealed(page, { files: [file], interrupted: true });
  await page.locator('.send-form [role=alert]', { hasText: 'Press Send to continue' }).waitFor({ timeout: 120000 });
  await page.unroute(third);
  assert.deepEqual(pieces, [0, 1, 2]);
  assert.match(await page.evaluate(() => localStorage.getItem('e2eResume')), /"salt"/);

  pieces.length = 0;
  const sent = await sendSealed(page, { files: [file] });
  // 30 MiB sealed is six chunks of 80 records and a seventh with the empty last record alone.
  assert.deepEqual(pieces, [2, 3, 4, 5, 6]);
  assert.equal(await page.locator('.sent-card').count(), 1);
  assert.equal(await page.evaluate(() => localStorage.getItem('e2eResume')), '[]');
  const dir = await workDir();
  await cli(['get', sent.code], { cwd: dir, words: sent.words });
  assert.equal(sha(await readFile(path.join(dir, 'resumed.bin'))), sha(big));
  await context.close();
});
