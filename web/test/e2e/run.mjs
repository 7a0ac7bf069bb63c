// Runs the browser tests against the real server binary named by QUILLET_BIN, one file at a time (every file
// starts its own server, on a port of its own). Installs Chromium and the npm packages first when they are
// missing.
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = path.resolve(here, '../..');

if (!process.env.QUILLET_BIN) {
  console.log('QUILLET_BIN is not set: skipping the browser tests');
  process.exit(0);
}
if (!existsSync(process.env.QUILLET_BIN)) {
  console.error(`QUILLET_BIN names no file: ${process.env.QUILLET_BIN}`);
  process.exit(1);
}

const run = (cmd, args, cwd = webDir) => {
  const r = spawnSync(cmd, args, { cwd, stdio: 'inherit' });
  if (r.status !== 0) process.exit(r.status ?? 1);
};
if (!existsSync('/usr/bin/chromium')) {
  run('apt-get', ['update']);
  run('apt-get', ['install', '-y', '--no-install-recommends', 'chromium']);
}
if (!existsSync(path.join(webDir, 'node_modules', 'playwright-core'))) run('npm', ['ci', '--no-audit', '--no-fund']);

const files = readdirSync(here).filter((f) => f.endsWith('.e2e.mjs')).sort().map((f) => path.join(here, f));
const filter = process.argv.slice(2);
const chosen = filter.length ? files.filter((f) => filter.some((x) => f.includes(x))) : files;
// One node process per file, one after another: on a machine of two cores, files side by side would only slow
// each other's browsers down. This works on every node from 18 on.
let failed = 0;
for (const file of chosen) {
  const r = spawnSync(process.execPath, ['--test', file],
    { cwd: webDir, stdio: 'inherit', env: { ...process.env, QUILLET_BIN: path.resolve(process.env.QUILLET_BIN) } });
  if (r.status !== 0) failed++;
}
console.log(`browser test files: ${chosen.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
