import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { startServer, launchBrowser, newContext, openView, api, adminToken, shareText, shareFile, signIn } from './support.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.stop(); });

const signInAsAdmin = (page) => signIn(page, server.password);

test('sign-in checks the password before sending it', async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  const logins = [];
  page.on('request', (r) => { if (r.url().endsWith('/admin/login')) logins.push(r.postData()); });
  await openView(page, '#/login');
  const field = page.getByLabel('Password', { exact: true });
  const button = page.getByRole('button', { name: 'Sign in' });
  await button.click();
  await assert.doesNotReject(page.locator('#password-error', { hasText: 'Enter the password' }).waitFor());
  await field.fill('12345');
  await button.click();
  await assert.doesNotReject(page.locator('#password-error', { hasText: 'at least 6 characters' }).waitFor());
  assert.equal(await page.evaluate(() => document.activeElement.id), 'password');
  assert.deepEqual(logins, []);
  await field.fill('wrong-password');
  await button.click();
  await assert.doesNotReject(page.locator('#password-error', { hasText: 'Wrong password' }).waitFor());
  assert.equal(logins.length, 1);
  assert.equal(await page.evaluate(() => localStorage.getItem('token')), null);
  await context.close();
});

test('dashboard, editing and deleting a share', async () => {
  const keep = await shareText('kept share');
  const gone = await shareText('share to delete');
  const context = await newContext(browser);
  const page = await context.newPage();
  await signInAsAdmin(page);
  assert.ok(await page.evaluate(() => localStorage.getItem('token')));
  const shares = page.locator('.stat', { hasText: 'Shares' }).locator('.stat-figure');
  await assert.doesNotReject(page.waitForFunction(() => document.querySelector('.stat-figure')?.textContent === '2'));
  assert.equal(await shares.textContent(), '2');
  await assert.doesNotReject(page.getByText(/Running for \d+ days? \d+ hours?/).waitFor());

  await page.getByRole('link', { name: 'Shares' }).first().click();
  await page.getByRole('button', { name: `Edit share ${keep}` }).click();
  const dialog = page.locator('dialog[open]');
  await dialog.getByLabel('Name').fill('Renamed');
  await dialog.getByLabel('Pickups left').fill('3');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await page.locator('table.shares td.name', { hasText: 'Renamed' }).waitFor();
  // Focus comes back to the saved row, and a count share shows its pickups left.
  await page.waitForFunction((label) => document.activeElement?.getAttribute('aria-label') === label, `Edit share ${keep}`);
  await assert.doesNotReject(page.locator('tr', { hasText: 'Renamed' }).locator('.badge', { hasText: '3 left' }).waitFor());

  await page.getByRole('button', { name: `Delete share ${gone}` }).click();
  // The confirmation names the share and starts on Cancel.
  await assert.doesNotReject(page.locator('dialog[open]', { hasText: `(code ${gone})` }).waitFor());
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
  await page.locator('dialog[open]').getByRole('button', { name: 'Delete' }).click();
  await page.getByText('1 share', { exact: true }).waitFor();

  const token = await adminToken(server.password);
  const list = (await api('GET', '/admin/file/list?page=1&size=10', { token })).data.detail;
  assert.equal(list.total, 1);
  assert.equal(list.data[0].code, keep);
  assert.equal(list.data[0].prefix, 'Renamed');
  assert.equal(list.data[0].expired_count, 3);
  await context.close();
});

test('settings are saved whole, with the size limit and longest life converted', async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  await signInAsAdmin(page);
  await page.getByRole('link', { name: 'Settings' }).first().click();
  await page.getByLabel('Name', { exact: true }).fill('Team drop box');
  const size = page.locator('fieldset', { hasText: 'Size limit' });
  await size.locator('input').fill('20');
  await size.locator('select').selectOption('MB');
  const life = page.locator('fieldset', { hasText: 'Longest life' });
  await life.locator('input').fill('2');
  await life.locator('select').selectOption('days');
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.getByText('Settings saved').waitFor();
  // Focus moves to the line in the next frame, which a loaded machine may draw a moment later.
  await page.waitForFunction(() => document.activeElement?.textContent === 'Settings saved', null, { timeout: 5000 })
    .catch(() => {});
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Settings saved');

  const pub = (await api('POST', '/')).data.detail;
  assert.equal(pub.name, 'Team drop box');
  assert.equal(pub.uploadSize, 20 * 1024 * 1024);
  assert.equal(pub.max_save_seconds, 2 * 86400);
  const token = await adminToken(server.password);
  const all = (await api('GET', '/admin/config/get', { token })).data.detail;
  // The password is read out masked, and saving the page left it as it was.
  assert.equal(all.admin_token, '********');
  assert.ok(token);
  await context.close();
});

test('a new password needs the current one, ends earlier sessions and keeps this one signed in', async () => {
  const earlier = await adminToken(server.password);
  const context = await newContext(browser);
  const page = await context.newPage();
  await signInAsAdmin(page);
  await page.getByRole('link', { name: 'Settings' }).first().click();
  const field = page.getByLabel('Admin password', { exact: true });
  assert.equal(await field.inputValue(), '');
  assert.equal(await field.getAttribute('placeholder'), 'Leave empty to keep it');
  assert.equal(await page.getByLabel('Current password', { exact: true }).count(), 0);
  await field.fill('a-new-password-1');
  await page.getByRole('button', { name: 'Save settings' }).click();
  await assert.doesNotReject(page.getByText('The current password is wrong').waitFor());
  await page.locator('.toasts').getByRole('button', { name: 'Close' }).click();

  await page.getByLabel('Current password', { exact: true }).fill(server.password);
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.getByText('Settings saved').waitFor();
  assert.match(page.url(), /#\/admin\/settings$/);
  assert.equal(await page.getByLabel('Current password', { exact: true }).count(), 0);
  // The page signed in again with the new password; the token from before is refused.
  const own = await page.evaluate(() => localStorage.getItem('token'));
  assert.equal((await api('GET', '/admin/dashboard', { token: own })).status, 200);
  assert.equal((await api('GET', '/admin/dashboard', { token: earlier })).status, 401);
  assert.equal(await adminToken(server.password), undefined);

  const restored = await api('PATCH', '/admin/config/update', {
    token: own, json: { admin_token: server.password, current_password: 'a-new-password-1' } });
  assert.equal(restored.status, 200, restored.text);
  await context.close();
});

test('a rejected token sends the browser to the sign-in view and is removed', async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  await openView(page, '#/');
  await page.evaluate(() => localStorage.setItem('token', 'not-a-valid-token'));
  await page.goto(`${server.base}/#/admin/dashboard`);
  await page.waitForURL(/#\/login$/);
  await assert.doesNotReject(page.getByText('Please sign in again').waitFor());
  assert.equal(await page.evaluate(() => localStorage.getItem('token')), null);
  await context.close();
});

test('settings: secrets are masked, the proxy settings are shown, and leaving with changes asks first', async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  await signInAsAdmin(page);
  await page.getByRole('link', { name: 'Settings' }).first().click();
  await page.locator('#set-name').waitFor();
  await page.locator('summary', { hasText: 'Other stored settings' }).click();
  for (const key of ['s3_secret_access_key', 'webdav_password', 'onedrive_password']) {
    assert.equal(await page.locator(`#set-${key}`).getAttribute('type'), 'password', key);
  }
  await page.locator('#set-webdav_password').locator('xpath=..').getByRole('button', { name: 'Show password' }).click();
  assert.equal(await page.locator('#set-webdav_password').getAttribute('type'), 'text');
  await assert.doesNotReject(page.getByLabel('Trusted proxies').waitFor());
  await assert.doesNotReject(page.getByText('One address or CIDR range per line').waitFor());
  assert.deepEqual(await page.getByLabel('Client address header').locator('option').allTextContents(),
    ['Automatic', 'X-Forwarded-For', 'X-Real-IP', 'None']);

  await page.locator('#set-name').fill('Not saved yet');
  const asked = [];
  page.on('dialog', (d) => { asked.push(d.message()); d.dismiss(); });
  await page.getByRole('link', { name: 'Dashboard' }).first().click();
  assert.deepEqual(asked, ['You have unsaved changes. Leave anyway?']);
  assert.match(page.url(), /#\/admin\/settings$/);
  assert.equal(await page.locator('#set-name').inputValue(), 'Not saved yet');
  await context.close();
});

test('the admin list opens a share\'s file with the token', async () => {
  const code = await shareFile('notes.bin', Buffer.from('file body 123'));
  const context = await newContext(browser);
  const page = await context.newPage();
  await signInAsAdmin(page);
  await page.getByRole('link', { name: 'Shares' }).first().click();
  const download = page.waitForEvent('download');
  await page.getByRole('button', { name: `Open ${code}` }).click();
  const d = await download;
  assert.equal(d.suggestedFilename(), 'notes.bin');
  assert.equal((await readFile(await d.path(), 'utf8')), 'file body 123');
  await context.close();
});

for (const viewport of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
  test(`${viewport.width} px: wrong settings are refused at their fields, a rename shows in the frame at once, Open shows a text`, async () => {
    const code = await shareText('read me in the admin');
    const context = await newContext(browser, { viewport });
    const page = await context.newPage();
    const patches = [];
    page.on('request', (r) => { if (r.url().endsWith('/admin/config/update')) patches.push(r.postData()); });
    await signInAsAdmin(page);
    await page.getByRole('link', { name: 'Settings' }).first().click();
    const name = page.getByLabel('Name', { exact: true });
    const save = page.getByRole('button', { name: 'Save settings' });

    await name.fill(' ');
    await save.click();
    await page.locator('#set-name-error', { hasText: 'Enter the site name' }).waitFor();
    assert.equal(await name.getAttribute('aria-invalid'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'set-name');

    await name.fill(`Frame follows ${viewport.width}`);
    await page.locator('#set-trusted_proxies').fill('10.0.0.1\nproxy.lan');
    await save.click();
    await page.locator('#set-trusted_proxies-error', { hasText: '“proxy.lan” is not an address or a CIDR range' }).waitFor();
    assert.equal(await page.locator('#set-name-error').count(), 0);
    assert.deepEqual(patches, []);

    await page.locator('#set-trusted_proxies').fill('10.0.0.1');
    await save.click();
    await page.getByText('Settings saved').waitFor();
    assert.equal(patches.length, 1);
    await page.locator('.site-name:visible', { hasText: `Frame follows ${viewport.width}` }).waitFor();

    await page.getByRole('link', { name: 'Shares' }).first().click();
    await page.getByRole('button', { name: `Open ${code}` }).click();
    const dialog = page.locator('dialog[open]');
    await dialog.locator('pre', { hasText: 'read me in the admin' }).waitFor();
    assert.equal(await dialog.locator('h2').textContent(), `Text of ${code}`);
    await dialog.getByRole('button', { name: 'Close' }).click();
    await context.close();
  });
}

test('the server folder lists its files, shares one as a pickup code and deletes another', async () => {
  const local = path.join(server.dir, 'data', 'local');
  await mkdir(local, { recursive: true });
  await writeFile(path.join(local, 'handbook.txt'), 'placed by hand');
  await writeFile(path.join(local, 'old.log'), 'to remove');
  const context = await newContext(browser);
  const page = await context.newPage();
  await signInAsAdmin(page);
  await page.getByRole('link', { name: 'Server folder' }).first().click();
  await assert.doesNotReject(page.getByRole('heading', { level: 1, name: 'Server folder' }).waitFor());
  const rows = page.locator('table.folder tbody tr');
  await rows.filter({ hasText: 'old.log' }).waitFor();
  assert.deepEqual(await rows.locator('td.name').allTextContents(), ['handbook.txt', 'old.log']);
  assert.match(await rows.first().textContent(), /14 B/);

  await page.getByRole('button', { name: 'Share handbook.txt' }).click();
  const dialog = page.locator('dialog[open]');
  await dialog.getByRole('button', { name: 'Share', exact: true }).click();
  const shared = await dialog.getByRole('status').textContent();
  const code = shared.match(/Pickup code: (\w{5})/)[1];
  assert.match(await dialog.locator('#folder-link').inputValue(), new RegExp(`#/\\?code=${code}$`));
  const picked = await api('POST', '/share/select/', { json: { code } });
  assert.equal(picked.data.detail.name, 'handbook.txt');
  await dialog.getByRole('button', { name: 'Close' }).click();

  await page.getByRole('button', { name: 'Delete old.log' }).click();
  await page.locator('dialog[open]').getByRole('button', { name: 'Delete', exact: true }).click();
  await page.locator('.toast', { hasText: 'Deleted' }).waitFor();
  await rows.filter({ hasText: 'old.log' }).waitFor({ state: 'detached' });
  assert.deepEqual(await rows.locator('td.name').allTextContents(), ['handbook.txt']);
  await context.close();
});
