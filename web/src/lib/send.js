// The three ways a share is posted. Each resolves with the reply of the request that made
// the share (or the first one that failed), in the form of request().

import { request } from './api.js';
import { storage } from './storage.js';
import { fingerprint } from './fingerprint.js';
import { CHUNK_SIZE, chunkCount, chunkRange, pendingChunks, chunkPercent, storedBytes } from './chunks.js';

export const expiryFields = (form, style, value) => {
  form.append('expire_value', String(value === '' ? '1' : value));
  form.append('expire_style', style);
};

// A multipart body built by hand: FormData would turn every line break of the text into CRLF, and
// the receiver should get the text byte for byte as typed.
export function textFormBody(fields, boundary) {
  const parts = Object.entries(fields).map(([name, value]) =>
    `--${boundary}\r\nContent-Disposition: form-data; name="${name}"\r\n\r\n${value}\r\n`);
  return [...parts, `--${boundary}--\r\n`];
}

// A password, when the sender set one, goes with the share and nowhere else.
export function sendText(text, style, value, password = '') {
  const boundary = `quillet-${crypto.getRandomValues(new Uint32Array(4)).join('')}`;
  const fields = { text: text.replace(/\r\n?/g, '\n'), expire_value: String(value === '' ? '1' : value), expire_style: style };
  if (password) fields.password = password;
  return request('POST', '/share/text/', {
    body: new Blob(textFormBody(fields, boundary)), contentType: `multipart/form-data; boundary=${boundary}`,
  });
}

// Lets the sender pause, resume and cancel a send. Pausing drops the piece in flight; it goes
// again from its start on resume (the server keeps only whole pieces).
export function sendControl() {
  const c = { paused: false, cancelled: false, xhr: null, wake: null };
  c.track = (xhr) => { c.xhr = xhr; };
  c.pause = () => { c.paused = true; c.xhr?.abort(); };
  c.resume = () => { c.paused = false; const w = c.wake; c.wake = null; w?.(); };
  c.cancel = () => { c.cancelled = true; c.xhr?.abort(); const w = c.wake; c.wake = null; w?.(); };
  c.whilePaused = () => new Promise((resolve) => {
    if (!c.paused || c.cancelled) resolve();
    else c.wake = resolve;
  });
  return c;
}

export const CANCELLED = { status: 0, data: null, error: 'Cancelled', cancelled: true };

// onProgress({ percent, sent, total })
export function sendFile(file, style, value, onProgress, control = sendControl(), password = '') {
  const form = new FormData();
  form.append('file', file, file.name);
  expiryFields(form, style, value);
  if (password) form.append('password', password);
  return request('POST', '/share/file/', {
    form,
    onRequest: control.track,
    onUploadProgress: (loaded, total) => {
      const sent = Math.min(file.size, loaded);
      onProgress({ percent: total ? Math.min(100, Math.floor((loaded / total) * 100)) : 0, sent, total: file.size });
    },
  });
}

// What a chunk session uploads: a chosen file as it is, or bytes made on demand (an end-to-end share's
// sealed file). hash() answers the fingerprint the server finds the session by; piece(start, end) the
// bytes of one piece.
export const fileSource = (file) => ({
  size: file.size,
  chunkSize: CHUNK_SIZE,
  hash: () => fingerprint(file),
  piece: async (start, end) => file.slice(start, end),
});

// Stores every piece of one file in a chunk session, resuming a session the server still holds for
// the same file. Resolves with { uploadId } once all pieces are stored, else with the failing reply.
// onProgress({ stage: 'preparing' | 'resuming' | 'piece', percent, sent, total, piece, pieces, stored })
// A cancelled send ends its session on the server, so the stored pieces go at once.
export async function storeChunks(file, name, onProgress, control = sendControl(), source = fileSource(file)) {
  const { size, chunkSize } = source;
  onProgress({ stage: 'preparing', percent: 0, sent: 0, total: size });
  const hash = await source.hash();
  if (control.cancelled) return CANCELLED;
  const init = await request('POST', '/chunk/upload/init/', {
    json: { file_name: name, file_size: size, chunk_size: chunkSize, file_hash: hash },
  });
  if (init.data?.code !== 200) return init;
  const uploadId = init.data.detail.upload_id;
  const cancel = async () => {
    await cancelSession(uploadId);
    return CANCELLED;
  };
  const pieces = chunkCount(size, chunkSize);
  const stored = (init.data.detail.uploaded_chunks || []).map(Number).filter((i) => i >= 0 && i < pieces);
  let done = storedBytes(stored, size, chunkSize);
  if (stored.length > 0) {
    onProgress({ stage: 'resuming', percent: chunkPercent(done, 0, size), sent: done, total: size, stored: stored.length, pieces });
  }
  for (const index of pendingChunks(pieces, stored)) {
    const [start, end] = chunkRange(index, size, chunkSize);
    const form = new FormData();
    form.append('chunk', await source.piece(start, end), file?.name || name);
    const report = (inFlight) => onProgress({
      stage: 'piece', percent: chunkPercent(done, inFlight, size), sent: done + inFlight, total: size,
      piece: index + 1, pieces, stored: stored.length,
    });
    let res;
    for (;;) {
      await control.whilePaused();
      if (control.cancelled) return cancel();
      report(0);
      res = await request('POST', `/chunk/upload/chunk/${encodeURIComponent(uploadId)}/${index}`, {
        form,
        onRequest: control.track,
        onUploadProgress: (loaded) => report(Math.min(loaded, end - start)),
      });
      if (control.cancelled) return cancel();
      if (!(res.aborted && control.paused)) break;
    }
    if (res.data?.code !== 200) return res;
    done += end - start;
  }
  if (control.cancelled) return cancel();
  return { uploadId, stored: done };
}

export const cancelSession = (uploadId) => request('DELETE', `/chunk/upload/${encodeURIComponent(uploadId)}`);

export const wholeValue = (value) => {
  const whole = parseInt(value, 10);
  return Number.isNaN(whole) ? 1 : whole;
};

// onProgress as for storeChunks, then { stage: 'finishing' } while the server joins the pieces.
export async function sendChunked(file, style, value, onProgress, control = sendControl(), password = '') {
  const size = file.size;
  const chunks = await storeChunks(file, file.name, onProgress, control);
  if (!chunks.uploadId) return chunks;
  onProgress({ stage: 'finishing', percent: chunkPercent(chunks.stored, 0, size), sent: chunks.stored, total: size });
  return request('POST', `/chunk/upload/complete/${encodeURIComponent(chunks.uploadId)}`, {
    json: { expire_value: wholeValue(value), expire_style: style, ...(password ? { password } : {}) },
  });
}

// A chunked end-to-end send keeps its words, salt and prefixes here until its share is made, so that
// after a reload the same selection seals to the same bytes and the server's stored pieces still fit.
const RESUME_KEY = 'e2eResume';
const RESUME_LIMIT = 10;
const resumeList = () => (Array.isArray(storage.getJson(RESUME_KEY)) ? storage.getJson(RESUME_KEY) : []);
export const sealedResume = {
  find: (id) => resumeList().find((r) => r.id === id) || null,
  keep: (entry) => storage.set(RESUME_KEY, JSON.stringify([entry, ...resumeList().filter((r) => r.id !== entry.id)].slice(0, RESUME_LIMIT))),
  forget: (id) => storage.set(RESUME_KEY, JSON.stringify(resumeList().filter((r) => r.id !== id))),
};

// An end-to-end share: seal(resume) is the lazy module's sealShare with the share's choices bound. The
// sealed file goes as any file (in one request, or in pieces), with the e2e object beside it and no
// password. Resolves with { res, words }.
export async function sendSealed(seal, style, value, onProgress, control = sendControl()) {
  const sealed = await seal(sealedResume);
  let res;
  if (!sealed.chunked) {
    const form = new FormData();
    form.append('file', await sealed.whole(), 'encrypted');
    expiryFields(form, style, value);
    form.append('e2e', JSON.stringify(sealed.e2e));
    res = await request('POST', '/share/file/', {
      form,
      onRequest: control.track,
      onUploadProgress: (loaded, total) => onProgress({
        stage: 'start', percent: total ? Math.min(100, Math.floor((loaded / total) * 100)) : 0,
        sent: Math.min(sealed.size, loaded), total: sealed.size,
      }),
    });
  } else {
    const stored = await storeChunks(null, 'encrypted', onProgress, control, sealed.source);
    if (stored.cancelled) sealedResume.forget(sealed.id);
    if (!stored.uploadId) return { res: stored, words: sealed.words };
    onProgress({ stage: 'finishing', percent: 99, sent: stored.stored, total: sealed.size });
    res = await request('POST', `/chunk/upload/complete/${encodeURIComponent(stored.uploadId)}`, {
      json: { expire_value: wholeValue(value), expire_style: style, e2e: sealed.e2e },
    });
  }
  if (res.data?.code === 200 && sealed.id) sealedResume.forget(sealed.id);
  return { res, words: sealed.words };
}
