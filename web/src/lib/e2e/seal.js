// The sender's side of the upload: the content streams, sealed, laid one after another as one file.
// Records are sealed from their plaintext alone, so any byte range of the file can be made on demand
// and comes out the same each time: a chunk sent again after a reload matches the one the server keeps.

import { RECORD_SIZE, SEALED_RECORD, concat, recordCount, sealRecord, streamLayout } from './format.js';

// streams: [{ blob, place }] in stream order (blob holds the plaintext).
export function sealedFile(streams) {
  const layout = streamLayout(streams.map((s) => ({ size: s.blob.size })));
  const parts = streams.map((s, i) => ({ ...s, ...layout[i] }));
  const size = layout.length ? layout[layout.length - 1].end : 0;

  async function streamPart(s, from, to) {
    const first = Math.floor(from / SEALED_RECORD);
    const last = Math.floor((to - 1) / SEALED_RECORD);
    const count = recordCount(s.size);
    const plainStart = first * RECORD_SIZE;
    const plain = new Uint8Array(await s.blob.slice(plainStart, Math.min((last + 1) * RECORD_SIZE, s.size)).arrayBuffer());
    const jobs = [];
    for (let i = first; i <= last; i++) {
      const a = i * RECORD_SIZE - plainStart;
      jobs.push(sealRecord(s.place, i, plain.subarray(a, Math.min(a + RECORD_SIZE, plain.length)), i === count - 1));
    }
    const sealed = concat(await Promise.all(jobs));
    const base = first * SEALED_RECORD;
    return sealed.subarray(from - base, to - base);
  }

  // The sealed bytes [start, end) of the file.
  async function range(start, end) {
    const out = [];
    for (const s of parts) {
      if (s.end <= start || s.start >= end) continue;
      out.push(await streamPart(s, Math.max(start, s.start) - s.start, Math.min(end, s.end) - s.start));
    }
    // A range within one stream (every piece of a single file) is handed over without another copy.
    return out.length === 1 ? out[0] : concat(out);
  }

  return { size, range };
}
