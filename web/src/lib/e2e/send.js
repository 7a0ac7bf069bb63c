// Sealing a share end to end: the words make the keys, and the content is sealed here into the one
// file the server keeps, beside the e2e object (header, verifier, sealed manifest). The words never
// leave. Posting it is lib/send.js's part (sendSealed there).
import {
  DEFAULT_MEM_KIB, DEFAULT_OPS, E2E_CHUNK_SIZE, PREFIX_SIZE, SALT_SIZE, fromHex, makeHeader, randomBytes,
  sealManifest, sealedSize, streamPlace, toHex, verifierOf,
} from './format.js';
import { sealedFile } from './seal.js';
import { deriveKeys, sha256Stream } from './derive.js';
import { normaliseWords } from './words.js';

// What names a selection across reloads: its kind, paths and sizes and the SHA-256 of all its bytes. A
// saved salt and prefixes are used again only for the very same bytes: the same nonces over other
// bytes would give away both.
async function selectionId(kind, blobs, paths, onProgress) {
  const sha = await sha256Stream();
  await sha.add(new TextEncoder().encode(JSON.stringify([kind, paths, blobs.map((b) => b.size)])));
  const total = blobs.reduce((n, b) => n + b.size, 0);
  let done = 0;
  for (const blob of blobs) {
    for (let at = 0; at < blob.size; at += E2E_CHUNK_SIZE) {
      const piece = new Uint8Array(await blob.slice(at, at + E2E_CHUNK_SIZE).arrayBuffer());
      done += piece.length;
      await sha.add(piece);
      onProgress(Math.floor((done / total) * 50));
    }
  }
  return sha.end();
}

// A bundle is named after the folder all its files share, if they share one.
function bundleName(entries) {
  const first = entries[0].path.split('/')[0];
  return entries.every((e) => e.path.includes('/') && e.path.split('/')[0] === first) ? first : '';
}

// Whether a send of these plaintext sizes goes in pieces.
export const sealedChunked = (sizes, chunkingOn) => chunkingOn && sizes.reduce((n, size) => n + sealedSize(size), 0) > E2E_CHUNK_SIZE;

// text, or entries ([{ file, path }]); ownWords: the words are the sender's passphrase, which a resumed
// send must match. resume: { find(id), keep(entry) } over the device's saved sends (lib/send.js).
// Resolves with { words, size, chunked, e2e, id, whole(), source }: the words it was sealed under, the
// sealed file's size, and its bytes whole (for one request) or as a chunk source (for storeChunks).
export async function sealShare({ text, entries = [], words, ownWords = false, chunkingOn, resume, onProgress, control }) {
  const isText = text !== undefined;
  const kind = isText ? 'text' : entries.length > 1 ? 'bundle' : 'file';
  const blobs = isText ? [new Blob([text.replace(/\r\n?/g, '\n')])] : entries.map((e) => e.file);
  const chunked = sealedChunked(blobs.map((b) => b.size), chunkingOn);
  const size = blobs.reduce((n, b) => n + sealedSize(b.size), 0);

  let saved = null;
  let id = '';
  if (chunked) {
    const preparing = (percent) => onProgress({ stage: 'preparing', percent, sent: 0, total: size });
    preparing(0);
    id = await selectionId(kind, blobs, entries.map((e) => e.path), preparing);
    saved = resume.find(id);
    if (saved && ownWords && saved.words !== normaliseWords(words)) saved = null;
  }
  const secret = saved ? saved.words : normaliseWords(words);
  const salt = saved ? fromHex(saved.salt) : randomBytes(SALT_SIZE);
  const ops = saved?.ops ?? DEFAULT_OPS;
  const mem = saved?.mem ?? DEFAULT_MEM_KIB;
  const prefixes = saved ? saved.prefixes.map(fromHex) : blobs.map(() => randomBytes(PREFIX_SIZE));
  const manifestPrefix = saved ? fromHex(saved.manifestPrefix) : randomBytes(PREFIX_SIZE);
  if (chunked && !saved) {
    resume.keep({ id, words: secret, salt: toHex(salt), ops, mem, prefixes: prefixes.map(toHex), manifestPrefix: toHex(manifestPrefix), at: Date.now() });
  }

  onProgress({ stage: 'deriving', percent: 0, sent: 0, total: size });
  const header = makeHeader({ ops, mem, salt });
  const keys = await deriveKeys(secret, header);
  const files = isText
    ? [{ size: blobs[0].size, type: 'text/plain; charset=utf-8', prefix: toHex(prefixes[0]) }]
    : entries.map((e, i) => ({ path: e.path, size: e.file.size, type: e.file.type || '', prefix: toHex(prefixes[i]) }));
  const manifest = { version: 1, kind, ...(kind === 'bundle' && { name: bundleName(entries) }), files };
  const e2e = { header: toHex(header), verifier: await verifierOf(keys), manifest: await sealManifest(keys, header, manifest, manifestPrefix) };
  const file = sealedFile(blobs.map((blob, i) => ({ blob, place: streamPlace(keys.content, header, i + 1, prefixes[i]) })));

  const source = {
    size,
    chunkSize: E2E_CHUNK_SIZE,
    // The server finds an earlier session by the sealed file's SHA-256, so the file is sealed once
    // to hash it before any piece goes.
    async hash() {
      const sha = await sha256Stream();
      const piece = (at) => (at < size ? file.range(at, Math.min(size, at + E2E_CHUNK_SIZE)) : null);
      // The next piece is sealed while the worker hashes this one.
      let next = piece(0);
      for (let at = 0; next; at += E2E_CHUNK_SIZE) {
        const bytes = await next;
        next = control?.cancelled ? null : piece(at + E2E_CHUNK_SIZE);
        await sha.add(bytes);
        onProgress({ stage: 'preparing', percent: 50 + Math.floor((at / size) * 50), sent: 0, total: size });
      }
      return sha.end();
    },
    piece: async (start, end) => new Blob([await file.range(start, end)]),
  };
  const whole = async () => {
    onProgress({ stage: 'sealing', percent: 0, sent: 0, total: size });
    return new Blob([await file.range(0, size)]);
  };
  return { words: secret, size, chunked, e2e, id, whole, source };
}
