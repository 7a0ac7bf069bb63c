// The three ways a share is posted. Each resolves with the reply of the request that made
// the share (or the first one that failed), in the form of request().

import { request } from './api.js';
import { fingerprint } from './fingerprint.js';
import { CHUNK_SIZE, chunkCount, chunkRange, pendingChunks, chunkPercent, storedBytes } from './chunks.js';

const expiryFields = (form, style, value) => {
  form.append('expire_value', String(value === '' ? '1' : value));
  form.append('expire_style', style);
};

export function sendText(text, style, value) {
  const form = new FormData();
  form.append('text', text);
  expiryFields(form, style, value);
  return request('POST', '/share/text/', { form });
}

// onProgress({ percent, sent, total })
export function sendFile(file, style, value, onProgress) {
  const form = new FormData();
  form.append('file', file, file.name);
  expiryFields(form, style, value);
  return request('POST', '/share/file/', {
    form,
    onUploadProgress: (loaded, total) => {
      const sent = Math.min(file.size, loaded);
      onProgress({ percent: total ? Math.min(100, Math.floor((loaded / total) * 100)) : 0, sent, total: file.size });
    },
  });
}

// onProgress({ stage: 'preparing' | 'resuming' | 'piece' | 'finishing', percent, sent, total, piece, pieces, stored })
export async function sendChunked(file, style, value, onProgress) {
  const size = file.size;
  onProgress({ stage: 'preparing', percent: 0, sent: 0, total: size });
  const hash = await fingerprint(file);
  const init = await request('POST', '/chunk/upload/init/', {
    json: { file_name: file.name, file_size: size, chunk_size: CHUNK_SIZE, file_hash: hash },
  });
  if (init.data?.code !== 200) return init;
  const uploadId = init.data.detail.upload_id;
  const pieces = chunkCount(size);
  const stored = (init.data.detail.uploaded_chunks || []).map(Number).filter((i) => i >= 0 && i < pieces);
  let done = storedBytes(stored, size);
  if (stored.length > 0) {
    onProgress({ stage: 'resuming', percent: chunkPercent(done, 0, size), sent: done, total: size, stored: stored.length, pieces });
  }
  for (const index of pendingChunks(pieces, stored)) {
    const [start, end] = chunkRange(index, size);
    const form = new FormData();
    form.append('chunk', file.slice(start, end), file.name);
    const report = (inFlight) => onProgress({
      stage: 'piece', percent: chunkPercent(done, inFlight, size), sent: done + inFlight, total: size,
      piece: index + 1, pieces, stored: stored.length,
    });
    report(0);
    const res = await request('POST', `/chunk/upload/chunk/${encodeURIComponent(uploadId)}/${index}`, {
      form,
      onUploadProgress: (loaded) => report(Math.min(loaded, end - start)),
    });
    if (res.data?.code !== 200) return res;
    done += end - start;
  }
  onProgress({ stage: 'finishing', percent: chunkPercent(done, 0, size), sent: done, total: size });
  const whole = parseInt(value, 10);
  return request('POST', `/chunk/upload/complete/${encodeURIComponent(uploadId)}`, {
    json: { expire_value: Number.isNaN(whole) ? 1 : whole, expire_style: style },
  });
}
