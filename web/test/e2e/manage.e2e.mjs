import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, newContext, openView, setSettings, api } from './support.mjs';

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  await setSettings(server.password, { expireStyle: ['day', 'hour', 'minute', 'count', 'forever'], enableChunk: 0 });
});
after(async () => { await browser?.close(); await server?.stop(); });

// The sender's page runs on a clock the test moves on, so the next poll comes when the test asks for it.
async function senderPage() {
  const context = await newContext(browser);
  await context.clock.install();
  const page = await context.newPage();
  await openView(page, '#/send');
  return { context, page };
}

const codeOnCard = async (page) => (await page.locator('.code-cells .sr-only').textContent()).trim();
const rowOf = (page, code) => page.locator('.history-row', { hasText: code });
const stateIn = (page, code) => rowOf(page, code).locator('.sent-state-text');

// Picks the code up in a browser of its own; answers the select reply's detail.
async function pickUp(code) {
  const context = await newContext(browser);
  const page = await context.newPage();
  await openView(page, '#/');
  const reply = page.waitForResponse((r) => new URL(r.url()).pathname === '/share/select/');
  await page.getByLabel('Pickup code').fill(code);
  const detail = (await (await reply).json()).detail;
  await page.locator('.result-card').waitFor();
  return { context, page, detail };
}

// Until the row's state text matches, moving the sender's clock one poll on at a time.
async function pollUntil(page, code, pattern) {
  for (let round = 0; round < 5; round++) {
    const text = await stateIn(page, code).textContent();
    if (pattern.test(text)) return text;
    const asked = page.waitForResponse((r) => new URL(r.url()).pathname === '/share/manage/');
    await page.clock.fastForward(30000);
    await asked;
    await page.waitForTimeout(100);
  }
  assert.fail(`the row of ${code} never showed ${pattern}: "${await stateIn(page, code).textContent()}"`);
}

test('a sent text shows its pickup, gets a day more and is revoked', async () => {
  const sender = await senderPage();
  const page = sender.page;
  // The token stays in this browser's storage and never enters a link.
  const addresses = [];
  page.on('request', (r) => addresses.push(r.url()));
  await page.getByRole('radio', { name: 'Text' }).check();
  await page.getByRole('combobox', { name: 'Unit' }).selectOption('hour');
  await page.getByRole('textbox', { name: 'Text', exact: true }).fill('meet at the north door');
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.locator('.sent-card').waitFor();
  const code = await codeOnCard(page);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('sent')));
  assert.match(stored[0].manageToken, /^[1-9][0-9]*\.[0-9a-f]{32}$/);
  assert.ok(!stored[0].link.includes(stored[0].manageToken));
  assert.match(await stateIn(page, code).textContent(), /^Not picked up yet · until .+ \((1 h|59 min) left\)$/);

  const receiver = await pickUp(code);
  assert.equal(receiver.detail.text, 'meet at the north door');
  assert.match(await pollUntil(page, code, /Picked up 1 time\b/), /^Picked up 1 time · until .+ \((1 h|59 min) left\)$/);
  assert.ok(addresses.some((url) => url.endsWith('/share/manage/')) && addresses.every((url) => !url.includes(stored[0].manageToken)), 'a manage token went into an address');
  assert.ok(!page.url().includes(stored[0].manageToken));

  // +1 day adds to the hour it had left: about 1 d 1 h.
  const token = stored[0].manageToken;
  const endOnServer = async () => Date.parse((await api('GET', '/share/manage/', { token })).data.detail.expires_at);
  const before = await endOnServer();
  await rowOf(page, code).getByRole('button', { name: `Extend ${code}` }).click();
  await page.getByRole('dialog').getByRole('button', { name: '+1 day' }).click();
  await page.getByText(/^Now keeps until /).waitFor();
  const added = (await endOnServer()) - before;
  assert.ok(added >= 86400000 && added < 86400000 + 120000, `the end moved by ${added} ms`);
  // The stored record keeps what it was sent with; only its state moved.
  assert.equal((await page.evaluate(() => JSON.parse(localStorage.getItem('sent'))))[0].name, '');
  assert.match(await stateIn(page, code).textContent(), /^Picked up 1 time · until .+ \(1 d( 1 h)? left\)$/);
  const reload = page.waitForResponse((r) => new URL(r.url()).pathname === '/share/manage/');
  await page.reload();
  await reload;
  assert.match(await stateIn(page, code).textContent(), /\(1 d( 1 h)? left\)/, 'the new time was not kept across a reload');

  // Revoke asks first; Cancel leaves the share as it was.
  await rowOf(page, code).getByRole('button', { name: `Revoke ${code}` }).click();
  const dialog = page.getByRole('dialog');
  assert.match(await dialog.textContent(), new RegExp(`Revoke Text \\(code ${code}\\)\\?`));
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  assert.match(await stateIn(page, code).textContent(), /left/);
  await rowOf(page, code).getByRole('button', { name: `Revoke ${code}` }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Revoke', exact: true }).click();
  await page.getByText('Share revoked').waitFor();
  assert.equal(await stateIn(page, code).textContent(), 'Revoked');
  assert.equal(await rowOf(page, code).getByRole('button', { name: `Extend ${code}` }).count(), 0);

  // A revoked share is asked about no more: its token would only earn the address a lock.
  let asked = 0;
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/share/manage/') asked++; });
  await page.clock.fastForward(60000);
  await page.waitForTimeout(300);
  assert.equal(asked, 0);

  // Another receiver's code no longer finds it (the first one's page would open it from memory).
  await receiver.context.close();
  const late = await newContext(browser);
  const latePage = await late.newPage();
  await openView(latePage, '#/');
  const refused = latePage.waitForResponse((r) => new URL(r.url()).pathname === '/share/select/');
  await latePage.getByLabel('Pickup code').fill(code);
  assert.equal((await refused).status(), 404);
  await latePage.getByText(`No share has the code ${code}`).first().waitFor();
  await late.close();
  await sender.context.close();
});

test('a file share given more pickups, then revoked, fails its receiver\'s download link', async () => {
  const sender = await senderPage();
  const page = sender.page;
  await page.getByRole('combobox', { name: 'Unit' }).selectOption('count');
  await page.locator('#file-input').setInputFiles({ name: 'plan.txt', mimeType: 'text/plain', buffer: Buffer.from('floor plan') });
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.locator('.sent-card').waitFor();
  const code = await codeOnCard(page);
  assert.match(await stateIn(page, code).textContent(), /^Not picked up yet · 1 pickup left · until .+ \(1 d left\)$/);

  const receiver = await pickUp(code);
  const link = new URL(receiver.detail.text, server.base).href;
  assert.equal((await receiver.context.request.get(link)).status(), 200);
  assert.equal(await pollUntil(page, code, /no pickups left/), 'Picked up · no pickups left');

  // A used-up share can be given more pickups.
  await rowOf(page, code).getByRole('button', { name: `Extend ${code}` }).click();
  await page.getByRole('dialog').getByRole('button', { name: '+1 pickup' }).click();
  await page.getByText(/^Now keeps until /).waitFor();
  assert.match(await stateIn(page, code).textContent(), /^Picked up 1 time · 1 pickup left · until /);

  await rowOf(page, code).getByRole('button', { name: `Revoke ${code}` }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Revoke', exact: true }).click();
  await page.getByText('Share revoked').waitFor();
  assert.notEqual((await receiver.context.request.get(link)).status(), 200, 'the download link still served the file');
  await receiver.context.close();
  await sender.context.close();
});

test('pickup alerts ask for the browser\'s permission only on their own click', async () => {
  const context = await newContext(browser);
  await context.grantPermissions(['notifications'], { origin: server.base });
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.__asked = 0;
    const original = Notification.requestPermission.bind(Notification);
    Notification.requestPermission = (...args) => { window.__asked++; return original(...args); };
  });
  await openView(page, '#/send');
  await page.getByRole('radio', { name: 'Text' }).check();
  await page.getByRole('textbox', { name: 'Text', exact: true }).fill('alert me');
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.locator('.sent-card').waitFor();
  assert.equal(await page.evaluate(() => window.__asked), 0);
  await page.getByRole('button', { name: 'Turn on pickup alerts' }).click();
  await page.getByText('Pickup alerts are on.').waitFor();
  assert.equal(await page.evaluate(() => window.__asked), 1);
  await openView(page, '#/send');
  await page.getByText('Pickup alerts are on.').waitFor();
  assert.equal(await page.evaluate(() => window.__asked), 0, 'a reload asked for permission again');
  await context.close();
});
