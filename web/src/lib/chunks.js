// Planning of a chunked send: which pieces go, which bytes each holds, and what progress to show.

export const CHUNK_SIZE = 5 * 1024 * 1024;

export const chunkCount = (size, chunkSize = CHUNK_SIZE) => Math.ceil(size / chunkSize);

export function chunkRange(index, size, chunkSize = CHUNK_SIZE) {
  const start = index * chunkSize;
  return [start, Math.min(start + chunkSize, size)];
}

// Indexes still to send, ascending, skipping the ones the server already holds.
export function pendingChunks(total, uploaded) {
  const have = new Set((uploaded || []).map(Number));
  const out = [];
  for (let i = 0; i < total; i++) if (!have.has(i)) out.push(i);
  return out;
}

// Percent shown during a chunked send: stored bytes plus the bytes of the piece in flight,
// never above 99 before the server has finished.
export function chunkPercent(storedBytes, inFlightBytes, size) {
  if (size <= 0) return 0;
  return Math.min(99, Math.floor(((storedBytes + inFlightBytes) / size) * 100));
}

// Bytes held by the given stored indexes.
export function storedBytes(indexes, size, chunkSize = CHUNK_SIZE) {
  return indexes.reduce((sum, i) => {
    const [a, b] = chunkRange(Number(i), size, chunkSize);
    return sum + Math.max(0, b - a);
  }, 0);
}
