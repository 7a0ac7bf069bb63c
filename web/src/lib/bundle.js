// Several files sent as one share (a bundle): reading a chosen or dropped folder into files with
// their relative paths, and posting them either in one request or through one chunk session each.

import { request, isOk } from './api.js';
import { CHUNK_SIZE } from './chunks.js';
import { CANCELLED, cancelSession, expiryFields, sendControl, storeChunks, wholeValue } from './send.js';

// A file of the selection and the path it is shared under: its place in the chosen folder, else its name.
export const entryOf = (file, path) => ({ file, path: path || file.webkitRelativePath || file.name });

const fileOf = (entry) => new Promise((resolve, reject) => entry.file(resolve, reject));

// A folder reader hands out its entries in batches until one comes back empty.
async function readFolder(folder) {
  const reader = folder.createReader();
  const all = [];
  for (;;) {
    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (batch.length === 0) return all.sort((a, b) => a.name.localeCompare(b.name));
    all.push(...batch);
  }
}

async function walk(entry, prefix) {
  const path = prefix + entry.name;
  if (entry.isFile) return [entryOf(await fileOf(entry), path)];
  const out = [];
  for (const child of await readFolder(entry)) out.push(...(await walk(child, `${path}/`)));
  return out;
}

// The files of a drop, folders walked. The entries are taken while the drop event runs (the browser
// empties the list after it); they are read afterwards. A drop that offers no entries gives its
// plain files.
export function droppedEntries(dataTransfer) {
  const items = Array.from(dataTransfer?.items || []).filter((item) => item.kind === 'file');
  const roots = items.map((item) => item.webkitGetAsEntry?.() || null);
  const plain = Array.from(dataTransfer?.files || [], (f) => entryOf(f));
  if (roots.length === 0 || roots.some((r) => !r)) return Promise.resolve(plain);
  return (async () => {
    const out = [];
    for (const root of roots) out.push(...(await walk(root, '')));
    return out;
  })();
}

export const totalSize = (entries) => entries.reduce((sum, e) => sum + e.file.size, 0);

// Pieces go only when chunked sends are on and some file is larger than one piece; a selection of
// small files is quicker in one request.
export const needsChunks = (entries, chunkingOn) => chunkingOn && entries.some((e) => e.file.size > CHUNK_SIZE);

// The progress of the whole from the bytes each file has sent.
function overall(entries, fileSent, extra) {
  const total = totalSize(entries);
  const sent = fileSent.reduce((a, b) => a + b, 0);
  const percent = total > 0 ? Math.min(99, Math.floor((sent / total) * 100)) : 0;
  return { percent, sent, total, files: entries.length, fileSent: [...fileSent], ...extra };
}

// onProgress({ stage, percent, sent, total, files, fileSent, file, piece, pieces, stored }): fileSent
// holds the bytes sent of each file, file the index of the one going now.
export function sendBundle(entries, style, value, onProgress, control = sendControl(), { chunked = false, password = '' } = {}) {
  return chunked ? sendBundleChunked(entries, style, value, onProgress, control, password)
    : sendBundleParts(entries, style, value, onProgress, control, password);
}

function sendBundleParts(entries, style, value, onProgress, control, password) {
  const form = new FormData();
  for (const { file, path } of entries) form.append('file', file, path);
  expiryFields(form, style, value);
  if (password) form.append('password', password);
  const total = totalSize(entries);
  return request('POST', '/share/file/', {
    form,
    onRequest: control.track,
    // The body carries the files in their order, each behind a little framing, so what went so far is
    // laid over the files in that order.
    onUploadProgress: (loaded, all) => {
      let left = all > 0 ? Math.round((loaded / all) * total) : 0;
      const fileSent = entries.map(({ file }) => {
        const part = Math.min(file.size, left);
        left -= part;
        return part;
      });
      const file = Math.max(0, fileSent.findIndex((sent, i) => sent < entries[i].file.size));
      onProgress(overall(entries, fileSent, { stage: 'start', file }));
    },
  });
}

// Each file's pieces go to a session of its own, one file after another; once all are stored, one
// request makes the share of them. A session the server finds short of pieces gets them again once,
// so a send that lost a piece still ends with its share.
async function sendBundleChunked(entries, style, value, onProgress, control, password) {
  const fileSent = entries.map(() => 0);
  const ids = [];
  const cancelAll = async () => {
    await Promise.all(ids.filter(Boolean).map(cancelSession));
    return CANCELLED;
  };
  for (let attempt = 0; ; attempt++) {
    for (const [i, { file, path }] of entries.entries()) {
      const stored = await storeChunks(file, path, (p) => {
        fileSent[i] = p.sent;
        onProgress(overall(entries, fileSent, { ...p, file: i }));
      }, control);
      if (stored.cancelled) return cancelAll();
      if (!stored.uploadId) return stored;
      ids[i] = stored.uploadId;
      fileSent[i] = file.size;
    }
    onProgress(overall(entries, fileSent, { stage: 'finishing', file: entries.length - 1 }));
    const res = await request('POST', '/share/bundle/', {
      json: {
        expire_value: wholeValue(value), expire_style: style,
        files: entries.map(({ path }, i) => ({ upload_id: ids[i], path })),
        ...(password ? { password } : {}),
      },
    });
    if (isOk(res) || attempt > 0 || !/分片不完整/.test(res.data?.message || '')) return res;
  }
}
