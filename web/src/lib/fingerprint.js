// Fingerprint of a file for resuming chunked uploads: 64 lower-case hex characters.
// Small files hash whole; large ones hash head + tail + size so the browser never reads
// gigabytes just to find its session again.

export const WHOLE_LIMIT = 10 * 1024 * 1024;
export const EDGE = 5 * 1024 * 1024;

const toHex = (buf) => Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, '0')).join('');

// 32-bit string hash (h = h*31 + code, wrapped to signed 32 bits), |h| in hex padded to 64.
export function fallbackFingerprint(name, size, lastModified) {
  const text = `${name}-${size}-${lastModified}`;
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
  return Math.abs(h).toString(16).padStart(64, '0');
}

// The bytes that are hashed for a file larger than WHOLE_LIMIT.
export async function sampledBytes(file) {
  const head = new Uint8Array(await file.slice(0, EDGE).arrayBuffer());
  const tail = new Uint8Array(await file.slice(file.size - EDGE).arrayBuffer());
  const sizeField = new Uint8Array(16);
  const digits = String(file.size);
  for (let i = 0; i < digits.length && i < 16; i++) sizeField[i] = digits.charCodeAt(i);
  const out = new Uint8Array(head.length + tail.length + 16);
  out.set(head, 0);
  out.set(tail, head.length);
  out.set(sizeField, head.length + tail.length);
  return out;
}

export async function fingerprint(file, subtle = globalThis.crypto?.subtle) {
  try {
    if (!subtle) throw new Error('no digest');
    const bytes = file.size <= WHOLE_LIMIT ? await file.arrayBuffer() : await sampledBytes(file);
    return toHex(await subtle.digest('SHA-256', bytes));
  } catch {
    return fallbackFingerprint(file.name, file.size, file.lastModified);
  }
}
