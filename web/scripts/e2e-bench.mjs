// Sealing and opening a 256 MiB file in headless Chromium, the way the send and pickup views do it:
// the sender seals the file piece by piece (80 records at a time, as a chunked upload asks for them),
// the receiver opens it as it arrives (1 MiB reads). Beside each figure, the ceiling measured in the same
// page: WebCrypto AES-GCM over the same bytes in one call, a plain copy of them, and for sealing the
// reading of the plaintext out of its Blob piece by piece.
//   node scripts/e2e-bench.mjs [MiB]      (default 256)
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { launchBrowser } from '../test/e2e/support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const MIB = Number(process.argv[2] || 256);

const entry = `
import * as f from './src/lib/e2e/format.js';
import { sealedFile } from './src/lib/e2e/seal.js';
window.bench = async (mib) => {
  const size = mib * 1024 * 1024;
  const plain = new Uint8Array(size);
  for (let at = 0; at < size; at += 65536) crypto.getRandomValues(plain.subarray(at, at + 65536));
  const blob = new Blob([plain]);
  const header = f.makeHeader({ ops: 3, mem: 65536, salt: new Uint8Array(16) });
  const keys = await f.keysFromRoot(new Uint8Array(32).fill(7));
  const place = f.streamPlace(keys.content, header, 1, new Uint8Array(8).fill(1));
  const time = async (fn) => { const t = performance.now(); const v = await fn(); return [(performance.now() - t) / 1000, v]; };

  // What the sender cannot go faster than: reading the chosen file's pieces out of their Blob.
  const [readS] = await time(async () => {
    let n = 0;
    for (let at = 0; at < size; at += 80 * 65536) n += (await blob.slice(at, at + 80 * 65536).arrayBuffer()).byteLength;
    return n;
  });

  const file = sealedFile([{ blob, place }]);
  const [sealS, parts] = await time(async () => {
    const out = [];
    for (let at = 0; at < file.size; at += f.E2E_CHUNK_SIZE) out.push(await file.range(at, Math.min(file.size, at + f.E2E_CHUNK_SIZE)));
    return out;
  });
  const sealed = f.concat(parts);
  parts.length = 0;
  const [openS, opened] = await time(async () => {
    const opener = new f.StreamOpener(place);
    let n = 0;
    for (let at = 0; at < sealed.length; at += 1 << 20) for (const p of await opener.add(sealed.subarray(at, at + (1 << 20)))) n += p.length;
    return n + (await opener.finish()).length;
  });
  if (opened !== size) throw new Error('opened ' + opened + ' of ' + size);

  const iv = new Uint8Array(12);
  const [oneSealS, one] = await time(() => crypto.subtle.encrypt({ name: 'AES-GCM', iv }, keys.content, plain));
  const [oneOpenS] = await time(() => crypto.subtle.decrypt({ name: 'AES-GCM', iv }, keys.content, one));
  const [copyS] = await time(async () => { const c = new Uint8Array(size); c.set(plain); return c[size - 1]; });
  return { sealS, openS, oneSealS, oneOpenS, copyS, readS };
};
`;
const bundled = await build({
  stdin: { contents: entry, resolveDir: path.resolve(here, '..'), loader: 'js' },
  bundle: true, format: 'esm', write: false, target: ['es2022'], minify: true,
});
const script = bundled.outputFiles[0].text;

// A page of our own on 127.0.0.1, which browsers treat as secure, so WebCrypto is there.
const server = http.createServer((req, res) => {
  if (req.url === '/bench.js') { res.writeHead(200, { 'Content-Type': 'text/javascript' }); res.end(script); return; }
  res.writeHead(200, { 'Content-Type': 'text/html' });
  res.end('<!doctype html><script type="module" src="/bench.js"></script>');
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.waitForFunction(() => typeof window.bench === 'function');
  const r = await page.evaluate((mib) => window.bench(mib), MIB);
  const rate = (s) => `${(MIB / s).toFixed(0).padStart(6)} MiB/s`;
  console.log(`${MIB} MiB in headless Chromium (${(await browser.version())})`);
  console.log(`seal, 80 records a piece:     ${rate(r.sealS)}   ceiling: AES-GCM in one call ${rate(r.oneSealS)}, reading the pieces from their Blob ${rate(r.readS)}, plain copy ${rate(r.copyS)}`);
  console.log(`open, 1 MiB reads:            ${rate(r.openS)}   ceiling: AES-GCM in one call ${rate(r.oneOpenS)}, plain copy ${rate(r.copyS)}`);
} finally {
  await browser.close();
  server.close();
}
