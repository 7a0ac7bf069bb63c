import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtemp, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { crc32 } from 'node:zlib';
import { startServer, launchBrowser, newContext, openView, setSettings, api, signIn } from './support.mjs';

const MiB = 1024 * 1024;
let server;
let browser;
let scratch;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  scratch = await mkdtemp(path.join(tmpdir(), 'quillet-bundle-'));
});
after(async () => { await browser?.close(); await server?.stop(); await rm(scratch, { recursive: true, force: true }); });

// Writes { 'relative/path': bytes } under a new folder named `name`; answers the folder's path.
async function makeFolder(name, files) {
  const root = path.join(scratch, name);
  for (const [rel, bytes] of Object.entries(files)) {
    await mkdir(path.dirname(path.join(root, rel)), { recursive: true });
    await writeFile(path.join(root, rel), bytes);
  }
  return root;
}

// The entries of a stored (uncompressed) zip as { name: bytes }, read through its central directory,
// with each entry's recorded CRC-32 and sizes checked against the bytes found at its local header.
function unzipStored(zip) {
  const end = zip.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  assert.ok(end >= 0, 'no end of central directory record');
  const count = zip.readUInt16LE(end + 10);
  let at = zip.readUInt32LE(end + 16);
  const out = {};
  for (let i = 0; i < count; i++) {
    assert.equal(zip.readUInt32LE(at), 0x02014b50, `central header ${i}`);
    const method = zip.readUInt16LE(at + 10);
    const crc = zip.readUInt32LE(at + 16);
    const size = zip.readUInt32LE(at + 20);
    const nameLength = zip.readUInt16LE(at + 28);
    const extraLength = zip.readUInt16LE(at + 30);
    const commentLength = zip.readUInt16LE(at + 32);
    const local = zip.readUInt32LE(at + 42);
    const name = zip.toString('utf8', at + 46, at + 46 + nameLength);
    assert.equal(method, 0, `${name} is stored, not compressed`);
    assert.equal(zip.readUInt32LE(local), 0x04034b50, `local header of ${name}`);
    const dataAt = local + 30 + zip.readUInt16LE(local + 26) + zip.readUInt16LE(local + 28);
    const bytes = zip.subarray(dataAt, dataAt + size);
    assert.equal(crc32(bytes) >>> 0, crc, `CRC-32 of ${name}`);
    out[name] = bytes;
    at += 46 + nameLength + extraLength + commentLength;
  }
  return out;
}

// Records the share requests a page makes: their paths, and the bodies of the JSON ones.
function shareRequests(page) {
  const seen = { paths: [], init: [], bundle: [] };
  page.on('request', (r) => {
    if (r.method() !== 'POST') return;
    const where = new URL(r.url()).pathname;
    seen.paths.push(where);
    if (where === '/chunk/upload/init/') seen.init.push(JSON.parse(r.postData()));
    if (where === '/share/bundle/') seen.bundle.push(JSON.parse(r.postData()));
  });
  return seen;
}

// Chooses the folder in the send view, checks the list shows every file, sends; answers the code.
async function sendFolder(page, folder, count) {
  await page.locator('#folder-input').setInputFiles(folder);
  await page.locator('.send-files-head', { hasText: `${count} files` }).waitFor();
  assert.equal(await page.locator('.send-file').count(), count);
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.locator('.sent-card').waitFor({ timeout: 120000 });
  return (await page.locator('.code-cells .sr-only').textContent()).trim();
}

async function pickUp(page, code) {
  await openView(page, '#/');
  await page.getByLabel('Pickup code').fill(code);
  await page.getByRole('button', { name: 'Download all (.zip)' }).waitFor();
}

// Presses the button of that accessible name and answers the download it starts (in the window it opens).
async function downloadBy(context, page, name) {
  const download = new Promise((resolve) => {
    context.once('page', (p) => p.once('download', resolve));
    page.once('download', resolve);
  });
  await page.getByRole('button', { name, exact: true }).click();
  const d = await download;
  return { name: d.suggestedFilename(), bytes: await readFile(await d.path()) };
}

test('a folder of small files goes in one request, and one file and the zip download intact', async () => {
  await setSettings(server.password, { enableChunk: 1, uploadSize: 64 * MiB });
  const files = {
    'notes.txt': Buffer.from('Meet at the north gate at nine.\n'),
    'photos/2026/harbour.jpg': randomBytes(300 * 1024 + 7),
    'photos/2026/empty.log': Buffer.alloc(0),
    'plan-计划.md': Buffer.from('# Plan\n\n- 步骤一\n'),
  };
  const folder = await makeFolder('trip', files);
  const want = Object.fromEntries(Object.entries(files).map(([rel, bytes]) => [`trip/${rel}`, bytes]));

  const sender = await newContext(browser);
  const page = await sender.newPage();
  const seen = shareRequests(page);
  await openView(page, '#/send');
  const code = await sendFolder(page, folder, 4);
  // Small files go together even with chunked sends on: one multipart request, no session.
  assert.deepEqual(seen.paths.filter((p) => p !== '/'), ['/share/file/']);
  await sender.close();

  const receiver = await newContext(browser);
  const pick = await receiver.newPage();
  await pickUp(pick, code);
  const rows = pick.locator('.bundle-file');
  assert.deepEqual((await pick.locator('.bundle-path').allTextContents()).sort(), Object.keys(want).sort());
  assert.match(await rows.filter({ hasText: 'trip/photos/2026/harbour.jpg' }).textContent(), /300\.0 KB/);

  // A text file shows in the preview the single-file view uses.
  await pick.getByRole('button', { name: 'Preview trip/notes.txt' }).click();
  await assert.doesNotReject(pick.locator('.preview-text', { hasText: 'Meet at the north gate' }).waitFor());

  const one = await downloadBy(receiver, pick, 'Download trip/photos/2026/harbour.jpg');
  assert.equal(one.name, 'harbour.jpg');
  assert.ok(one.bytes.equals(want['trip/photos/2026/harbour.jpg']), 'downloaded file differs');

  const zip = await downloadBy(receiver, pick, 'Download all (.zip)');
  assert.match(zip.name, /\.zip$/);
  const entries = unzipStored(zip.bytes);
  assert.deepEqual(Object.keys(entries).sort(), Object.keys(want).sort());
  for (const [name, bytes] of Object.entries(want)) assert.ok(entries[name].equals(bytes), `${name} in the zip differs`);
  await receiver.close();
});

test('several files dropped on the page make one share', async () => {
  await setSettings(server.password, { enableChunk: 0, uploadSize: 64 * MiB });
  const context = await newContext(browser);
  const page = await context.newPage();
  await openView(page, '#/send');
  // A drop made by a script carries files but no folder entries, so this walks the plain-file path.
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.items.add(new File(['one'], 'one.txt'));
    data.items.add(new File(['second'], 'two.txt'));
    for (const type of ['dragenter', 'dragover', 'drop']) {
      window.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));
    }
  });
  await page.locator('.send-files-head', { hasText: '2 files' }).waitFor();
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.locator('.sent-card').waitFor();
  const code = (await page.locator('.code-cells .sr-only').textContent()).trim();
  const picked = await api('POST', '/share/select/', { json: { code } });
  assert.deepEqual(picked.data.detail.files.map((f) => [f.path, f.size]), [['one.txt', 3], ['two.txt', 6]]);
  await context.close();
});

test('the admin list shows a bundle with its file count, and Open saves its zip', async () => {
  await setSettings(server.password, { enableChunk: 0, uploadSize: 64 * MiB });
  const files = { 'a.txt': Buffer.from('first'), 'b/c.txt': Buffer.from('second file') };
  const folder = await makeFolder('report', files);
  const context = await newContext(browser);
  const page = await context.newPage();
  await openView(page, '#/send');
  const code = await sendFolder(page, folder, 2);

  await signIn(page, server.password);
  await page.getByRole('link', { name: 'Shares' }).first().click();
  const row = page.locator('tr', { hasText: code });
  await assert.doesNotReject(row.locator('.bundle-badge', { hasText: '2 files' }).waitFor());
  const download = page.waitForEvent('download');
  await page.getByRole('button', { name: `Open ${code}` }).click();
  const d = await download;
  assert.equal(d.suggestedFilename(), 'report.zip');
  const entries = unzipStored(await readFile(await d.path()));
  assert.deepEqual(Object.keys(entries).sort(), ['report/a.txt', 'report/b/c.txt']);
  assert.equal(entries['report/b/c.txt'].toString(), 'second file');
  await context.close();
});

// Records the chunk traffic of a page: each session's init body with the upload_id it got, each piece
// sent as "path:index", and every DELETE.
function chunkTraffic(page) {
  const seen = { sessions: [], pieces: [], deletes: [] };
  page.on('response', async (r) => {
    if (!r.url().endsWith('/chunk/upload/init/')) return;
    const reply = await r.json();
    seen.sessions.push({ ...JSON.parse(r.request().postData()), upload_id: reply.detail?.upload_id });
  });
  page.on('request', (r) => {
    const m = r.url().match(/\/chunk\/upload\/chunk\/([^/]+)\/(\d+)$/);
    if (m) seen.pieces.push({ id: decodeURIComponent(m[1]), index: Number(m[2]) });
    if (r.method() === 'DELETE') seen.deletes.push(decodeURIComponent(new URL(r.url()).pathname.split('/').pop()));
  });
  seen.pathOf = (id) => seen.sessions.find((s) => s.upload_id === id)?.file_name;
  seen.piecesAs = () => seen.pieces.map((p) => `${seen.pathOf(p.id)}:${p.index}`).sort();
  return seen;
}

const album = () => ({
  'big.bin': randomBytes(11 * MiB + 3),
  'small/a.txt': Buffer.from('alpha'),
  'small/empty.txt': Buffer.alloc(0),
});

test('with a file larger than one piece every file goes through its own session, then one request makes the share', async () => {
  await setSettings(server.password, { enableChunk: 1, uploadSize: 64 * MiB });
  const files = album();
  const folder = await makeFolder('album', files);
  const context = await newContext(browser);
  const page = await context.newPage();
  const seen = shareRequests(page);
  const traffic = chunkTraffic(page);
  await openView(page, '#/send');
  const code = await sendFolder(page, folder, 3);

  assert.deepEqual(traffic.sessions.map((s) => s.file_name).sort(), ['album/big.bin', 'album/small/a.txt', 'album/small/empty.txt']);
  assert.deepEqual(traffic.piecesAs(), ['album/big.bin:0', 'album/big.bin:1', 'album/big.bin:2', 'album/small/a.txt:0']);
  assert.ok(!seen.paths.some((p) => p.startsWith('/chunk/upload/complete/') || p === '/share/file/'), seen.paths.join(' '));
  assert.equal(seen.bundle.length, 1);
  const { files: named, ...expiry } = seen.bundle[0];
  assert.deepEqual(expiry, { expire_value: 1, expire_style: 'day' });
  assert.deepEqual(named.map((f) => `${f.path}=${traffic.pathOf(f.upload_id)}`).sort(),
    ['album/big.bin=album/big.bin', 'album/small/a.txt=album/small/a.txt', 'album/small/empty.txt=album/small/empty.txt']);
  await context.close();

  const receiver = await newContext(browser);
  const pick = await receiver.newPage();
  await pickUp(pick, code);
  const entries = unzipStored((await downloadBy(receiver, pick, 'Download all (.zip)')).bytes);
  assert.deepEqual(Object.keys(entries).sort(), Object.keys(files).map((rel) => `album/${rel}`).sort());
  for (const [rel, bytes] of Object.entries(files)) assert.ok(entries[`album/${rel}`].equals(bytes), `${rel} in the zip differs`);
  await receiver.close();
});

test('an interrupted bundle resumes with only the missing pieces', async () => {
  await setSettings(server.password, { enableChunk: 1, uploadSize: 64 * MiB });
  const files = album();
  const folder = await makeFolder('resumed', files);
  const context = await newContext(browser);
  const page = await context.newPage();
  const traffic = chunkTraffic(page);
  const seen = shareRequests(page);
  // The connection drops while the big file's second piece is on its way.
  const second = /\/chunk\/upload\/chunk\/[^/]+\/1$/;
  await page.route(second, (route) => route.abort('connectionreset'));
  await openView(page, '#/send');
  await page.locator('#folder-input').setInputFiles(folder);
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await assert.doesNotReject(page.getByText('Press Send to continue').waitFor());
  assert.equal(seen.bundle.length, 0);
  const before = traffic.piecesAs();

  await page.unroute(second);
  traffic.pieces.length = 0;
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.locator('.sent-card').waitFor({ timeout: 120000 });
  // Whatever went before the drop is not sent again; the rest is, once.
  const after = traffic.piecesAs();
  const all = ['resumed/big.bin:0', 'resumed/big.bin:1', 'resumed/big.bin:2', 'resumed/small/a.txt:0'];
  assert.deepEqual([...after, ...before.filter((p) => p !== 'resumed/big.bin:1')].sort(), all);
  assert.ok(after.includes('resumed/big.bin:1'));
  assert.equal(seen.bundle.length, 1);
  await context.close();
});

test('cancelling a bundle ends every session it opened', async () => {
  await setSettings(server.password, { enableChunk: 1, uploadSize: 64 * MiB });
  const folder = await makeFolder('cancelled', album());
  const context = await newContext(browser);
  const page = await context.newPage();
  const traffic = chunkTraffic(page);
  const seen = shareRequests(page);
  let arrived;
  const held = new Promise((resolve) => { arrived = resolve; });
  await page.route(/\/chunk\/upload\/chunk\/[^/]+\/1$/, (route) => { arrived(); });
  await openView(page, '#/send');
  await page.locator('#folder-input').setInputFiles(folder);
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await held;
  await page.getByRole('button', { name: 'Cancel', exact: true }).click();
  await assert.doesNotReject(page.locator('.toast', { hasText: 'Send cancelled' }).waitFor());
  const opened = traffic.sessions.map((s) => s.upload_id);
  assert.ok(opened.length >= 1);
  assert.deepEqual([...traffic.deletes].sort(), [...opened].sort());
  for (const id of opened) assert.equal((await api('GET', `/chunk/upload/status/${id}`)).status, 404, id);
  assert.equal(seen.bundle.length, 0);
  // The selection stays, ready to send again.
  assert.equal(await page.locator('.send-file').count(), 3);
  await context.close();
});
