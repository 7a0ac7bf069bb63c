import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, newContext, openView, setSettings } from './support.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.stop(); });

test('the chosen locale and colour mode survive a reload', async () => {
  const context = await newContext(browser, { colorScheme: 'light' });
  const page = await context.newPage();
  await openView(page, '#/');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en-US');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  await page.getByRole('button', { name: 'Display settings' }).click();
  await page.getByRole('radio', { name: '中文' }).check();
  await page.getByRole('radio', { name: '深色' }).check();
  await assert.doesNotReject(page.waitForFunction(() => document.documentElement.dataset.theme === 'dark', null, { timeout: 5000 }));
  await page.reload();
  await assert.doesNotReject(page.getByRole('heading', { name: '取件码' }).waitFor());
  const state = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    theme: document.documentElement.dataset.theme,
    scheme: getComputedStyle(document.documentElement).colorScheme,
    bg: getComputedStyle(document.body).backgroundColor,
  }));
  assert.deepEqual(state, { lang: 'zh-CN', theme: 'dark', scheme: 'dark', bg: 'rgb(17, 20, 19)' });

  // "System" follows the browser's preference.
  await page.getByRole('button', { name: '显示设置' }).click();
  await page.getByRole('radio', { name: '跟随系统' }).check();
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.reload();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await page.emulateMedia({ colorScheme: 'light' });
  await page.reload();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  await context.close();
});

test('the site notice is a banner in the page that stays gone once dismissed', async () => {
  await setSettings(server.password, { notify_title: '通知', notify_content: '周末维护' });
  const context = await newContext(browser);
  const page = await context.newPage();
  await openView(page, '#/');
  const banner = page.locator('.banner', { hasText: '周末维护' });
  await assert.doesNotReject(banner.waitFor());
  // In the flow of the page, below the tabs: it covers nothing.
  const tabs = await page.locator('.tabs').boundingBox();
  const box = await banner.boundingBox();
  assert.ok(box.y >= tabs.y + tabs.height, `banner at ${box.y}, tabs end at ${tabs.y + tabs.height}`);
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.banner')).position), 'static');
  await page.reload();
  await assert.doesNotReject(banner.waitFor());
  await banner.getByRole('button', { name: 'Close' }).click();
  await openView(page, '#/');
  await page.locator('#code-input').waitFor();
  await page.waitForTimeout(500);
  assert.equal(await page.locator('.banner').count(), 0);
  await context.close();
});
