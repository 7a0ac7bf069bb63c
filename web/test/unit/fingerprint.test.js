import { test } from 'node:test';
import assert from 'node:assert/strict';
import { File } from 'node:buffer';  // a global only from node 20 on
import { createHash, webcrypto } from 'node:crypto';
import { fingerprint, fallbackFingerprint, WHOLE_LIMIT, EDGE } from '../../src/lib/fingerprint.js';

const sha = (buf) => createHash('sha256').update(buf).digest('hex');

// Content that differs everywhere, so a slice taken from the wrong offset changes the digest.
function patterned(size) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = (i * 7 + (i >> 11)) & 0xff;
  return b;
}
const fileOf = (buf, name = 'a.bin', lastModified = 1700000000000) => new File([buf], name, { lastModified });

test('files up to 10 MiB hash their whole content', async () => {
  for (const size of [0, 1, 4096, WHOLE_LIMIT]) {
    const buf = patterned(size);
    assert.equal(await fingerprint(fileOf(buf), webcrypto.subtle), sha(buf), `size ${size}`);
  }
});

test('larger files hash head, tail and a 16-byte size field', async () => {
  const size = 12 * 1024 * 1024 + 3;
  const buf = patterned(size);
  const field = Buffer.alloc(16);
  field.write(String(size), 'ascii');
  const expected = sha(Buffer.concat([buf.subarray(0, EDGE), buf.subarray(size - EDGE), field]));
  assert.equal(await fingerprint(fileOf(buf), webcrypto.subtle), expected);

  // A change in the middle (outside head and tail) is not seen; one in the tail is.
  const middle = Buffer.from(buf); middle[EDGE + 10] ^= 1;
  assert.equal(await fingerprint(fileOf(middle), webcrypto.subtle), expected);
  const tail = Buffer.from(buf); tail[size - 1] ^= 1;
  assert.notEqual(await fingerprint(fileOf(tail), webcrypto.subtle), expected);
});

test('fallback is the 32-bit name-size-mtime hash, absolute, padded to 64 hex digits', () => {
  // Reference: the same recurrence computed with BigInt modulo 2^32.
  const reference = (text) => {
    let h = 0n;
    for (const ch of text) h = (h * 31n + BigInt(ch.charCodeAt(0))) % (1n << 32n);
    const signed = h >= 1n << 31n ? h - (1n << 32n) : h;
    return (signed < 0n ? -signed : signed).toString(16).padStart(64, '0');
  };
  const cases = [['a.txt', 3, 0], ['报告 final.pdf', 12582912, 1700000000123], ['', 0, 0]];
  for (const [name, size, mtime] of cases) {
    assert.equal(fallbackFingerprint(name, size, mtime), reference(`${name}-${size}-${mtime}`), name);
  }
  const f = fallbackFingerprint('x', 1, 2);
  assert.match(f, /^[0-9a-f]{64}$/);
});

test('fallback is used without a digest and when the digest fails', async () => {
  const file = fileOf(patterned(10), 'n.bin', 42);
  const expected = fallbackFingerprint('n.bin', 10, 42);
  assert.equal(await fingerprint(file, null), expected);
  const failing = { digest: async () => { throw new Error('insecure context'); } };
  assert.equal(await fingerprint(file, failing), expected);
});
