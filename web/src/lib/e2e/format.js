// The end-to-end share format, version 1 (docs/e2e-format.md): the header, the keys drawn from the
// Argon2id root key, and streams sealed in AES-256-GCM records that say their place and whether they
// are the last. Everything here is WebCrypto and plain bytes, so node's tests run it unchanged.

export const VERSION = 1;
export const RECORD_SIZE = 65536;
export const TAG_SIZE = 16;
export const SEALED_RECORD = RECORD_SIZE + TAG_SIZE;
export const HEADER_SIZE = 33;
export const SALT_SIZE = 16;
export const PREFIX_SIZE = 8;
// A chunk of a resumable upload holds whole records, so a chunk sent again is byte-identical.
export const CHUNK_RECORDS = 80;
export const E2E_CHUNK_SIZE = CHUNK_RECORDS * SEALED_RECORD;
// What this client asks of a receiver's Argon2id: the same as the command-line client.
export const DEFAULT_OPS = 3;
export const DEFAULT_MEM_KIB = 65536;
const LIMITS = { ops: [1, 16], mem: [8192, 1048576] };

const MAGIC = [0x51, 0x45, 0x32, 0x45]; // QE2E
const INFO = { content: 'quillet e2e 1 content', metadata: 'quillet e2e 1 metadata', auth: 'quillet e2e 1 auth' };
const utf8 = new TextEncoder();

// A record that fails its tag, a stream cut short, or parameters out of bounds: the share cannot be
// opened as it is, and nothing of it may be offered as complete.
export class E2EError extends Error {
  constructor(reason, message = reason) { super(message); this.name = 'E2EError'; this.reason = reason; }
}

export const toHex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
export function fromHex(hex) {
  if (typeof hex !== 'string' || hex.length % 2 !== 0 || /[^0-9a-f]/i.test(hex)) throw new E2EError('badHex');
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return out;
}
export function toBase64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}
export function fromBase64(text) {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}
export const randomBytes = (n) => crypto.getRandomValues(new Uint8Array(n));

export function concat(parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

export function checkParameters({ version = VERSION, recordSize, ops, mem }) {
  const within = (v, [lo, hi]) => Number.isInteger(v) && v >= lo && v <= hi;
  if (version !== VERSION || recordSize !== RECORD_SIZE || !within(ops, LIMITS.ops) || !within(mem, LIMITS.mem)) {
    throw new E2EError('badParameters');
  }
}

// The 33 bytes every record is bound to.
export function makeHeader({ ops = DEFAULT_OPS, mem = DEFAULT_MEM_KIB, salt }) {
  checkParameters({ recordSize: RECORD_SIZE, ops, mem });
  if (salt.length !== SALT_SIZE) throw new E2EError('badParameters');
  const out = new Uint8Array(HEADER_SIZE);
  const view = new DataView(out.buffer);
  out.set(MAGIC, 0);
  out[4] = VERSION;
  view.setUint32(5, RECORD_SIZE);
  view.setUint32(9, ops);
  view.setUint32(13, mem);
  out.set(salt, 17);
  return out;
}

// The parameters a header spells; refuses any this client would not run Argon2id with.
export function parseHeader(header) {
  if (header.length !== HEADER_SIZE || MAGIC.some((b, i) => header[i] !== b)) throw new E2EError('badParameters');
  const view = new DataView(header.buffer, header.byteOffset, header.length);
  const params = {
    version: header[4], recordSize: view.getUint32(5), ops: view.getUint32(9), mem: view.getUint32(13),
    salt: header.slice(17),
  };
  checkParameters(params);
  return params;
}

// The server answers the parameters beside the header; the keys come from the header alone, and a
// reply whose members say something else is refused rather than guessed at.
export function headerFromAnnounced(e2e) {
  const header = fromHex(String(e2e?.header ?? ''));
  const p = parseHeader(header);
  if (e2e.version !== p.version || e2e.record_size !== p.recordSize || e2e.ops !== p.ops || e2e.mem_kib !== p.mem
    || String(e2e.salt).toLowerCase() !== toHex(p.salt)) {
    throw new E2EError('badParameters');
  }
  return header;
}

// HKDF-SHA256 of the root key, empty salt, one info per key. The two record keys never leave
// WebCrypto; the authentication key is handed over as bytes, since its hex is the proof.
export async function keysFromRoot(root) {
  const subtle = crypto.subtle;
  const ikm = await subtle.importKey('raw', root, 'HKDF', false, ['deriveBits']);
  const derive = (info) => subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: utf8.encode(info) }, ikm, 256);
  const aes = async (info) => subtle.importKey('raw', await derive(info), 'AES-GCM', false, ['encrypt', 'decrypt']);
  const auth = new Uint8Array(await derive(INFO.auth));
  return { content: await aes(INFO.content), metadata: await aes(INFO.metadata), auth };
}

export const proofOf = (keys) => toHex(keys.auth);
export const verifierOf = async (keys) => toHex(new Uint8Array(await crypto.subtle.digest('SHA-256', keys.auth)));

// Bytes a stream of n plaintext bytes takes sealed: every record carries a tag, and a stream that
// ends on a record's end still has its empty last record.
export const recordCount = (n) => Math.floor(n / RECORD_SIZE) + 1;
export const sealedSize = (n) => n + TAG_SIZE * recordCount(n);

function nonce(prefix, index) {
  const out = new Uint8Array(12);
  out.set(prefix, 0);
  new DataView(out.buffer).setUint32(8, index);
  return out;
}

function associatedData(header, stream, index, last) {
  const out = new Uint8Array(HEADER_SIZE + 9);
  out.set(header, 0);
  const view = new DataView(out.buffer);
  view.setUint32(HEADER_SIZE, stream);
  view.setUint32(HEADER_SIZE + 4, index);
  out[HEADER_SIZE + 8] = last ? 1 : 0;
  return out;
}

// One stream's place: what seals or opens its records.
export function streamPlace(key, header, stream, prefix) {
  if (prefix.length !== PREFIX_SIZE) throw new E2EError('badPrefix');
  return { key, header, stream, prefix };
}

export async function sealRecord(place, index, plain, last) {
  if (plain.length > RECORD_SIZE || (!last && plain.length !== RECORD_SIZE)) throw new E2EError('badRecord');
  const sealed = await crypto.subtle.encrypt(
    { name: 'AES-GCM', iv: nonce(place.prefix, index), additionalData: associatedData(place.header, place.stream, index, last) },
    place.key, plain);
  return new Uint8Array(sealed);
}

export async function openRecord(place, index, sealed, last) {
  if (sealed.length < TAG_SIZE || sealed.length > SEALED_RECORD || (!last && sealed.length !== SEALED_RECORD)) {
    throw new E2EError('badRecord');
  }
  try {
    const plain = await crypto.subtle.decrypt(
      { name: 'AES-GCM', iv: nonce(place.prefix, index), additionalData: associatedData(place.header, place.stream, index, last) },
      place.key, sealed);
    return new Uint8Array(plain);
  } catch {
    throw new E2EError('badRecord');
  }
}

// A whole plaintext sealed at once: the manifest, a text, the tests.
export async function sealStream(place, plain) {
  const count = recordCount(plain.length);
  const records = [];
  for (let i = 0; i < count; i++) {
    records.push(sealRecord(place, i, plain.subarray(i * RECORD_SIZE, Math.min((i + 1) * RECORD_SIZE, plain.length)), i === count - 1));
  }
  return concat(await Promise.all(records));
}

// Opens a stream's records as its sealed bytes arrive. The last record is the one that comes short;
// one that comes whole is held until more arrives or finish() says the stream ended there, in which
// case it must be the last.
export class StreamOpener {
  constructor(place) { this.place = place; this.next = 0; this.pending = new Uint8Array(0); this.ended = false; }

  // Answers the plaintext of every record the bytes complete, in order.
  async add(bytes) {
    if (this.ended) { if (bytes.length) throw new E2EError('afterLast'); return []; }
    const all = this.pending.length ? concat([this.pending, bytes]) : bytes;
    const whole = Math.floor(all.length / SEALED_RECORD);
    // The final whole record stays back: it may be the last.
    const open = all.length % SEALED_RECORD === 0 ? Math.max(0, whole - 1) : whole;
    const jobs = [];
    for (let i = 0; i < open; i++) jobs.push(openRecord(this.place, this.next + i, all.subarray(i * SEALED_RECORD, (i + 1) * SEALED_RECORD), false));
    this.next += open;
    this.pending = all.slice(open * SEALED_RECORD);
    return Promise.all(jobs);
  }

  async finish() {
    if (this.ended) return new Uint8Array(0);
    this.ended = true;
    if (this.pending.length < TAG_SIZE) throw new E2EError('cutShort');
    return openRecord(this.place, this.next, this.pending, true);
  }
}

export async function openStream(place, sealed) {
  const opener = new StreamOpener(place);
  const parts = await opener.add(sealed);
  parts.push(await opener.finish());
  return concat(parts);
}

// The manifest: JSON under the metadata key, as stream 0, behind its own public prefix.
export async function sealManifest(keys, header, manifest, prefix = randomBytes(PREFIX_SIZE)) {
  const sealed = await sealStream(streamPlace(keys.metadata, header, 0, prefix), utf8.encode(JSON.stringify(manifest)));
  return toBase64(concat([prefix, sealed]));
}

export async function openManifest(keys, header, base64) {
  const bytes = fromBase64(base64);
  if (bytes.length < PREFIX_SIZE + TAG_SIZE) throw new E2EError('badManifest');
  const plain = await openStream(streamPlace(keys.metadata, header, 0, bytes.subarray(0, PREFIX_SIZE)), bytes.subarray(PREFIX_SIZE));
  let m;
  try { m = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(plain)); } catch { throw new E2EError('badManifest'); }
  const sizeOk = (f) => Number.isSafeInteger(f?.size) && f.size >= 0 && /^[0-9a-f]{16}$/i.test(f?.prefix ?? '');
  if (m?.version !== 1 || !['text', 'file', 'bundle'].includes(m.kind) || !Array.isArray(m.files) || m.files.length === 0
    || !m.files.every(sizeOk) || (m.kind !== 'bundle' && m.files.length !== 1)) {
    throw new E2EError('badManifest');
  }
  return m;
}

// Where each content stream lies in the uploaded file: stream 1 first, each right behind the one before.
export function streamLayout(files) {
  let at = 0;
  return files.map((f, i) => {
    const start = at;
    at += sealedSize(f.size);
    return { stream: i + 1, size: f.size, start, end: at };
  });
}
