import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, mkdtempSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { argon2id } from 'hash-wasm';
import * as f from '../../src/lib/e2e/format.js';
import { sealedFile } from '../../src/lib/e2e/seal.js';
import { normaliseWords, parseWordList, drawWords, uniformIndex, strength } from '../../src/lib/e2e/words.js';
import { crc32, zipBlob } from '../../src/lib/zip.js';

const WORDS = parseWordList(readFileSync(new URL('../../../src/e2e/words.txt', import.meta.url), 'utf8'));
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The format's own vectors.
const SALT = f.fromHex('000102030405060708090a0b0c0d0e0f');
const HEADER = f.makeHeader({ ops: 2, mem: 8192, salt: SALT });
const PLAIN = new Uint8Array(65546).map((_, i) => (i * 131 + 7) % 256);
const PREFIX = f.fromHex('0102030405060708');
const rootOf = (words, salt = SALT) => argon2id({
  password: normaliseWords(words), salt, parallelism: 1, iterations: 2, memorySize: 8192, hashLength: 32, outputType: 'binary',
});
const keys = f.keysFromRoot(await rootOf('apple river stone cloud'));
const place = async (stream = 1, prefix = PREFIX) => f.streamPlace((await keys).content, HEADER, stream, prefix);

test('the vectors: header, root key, verifier and the sealed stream', async () => {
  assert.equal(f.toHex(HEADER), '5145324501000100000000000200002000000102030405060708090a0b0c0d0e0f');
  assert.equal(f.toHex(await rootOf('  Apple-river\u3000STONE   cloud ')), '7fd940e0126239555e54467196e021493eb987aa86930216ec08a6d33464b5a6');
  assert.equal(await f.verifierOf(await keys), '484c990ccf83d8c46a3160a42da26a35a44c97e1c091c9e98ab94c18b86361fb');
  const sealed = await f.sealStream(await place(), PLAIN);
  assert.equal(sealed.length, f.sealedSize(PLAIN.length));
  assert.equal(sha256(sealed), '86298cad279673fd2ac1e3dce15599720c50882250a0b0b24e88f0b903d17066');
  assert.deepEqual(await f.openStream(await place(), sealed), PLAIN);
});

test('a tampered stream never opens', async () => {
  const sealed = await f.sealStream(await place(), PLAIN);
  const first = sealed.subarray(0, f.SEALED_RECORD);
  const second = sealed.subarray(f.SEALED_RECORD);
  const flipped = sealed.slice();
  flipped[100] ^= 1;
  const cases = [
    ['a flipped byte', flipped, await place()],
    ['the last record dropped', first, await place()],
    ['the records swapped', f.concat([second, first]), await place()],
    ['a byte cut from the end', sealed.subarray(0, sealed.length - 1), await place()],
    ['another stream number', sealed, await place(2)],
    ['another prefix', sealed, await place(1, f.fromHex('0102030405060709'))],
    ['another header', sealed, f.streamPlace((await keys).content, f.makeHeader({ ops: 3, mem: 8192, salt: SALT }), 1, PREFIX)],
    ['bytes after the last record', f.concat([sealed, new Uint8Array(20)]), await place()],
  ];
  for (const [name, bytes, where] of cases) {
    await assert.rejects(f.openStream(where, bytes), f.E2EError, name);
  }
  // Fed piece by piece, the whole records before a fault still open and the fault is still an error.
  const opener = new f.StreamOpener(await place());
  const got = [];
  for (let i = 0; i < first.length; i += 7000) got.push(...(await opener.add(first.subarray(i, i + 7000))));
  await assert.rejects(opener.finish(), f.E2EError);
  assert.equal(got.length, 0, 'a whole record at the end is held back until it is known not to be the last');
});

test('empty and record-sized plaintexts end on a record of their own', async () => {
  for (const n of [0, f.RECORD_SIZE, 2 * f.RECORD_SIZE + 1]) {
    const sealed = await f.sealStream(await place(), new Uint8Array(n));
    assert.equal(sealed.length, f.sealedSize(n), `size ${n}`);
    assert.equal((await f.openStream(await place(), sealed)).length, n);
  }
});

test('any range of the sealed file is the same bytes as the whole sealed at once, across streams', async () => {
  const k = await keys;
  const sizes = [70000, 0, 200000];
  const plains = sizes.map((n, s) => new Uint8Array(n).map((_, i) => (i + s * 7) & 0xff));
  const prefixes = sizes.map((_, i) => new Uint8Array(8).fill(i + 1));
  const file = sealedFile(plains.map((p, i) => ({ blob: new Blob([p]), place: f.streamPlace(k.content, HEADER, i + 1, prefixes[i]) })));
  const whole = f.concat(await Promise.all(plains.map((p, i) => f.sealStream(f.streamPlace(k.content, HEADER, i + 1, prefixes[i]), p))));
  assert.equal(file.size, whole.length);
  for (const [a, b] of [[0, file.size], [0, 1], [65551, 65553], [70000, 140000], [file.size - 5, file.size], [131104, 131120]]) {
    assert.deepEqual(await file.range(a, b), whole.subarray(a, b), `range ${a}-${b}`);
  }
  // A chunk of 80 records of a single stream is exactly its 80 records.
  assert.equal(f.E2E_CHUNK_SIZE, 5244160);
});

test('the manifest opens under the metadata key only, and a header out of bounds is refused', async () => {
  const k = await keys;
  const manifest = { version: 1, kind: 'bundle', name: 'trip', files: [{ path: 'a/b.txt', size: 3, type: 'text/plain', prefix: '0102030405060708' }] };
  const sealed = await f.sealManifest(k, HEADER, manifest);
  assert.deepEqual(await f.openManifest(k, HEADER, sealed), manifest);
  await assert.rejects(f.openManifest({ ...k, metadata: k.content }, HEADER, sealed), f.E2EError);
  for (const bad of [{ ops: 0, mem: 8192 }, { ops: 17, mem: 8192 }, { ops: 2, mem: 8191 }, { ops: 2, mem: 1048577 }]) {
    const h = HEADER.slice();
    new DataView(h.buffer).setUint32(9, bad.ops);
    new DataView(h.buffer).setUint32(13, bad.mem);
    assert.throws(() => f.parseHeader(h), f.E2EError, JSON.stringify(bad));
  }
  const announced = { header: f.toHex(HEADER), mem_kib: 8192, ops: 2, record_size: 65536, salt: f.toHex(SALT), version: 1 };
  assert.deepEqual(f.headerFromAnnounced(announced), HEADER);
  assert.throws(() => f.headerFromAnnounced({ ...announced, ops: 3 }), f.E2EError);
});

test('words: normalised as both clients do, drawn from the whole list without bias', () => {
  const table = [
    ['Apple  River\tSTONE\ncloud', 'apple river stone cloud'],
    ['apple-river--stone - cloud', 'apple river stone cloud'],
    ['\uff21\uff30\uff30\uff2c\uff25 x', 'apple x'],
    ['  ÄPFEL Über  ', 'Äpfel Über'],
    ['one\u00a0two\u2003three', 'one two three'],
    ['', ''],
  ];
  for (const [raw, want] of table) assert.equal(normaliseWords(raw), want, raw);
  assert.equal(WORDS.length, 2048);

  // A draw above the last whole multiple of n is thrown away, not folded onto the low indexes.
  // With n = 2^31 + 1 only draws below n itself are whole; modulo would have answered 2^31 - 2 at once.
  const draws = [0xffffffff, 2 ** 31 + 1, 5];
  assert.equal(uniformIndex(2 ** 31 + 1, (buf) => { buf[0] = draws.shift(); }), 5);
  const seen = new Set();
  for (let i = 0; i < 20000; i++) seen.add(drawWords(WORDS, 1)[0]);
  assert.ok(seen.size > 1900, `only ${seen.size} different words in 20,000 draws`);

  assert.equal(strength(drawWords(WORDS, 4).join(' '), WORDS), 'strong');
  assert.equal(strength('password', WORDS), 'weak');
  assert.equal(strength('aaaaaaaaaaaaaaaaaaaa', WORDS), 'weak');
  assert.equal(strength('correcthorsebattery', WORDS), 'weak');
  assert.equal(strength('Tr0ub4dor&3 zebra-lamp 1987', WORDS), 'strong');
});

test('a zip of stored entries passes unzip and zipfile, names in UTF-8', async () => {
  const files = [['notes/readme.txt', 'hello\n'], ['photos/übersicht.bin', new Uint8Array(100000).map((_, i) => i * 7)], ['empty', '']];
  const entries = files.map(([p, data]) => {
    const bytes = typeof data === 'string' ? new TextEncoder().encode(data) : data;
    return { path: p, blob: new Blob([bytes]), crc: crc32(bytes.subarray(50), crc32(bytes.subarray(0, 50))), bytes };
  });
  assert.equal(crc32(new TextEncoder().encode('123456789')), 0xcbf43926);
  const dir = mkdtempSync(path.join(tmpdir(), 'zip-'));
  const file = path.join(dir, 'all.zip');
  writeFileSync(file, new Uint8Array(await zipBlob(entries).arrayBuffer()));
  execFileSync('unzip', ['-tq', file]);
  const listed = execFileSync('python3', ['-c', `
import sys, zipfile, hashlib
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist(): print(i.filename, i.compress_type, hashlib.sha256(z.read(i)).hexdigest())`, file], { encoding: 'utf8' });
  assert.deepEqual(listed.trim().split('\n'), entries.map((e) => `${e.path} 0 ${sha256(e.bytes)}`));
});

test('the receiver routes a sealed bundle to its streams whatever the read sizes, and refuses a changed layout', async (t) => {
  const realFetch = globalThis.fetch;
  t.after(() => { globalThis.fetch = realFetch; });
  const { openFile, blobSink } = await import('../../src/lib/e2e/open.js');
  const k = await keys;
  const plains = [new Uint8Array(70000).fill(1), new Uint8Array(0), new Uint8Array(65536).fill(3)];
  const manifest = { files: plains.map((p, i) => ({ path: `f${i}`, size: p.length, prefix: `0${i + 1}00000000000000` })) };
  const place = (i) => f.streamPlace(k.content, HEADER, i + 1, f.fromHex(manifest.files[i].prefix));
  const streams = await Promise.all(plains.map((p, i) => f.sealStream(place(i), p)));
  const whole = f.concat(streams);
  // Served in reads of 1000 bytes, so records and streams straddle the reads.
  const serve = (bytes) => {
    globalThis.fetch = async () => new Response(new ReadableStream({
      start(c) { for (let at = 0; at < bytes.length; at += 1000) c.enqueue(bytes.slice(at, at + 1000)); c.close(); },
    }));
  };
  const open = () => openFile({ link: '/x', keys: k, header: HEADER, manifest, sinkFor: () => blobSink('', true) });

  serve(whole);
  const out = await open();
  for (const [i, p] of plains.entries()) {
    const got = new Uint8Array(await out[i].blob.arrayBuffer());
    assert.deepEqual(got, p, `stream ${i + 1}`);
    assert.equal(out[i].crc, crc32(p));
  }
  const cases = [
    ['cut where a stream ends', whole.subarray(0, streams[0].length + streams[1].length)],
    ['bytes after the last stream', f.concat([whole, new Uint8Array(1)])],
    ['two streams swapped', f.concat([streams[0], streams[2], streams[1]])],
  ];
  for (const [name, bytes] of cases) {
    serve(bytes);
    await assert.rejects(open(), f.E2EError, name);
  }
});
