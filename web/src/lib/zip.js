// A zip archive of files already in the browser, built without compressing ("stored" entries): the
// files of a bundle are mostly compressed already, and this way the archive costs one pass for the
// CRC-32s, which the caller computes while the files arrive.

const TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

// A running CRC-32: crc32(bytes, crc32(earlier)) continues where the earlier bytes left it.
export function crc32(bytes, previous = 0) {
  let c = ~previous;
  for (let i = 0; i < bytes.length; i++) c = TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return ~c >>> 0;
}

// Plain zip keeps sizes and offsets in 32 bits.
export const ZIP_LIMIT = 0xffffffff;

// The archive's date for every entry: now, in the MS-DOS form.
function dosTime(d) {
  return {
    time: (d.getHours() << 11) | (d.getMinutes() << 5) | (d.getSeconds() >> 1),
    date: ((d.getFullYear() - 1980) << 9) | ((d.getMonth() + 1) << 5) | d.getDate(),
  };
}

// entries: [{ path, blob, crc }]. Names are UTF-8 (flag bit 11), folders joined by "/".
export function zipBlob(entries, now = new Date()) {
  const enc = new TextEncoder();
  const { time, date } = dosTime(now);
  const parts = [];
  const central = [];
  let offset = 0;
  for (const { path, blob, crc } of entries) {
    const name = enc.encode(path.replace(/^\/+/, ''));
    const local = new DataView(new ArrayBuffer(30));
    const head = [[0, 0x04034b50, 4], [4, 20, 2], [6, 0x0800, 2], [8, 0, 2], [10, time, 2], [12, date, 2],
      [14, crc, 4], [18, blob.size, 4], [22, blob.size, 4], [26, name.length, 2], [28, 0, 2]];
    for (const [at, v, n] of head) (n === 4 ? local.setUint32(at, v, true) : local.setUint16(at, v, true));
    const dir = new DataView(new ArrayBuffer(46));
    const entry = [[0, 0x02014b50, 4], [4, 20, 2], [6, 20, 2], [8, 0x0800, 2], [10, 0, 2], [12, time, 2], [14, date, 2],
      [16, crc, 4], [20, blob.size, 4], [24, blob.size, 4], [28, name.length, 2], [30, 0, 2], [32, 0, 2], [34, 0, 2],
      [36, 0, 2], [38, 0, 4], [42, offset, 4]];
    for (const [at, v, n] of entry) (n === 4 ? dir.setUint32(at, v, true) : dir.setUint16(at, v, true));
    parts.push(local, name, blob);
    central.push(dir, name);
    offset += 30 + name.length + blob.size;
    if (offset > ZIP_LIMIT) throw new RangeError('zip too large');
  }
  const dirSize = central.reduce((n, p) => n + p.byteLength, 0);
  const end = new DataView(new ArrayBuffer(22));
  const tail = [[0, 0x06054b50, 4], [4, 0, 2], [6, 0, 2], [8, entries.length, 2], [10, entries.length, 2],
    [12, dirSize, 4], [16, offset, 4], [20, 0, 2]];
  for (const [at, v, n] of tail) (n === 4 ? end.setUint32(at, v, true) : end.setUint16(at, v, true));
  return new Blob([...parts, ...central, end], { type: 'application/zip' });
}
