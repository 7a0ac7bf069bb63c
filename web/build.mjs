// Bundles the browser application into a theme folder: index.html (the page shell with the
// server's placeholders) and assets/. Usage: node build.mjs [outDir]   (default: dist)
import { build } from 'esbuild';
import { mkdir, readFile, readdir, rm, writeFile, copyFile } from 'node:fs/promises';
import { brotliCompressSync, deflateSync, gzipSync, constants as zlib } from 'node:zlib';
import path from 'node:path';
import { createHash } from 'node:crypto';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.resolve(process.argv[2] || path.join(here, 'dist'));
const assets = path.join(outDir, 'assets');
const BUDGET = 150 * 1024;

await rm(outDir, { recursive: true, force: true });
await mkdir(assets, { recursive: true });

// The end-to-end workers go in files of their own, named by their content, and their names are written
// into the main build. A worker runs under the policy of its own script, where the page's policy would
// let no WebAssembly (Argon2id) compile; the download worker must be a file to be registered at all.
const workers = [];
async function buildWorker(base, entry, format) {
  const out = await build({
    absWorkingDir: here, entryPoints: [entry], bundle: true, format, minify: true, target: ['es2022'],
    write: false, legalComments: 'none', logLevel: 'warning',
  });
  const bytes = out.outputFiles[0].contents;
  const name = await writeHashed(base, 'js', bytes);
  workers.push([path.join(path.relative(here, assets), name), { bytes: bytes.length }]);
  return `/assets/${name}`;
}

const result = await build({
  absWorkingDir: here,
  entryPoints: { main: 'src/main.jsx', style: 'src/styles.css' },
  outdir: assets,
  bundle: true,
  splitting: true,
  format: 'esm',
  minify: true,
  target: ['es2022'],
  jsx: 'automatic',
  jsxImportSource: 'preact',
  entryNames: '[name]-[hash]',
  chunkNames: '[name]-[hash]',
  metafile: true,
  // The word list is the repository's one copy, read as text.
  loader: { '.txt': 'text' },
  define: {
    __E2E_WORKER__: JSON.stringify(await buildWorker('e2e-worker', 'src/lib/e2e/worker.js', 'esm')),
    __E2E_SW__: JSON.stringify(await buildWorker('e2e-download', 'src/lib/e2e/download-sw.js', 'iife')),
  },
  legalComments: 'none',
  logLevel: 'warning',
});

const outputs = result.metafile.outputs;
const rel = (p) => path.relative(assets, path.resolve(here, p)).split(path.sep).join('/');
const find = (entry, ext) => Object.keys(outputs).find((o) => outputs[o].entryPoint === entry && o.endsWith(ext));
const mainJs = find('src/main.jsx', '.js');
const css = find('src/styles.css', '.css');

// What the first view loads: the main script, every chunk it imports statically, and the style sheet.
const firstView = new Set();
const walk = (file) => {
  if (firstView.has(file)) return;
  firstView.add(file);
  for (const imp of outputs[file].imports) if (imp.kind === 'import-statement') walk(imp.path);
};
walk(mainJs);
firstView.add(css);

// The chunks the main script imports are announced in the page, so they load beside it rather than
// one round trip after it.
const preloads = [...firstView].filter((f) => f !== mainJs && f !== css)
  .map((f) => `<link rel="modulepreload" href="/assets/${rel(f)}">`).join('\n');
// Files the build makes itself are named by their content hash, as the scripts are, so browsers keep
// them without asking again.
function hashedName(base, ext, bytes) {
  return `${base}-${createHash('sha256').update(bytes).digest('hex').slice(0, 8).toUpperCase()}.${ext}`;
}
async function writeHashed(base, ext, bytes) {
  const name = hashedName(base, ext, bytes);
  await writeFile(path.join(assets, name), bytes);
  return name;
}

// The icon drawn as a PNG for home screens, which want bitmaps: the favicon's teal tile with its
// three white lines (a 32-unit drawing), with soft edges.
function crc32(bytes) {
  let c = ~0;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}
function iconPng(size) {
  const u = size / 32;
  const lines = [[9, 11, 23], [9, 16, 23], [9, 21, 18]];
  const cover = (d, edge) => Math.max(0, Math.min(1, edge - d + 0.5));
  const rows = [];
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 4);
    for (let x = 0; x < size; x++) {
      const px = (x + 0.5) / u;
      const py = (y + 0.5) / u;
      // Inside the tile of corner radius 8: distance to the inner square of the corners.
      const dx = Math.max(8 - px, px - 24, 0);
      const dy = Math.max(8 - py, py - 24, 0);
      const tile = cover(Math.hypot(dx, dy) * u, 8 * u);
      const stroke = Math.max(...lines.map(([x0, ly, x1]) => cover(Math.hypot(px - Math.min(Math.max(px, x0), x1), py - ly) * u, 1.25 * u)));
      const mix = (teal, white) => Math.round(teal + (white - teal) * stroke);
      row.set([mix(0x0b, 255), mix(0x6a, 255), mix(0x62, 255), Math.round(255 * tile)], 1 + x * 4);
    }
    rows.push(row);
  }
  const chunk = (type, data) => {
    const head = Buffer.alloc(4); head.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(Buffer.concat([Buffer.from(type), data])));
    return Buffer.concat([head, Buffer.from(type), data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0); ihdr.writeUInt32BE(size, 4); ihdr[8] = 8; ihdr[9] = 6;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}

// favicon.svg stays under its plain name too, for addresses written by hand.
const icon = await readFile(path.join(here, 'src/favicon.svg'));
const iconName = await writeHashed('favicon', 'svg', icon);
await copyFile(path.join(here, 'src/favicon.svg'), path.join(assets, 'favicon.svg'));
const icon192 = await writeHashed('icon-192', 'png', iconPng(192));
const icon512 = await writeHashed('icon-512', 'png', iconPng(512));
// The web app manifest, so phones can add the site to the home screen.
const manifest = (await readFile(path.join(here, 'src/manifest.webmanifest'), 'utf8'))
  .replace('__ICON__', iconName).replace('__ICON192__', icon192).replace('__ICON512__', icon512);
const manifestName = await writeHashed('manifest', 'webmanifest', Buffer.from(manifest));
const shell = (await readFile(path.join(here, 'src/index.html'), 'utf8'))
  .replace('__JS__', rel(mainJs))
  .replace('__CSS__', rel(css))
  // The tab's icon goes inside the page: one request fewer for the first view.
  .replace('/assets/__ICON__', `data:image/svg+xml,${encodeURIComponent(icon.toString('utf8').trim())}`)
  .replace('__ICON192__', icon192)
  .replace('__MANIFEST__', manifestName)
  .replace('__PRELOAD__', preloads);
await writeFile(path.join(outDir, 'index.html'), shell);

// Every asset also goes compressed, brotli and gzip, beside the plain file; the server sends the best
// form a browser accepts. Bytes over the wire are counted in brotli.
const wire = new Map();
for (const name of await readdir(assets)) {
  const plain = await readFile(path.join(assets, name));
  const br = brotliCompressSync(plain, { params: { [zlib.BROTLI_PARAM_QUALITY]: 11, [zlib.BROTLI_PARAM_SIZE_HINT]: plain.length } });
  await writeFile(path.join(assets, `${name}.br`), br);
  await writeFile(path.join(assets, `${name}.gz`), gzipSync(plain, { level: 9 }));
  wire.set(name, br.length);
}

const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
let firstTotal = 0;
let firstWire = 0;
const rows = [...Object.entries(outputs), ...workers]
  .filter(([file]) => !file.endsWith('.map'))
  .map(([file, info]) => {
    if (firstView.has(file)) { firstTotal += info.bytes; firstWire += wire.get(rel(file)); }
    return `  ${firstView.has(file) ? '*' : ' '} ${rel(file).padEnd(36)} ${kib(info.bytes).padStart(10)} ${kib(wire.get(rel(file))).padStart(10)} br`;
  });
console.log(`built into ${outDir}\n${rows.join('\n')}\n  first view (*): ${kib(firstTotal)} of ${kib(BUDGET)} allowed, ${kib(firstWire)} in brotli`);
if (firstTotal > BUDGET) {
  console.error('first view is over its budget');
  process.exit(1);
}
