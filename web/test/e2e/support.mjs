// Starts the real server in a fresh temporary folder and drives Debian's Chromium.
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { textFormBody } from '../../src/lib/send.js';

export const CHROMIUM = '/usr/bin/chromium';
const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The address of the server started last; the helpers below talk to it.
let base = '';

// Every browser context and every request the tests send themselves comes from an address of its own (named
// in X-Forwarded-For, which the server reads from loopback), so no test meets the per-address limits, the
// upload count or the lock after a miss, that another test earned.
let lastClient = 0;
export function newClientAddress() {
  lastClient += 1;
  return `198.18.${Math.floor(lastClient / 250) % 256}.${(lastClient % 250) + 1}`;
}

// A port nobody listens on just now; the server is then told to listen there.
async function freePort() {
  const probe = net.createServer();
  await new Promise((resolve, reject) => probe.once('error', reject).listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

// Ready once our process answers on its port: it is the one that takes the password it wrote. A process that
// exits instead (another program took the port in the meantime, say) fails the start.
async function waitUntilServing(child, dir, url, log) {
  const pwFile = path.join(dir, 'data', 'initial_admin_password');
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) return false;
    try {
      const password = existsSync(pwFile) ? (await readFile(pwFile, 'utf8')).trim() : '';
      const res = password && await fetch(`${url}/admin/login`, {
        method: 'POST', signal: AbortSignal.timeout(5000), body: JSON.stringify({ password }),
        headers: { 'Content-Type': 'application/json', 'X-Forwarded-For': newClientAddress() },
      });
      if (res && (await res.json()).code === 200) return true;
    } catch { /* not listening yet */ }
    await sleep(100);
  }
  throw new Error(`server did not answer on ${url} within a minute:\n${log()}`);
}

// { dir, password, base, log(), stop() }. Each server listens on a port of its own, so files can run side by
// side and a server still stopping from an earlier run is in nobody's way.
export async function startServer(bin = process.env.QUILLET_BIN) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const url = `http://127.0.0.1:${port}`;
    const dir = await mkdtemp(path.join(tmpdir(), 'quillet-e2e-'));
    let output = '';
    const child = spawn(path.resolve(bin), [], {
      cwd: dir, stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, QUILLET_LISTEN: `127.0.0.1:${port}` },
    });
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    if (!(await waitUntilServing(child, dir, url, () => output))) {
      await rm(dir, { recursive: true, force: true });
      if (attempt < 3) continue;
      throw new Error(`server exited with ${child.exitCode}:\n${output}`);
    }
    const pwFile = path.join(dir, 'data', 'initial_admin_password');
    const password = (await readFile(pwFile, 'utf8')).trim();
    base = url;
    return {
      dir, password, base: url, log: () => output,
      async stop() {
        if (child.exitCode === null) {
          const exited = new Promise((resolve) => child.once('exit', resolve));
          child.kill('SIGTERM');
          const killed = await Promise.race([exited.then(() => true), sleep(10000).then(() => false)]);
          if (!killed) child.kill('SIGKILL');
        }
        await rm(dir, { recursive: true, force: true });
      },
    };
  }
}

export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: FLAGS });
}

// A context whose pages may read and write the clipboard and download files.
export async function newContext(browser, options = {}) {
  const context = await browser.newContext({
    acceptDownloads: true, locale: 'en-US', ...options,
    extraHTTPHeaders: { 'X-Forwarded-For': newClientAddress(), ...options.extraHTTPHeaders },
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  return context;
}

// Talks to the server directly, for setting up and checking what the browser did.
export async function api(method, urlPath, { json, token } = {}) {
  const headers = { 'X-Forwarded-For': newClientAddress() };
  if (json !== undefined) headers['Content-Type'] = 'application/json';
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(base + urlPath, { method, headers, body: json === undefined ? undefined : JSON.stringify(json) });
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

// Opens a view as a fresh load and waits until the page has read the public settings and the view's
// module, loaded on first use, is in place. A page already on the site is reloaded: going to another
// "#" address alone would not load it again.
export async function openView(page, hash = '#/') {
  const settingsRead = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/');
  const onSite = page.url().startsWith(base);
  await page.goto(`${base}/${hash}`);
  if (onSite) await page.reload();
  await settingsRead;
  await page.locator('.page-loading').waitFor({ state: 'detached' });
}

// Signs the administrator in through the login view and waits for the dashboard.
export async function signIn(page, password) {
  await openView(page, '#/login');
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.waitForURL(/#\/admin\/dashboard$/);
}

// Shares a text or a file as a script would, each from an address of its own; answers the pickup code. The
// text goes as the page sends it, so its line breaks stay as written (a FormData would make them CRLF).
export async function shareText(text, expiry = { expire_value: '1', expire_style: 'day' }) {
  const body = new Blob(textFormBody({ text, ...expiry }, 'b0undary'));
  return postShare('/share/text/', body, { 'Content-Type': 'multipart/form-data; boundary=b0undary' });
}

export async function shareFile(name, buffer) {
  const form = new FormData();
  form.append('file', new Blob([buffer]), name);
  form.append('expire_style', 'day');
  form.append('expire_value', '1');
  return postShare('/share/file/', form);
}

async function postShare(urlPath, body, headers = {}) {
  const res = await fetch(base + urlPath, { method: 'POST', body, headers: { ...headers, 'X-Forwarded-For': newClientAddress() } });
  const reply = await res.json();
  if (reply.code !== 200) throw new Error(`${urlPath} refused the share: ${JSON.stringify(reply)}`);
  return reply.detail.code;
}

// A minimal one-page PDF, its cross-reference table counted out.
export function minimalPdf() {
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>', '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>'];
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((o, i) => { offsets.push(out.length); out += `${i + 1} 0 obj\n${o}\nendobj\n`; });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  out += offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('');
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

// Waits until check() holds, asking every 50 ms, for at most `ms`; fails naming what it waited for.
export async function eventually(check, what, ms = 15000) {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`waited ${ms / 1000} s in vain: ${what}`);
    await sleep(50);
  }
}
