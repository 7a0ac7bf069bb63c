// Sending a share end to end: the words make the keys, the content is sealed here, and the server is
// given the sealed file and the e2e object (header, verifier, sealed manifest), never the words.
import { request } from '../api.js';
import { expiryFields, sendControl, storeChunks, wholeValue } from '../send.js';
import { storage } from '../storage.js';
import {
  DEFAULT_MEM_KIB, DEFAULT_OPS, E2E_CHUNK_SIZE, PREFIX_SIZE, SALT_SIZE, fromHex, makeHeader, randomBytes,
  sealManifest, sealedSize, streamPlace, toHex, verifierOf,
} from './format.js';
import { sealedFile } from './seal.js';
import { deriveKeys, sha256Stream } from './derive.js';
import { normaliseWords, wordsForLink } from './words.js';

// A chunked send in progress keeps its words, salt and prefixes here until its share is made, so that
// after a reload the same selection seals to the same bytes and the server's stored pieces still fit.
const RESUME_KEY = 'e2eResume';
const RESUME_LIMIT = 10;
const resumeList = () => (Array.isArray(storage.getJson(RESUME_KEY)) ? storage.getJson(RESUME_KEY) : []);
const forgetResume = (id) => storage.set(RESUME_KEY, JSON.stringify(resumeList().filter((r) => r.id !== id)));
const keepResume = (entry) => storage.set(RESUME_KEY, JSON.stringify([entry, ...resumeList().filter((r) => r.id !== entry.id)].slice(0, RESUME_LIMIT)));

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

export const e2eLink = (origin, code, words) => `${origin}/#/?code=${code}&k=${wordsForLink(words)}`;

// kind: 'text' (with text) or 'files' (with entries: [{ file, path }]). ownWords: the words are the
// sender's passphrase, which a resumed send must match. Resolves with { res, words }: the reply that
// made the share (or failed) and the words it was sealed under.
export async function sendSealed({ text, entries = [], words, ownWords = false, style, value, chunkingOn, onProgress, control = sendControl() }) {
  const isText = text !== undefined;
  const kind = isText ? 'text' : entries.length > 1 ? 'bundle' : 'file';
  const blobs = isText ? [new Blob([text.replace(/\r\n?/g, '\n')])] : entries.map((e) => e.file);
  const size = blobs.reduce((n, b) => n + sealedSize(b.size), 0);
  const chunked = chunkingOn && size > E2E_CHUNK_SIZE;  // as sealedChunked() tells the page

  let saved = null;
  let id = '';
  if (chunked) {
    const preparing = (percent) => onProgress({ stage: 'preparing', percent, sent: 0, total: size });
    preparing(0);
    id = await selectionId(kind, blobs, entries.map((e) => e.path), preparing);
    saved = resumeList().find((r) => r.id === id) || null;
    if (saved && ownWords && saved.words !== normaliseWords(words)) saved = null;
  }
  const secret = saved ? saved.words : normaliseWords(words);
  const salt = saved ? fromHex(saved.salt) : randomBytes(SALT_SIZE);
  const ops = saved?.ops ?? DEFAULT_OPS;
  const mem = saved?.mem ?? DEFAULT_MEM_KIB;
  const prefixes = saved ? saved.prefixes.map(fromHex) : blobs.map(() => randomBytes(PREFIX_SIZE));
  const manifestPrefix = saved ? fromHex(saved.manifestPrefix) : randomBytes(PREFIX_SIZE);
  if (chunked && !saved) {
    keepResume({ id, words: secret, salt: toHex(salt), ops, mem, prefixes: prefixes.map(toHex), manifestPrefix: toHex(manifestPrefix), at: Date.now() });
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

  let res;
  if (!chunked) {
    onProgress({ stage: 'sealing', percent: 0, sent: 0, total: size });
    const form = new FormData();
    form.append('file', new Blob([await file.range(0, file.size)]), 'encrypted');
    expiryFields(form, style, value);
    form.append('e2e', JSON.stringify(e2e));
    res = await request('POST', '/share/file/', {
      form,
      onRequest: control.track,
      onUploadProgress: (loaded, total) => onProgress({
        stage: 'start', percent: total ? Math.min(100, Math.floor((loaded / total) * 100)) : 0, sent: Math.min(size, loaded), total: size,
      }),
    });
  } else {
    const source = {
      size,
      chunkSize: E2E_CHUNK_SIZE,
      // The server finds an earlier session by the sealed file's SHA-256, so the file is sealed once
      // to hash it before any piece goes.
      async hash() {
        const sha = await sha256Stream();
        for (let at = 0; at < size; at += E2E_CHUNK_SIZE) {
          if (control.cancelled) break;
          await sha.add(await file.range(at, Math.min(size, at + E2E_CHUNK_SIZE)));
          onProgress({ stage: 'preparing', percent: 50 + Math.floor((at / size) * 50), sent: 0, total: size });
        }
        return sha.end();
      },
      piece: async (start, end) => new Blob([await file.range(start, end)]),
    };
    const stored = await storeChunks(null, 'encrypted', onProgress, control, source);
    if (stored.cancelled) forgetResume(id);
    if (!stored.uploadId) return { res: stored, words: secret };
    onProgress({ stage: 'finishing', percent: 99, sent: stored.stored, total: size });
    res = await request('POST', `/chunk/upload/complete/${encodeURIComponent(stored.uploadId)}`, {
      json: { expire_value: wholeValue(value), expire_style: style, e2e },
    });
  }
  if (res.data?.code === 200 && id) forgetResume(id);
  return { res, words: secret, size };
}
