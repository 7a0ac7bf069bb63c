// Bundles the browser application into a theme folder: index.html (the page shell with the
// server's placeholders) and assets/. Usage: node build.mjs [outDir]   (default: dist)
import { build } from 'esbuild';
import { mkdir, readFile, readdir, rm, writeFile, copyFile } from 'node:fs/promises';
import { brotliCompressSync, gzipSync, constants as zlib } from 'node:zlib';
import path from 'node:path';
import { createHash } from 'node:crypto';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.resolve(process.argv[2] || path.join(here, 'dist'));
const assets = path.join(outDir, 'assets');
const BUDGET = 150 * 1024;

await rm(outDir, { recursive: true, force: true });
await mkdir(assets, { recursive: true });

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
// The page links the icon by a name carrying its content hash, as the scripts are, so browsers keep
// it without asking again; favicon.svg stays for addresses written by hand.
const icon = await readFile(path.join(here, 'src/favicon.svg'));
const iconHash = createHash('sha256').update(icon).digest('hex').slice(0, 8).toUpperCase();
const iconName = `favicon-${iconHash}.svg`;
await writeFile(path.join(assets, iconName), icon);
await copyFile(path.join(here, 'src/favicon.svg'), path.join(assets, 'favicon.svg'));
const shell = (await readFile(path.join(here, 'src/index.html'), 'utf8'))
  .replace('__JS__', rel(mainJs))
  .replace('__CSS__', rel(css))
  .replace('__ICON__', iconName)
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
const rows = Object.entries(outputs)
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
