// Starts the real server in a fresh temporary folder and drives Debian's Chromium.
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const PORT = 29344;
export const BASE = `http://127.0.0.1:${PORT}`;
export const CHROMIUM = '/usr/bin/chromium';
const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Ready once our process has written its password file and the port answers; a process that
// exits instead (the port taken by another server, say) fails the start.
async function waitForPort(child, dir, log) {
  const pwFile = path.join(dir, 'data', 'initial_admin_password');
  for (let i = 0; i < 200; i++) {
    if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}:\n${log()}`);
    try {
      const res = await fetch(`${BASE}/robots.txt`);
      if (res.status > 0 && existsSync(pwFile)) {
        await sleep(200);
        if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}:\n${log()}`);
        return;
      }
    } catch (e) {
      if (String(e.message).startsWith('server exited')) throw e;
    }
    await sleep(100);
  }
  throw new Error(`server did not listen on ${PORT}:\n${log()}`);
}

// Another server left on the port (a previous run still stopping, say) gets up to two minutes to go.
async function waitForFreePort() {
  for (let i = 0; i < 240; i++) {
    try {
      await fetch(`${BASE}/robots.txt`, { signal: AbortSignal.timeout(1000) });
    } catch {
      return;
    }
    await sleep(500);
  }
  throw new Error(`port ${PORT} stays taken by another server`);
}

// { dir, password, stop(), base }
export async function startServer(bin = process.env.QUILLET_BIN) {
  await waitForFreePort();
  const dir = await mkdtemp(path.join(tmpdir(), 'quillet-e2e-'));
  let output = '';
  const child = spawn(path.resolve(bin), [], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  await waitForPort(child, dir, () => output);
  const pwFile = path.join(dir, 'data', 'initial_admin_password');
  const password = existsSync(pwFile) ? (await readFile(pwFile, 'utf8')).trim() : '';
  return {
    dir, password, base: BASE, log: () => output,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        for (let i = 0; i < 50 && child.exitCode === null; i++) await sleep(100);
        if (child.exitCode === null) child.kill('SIGKILL');
      }
      await rm(dir, { recursive: true, force: true });
    },
  };
}

export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: FLAGS });
}

// A context whose pages may read and write the clipboard and download files.
export async function newContext(browser, options = {}) {
  const context = await browser.newContext({ acceptDownloads: true, locale: 'en-US', ...options });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: BASE });
  return context;
}

// Talks to the server directly, for setting up and checking what the browser did.
export async function api(method, urlPath, { json, token } = {}) {
  const headers = {};
  if (json !== undefined) headers['Content-Type'] = 'application/json';
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(BASE + urlPath, { method, headers, body: json === undefined ? undefined : JSON.stringify(json) });
  const text = await res.text();
  let data = null;
  try { data = JSON.parse(text); } catch { /* not JSON */ }
  return { status: res.status, data, text };
}

export async function adminToken(password) {
  const res = await api('POST', '/admin/login', { json: { password } });
  return res.data?.detail?.token;
}

export async function setSettings(password, changes) {
  const token = await adminToken(password);
  const all = (await api('GET', '/admin/config/get', { token })).data.detail;
  const res = await api('PATCH', '/admin/config/update', { token, json: { ...all, ...changes } });
  if (res.data?.code !== 200) throw new Error(`settings update failed: ${res.text}`);
}

// Opens a view as a fresh load and waits until the page has read the public settings. A page
// already on the site is reloaded: going to another "#" address alone would not load it again.
export async function openView(page, hash = '#/') {
  const settingsRead = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/');
  const onSite = page.url().startsWith(BASE);
  await page.goto(`${BASE}/${hash}`);
  if (onSite) await page.reload();
  await settingsRead;
}
