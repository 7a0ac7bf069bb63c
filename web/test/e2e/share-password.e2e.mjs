import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, newContext, openView, api, signIn } from './support.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.stop(); });

const PASSWORD = 'tulip-42';
const WORDS = {
  'en-US': { text: 'Text', ask: 'needs a password', wrong: 'Wrong password for this share', open: 'Pick up', download: 'Download' },
  'zh-CN': { text: '文本', ask: '需要提取密码', wrong: '提取密码错误', open: '取件', download: '下载' },
};

// Sends a text or a file with the password from the send view; answers the pickup code.
async function send(page, locale, what) {
  await openView(page, '#/send');
  if (what.text) {
    await page.locator('.segment', { hasText: WORDS[locale].text }).click();
    await page.locator('#send-text').fill(what.text);
  } else {
    await page.locator('#file-input').setInputFiles(what.file);
    await page.locator('.chip', { hasText: what.file.name }).waitFor();
  }
  await page.locator('#share-password-set').fill(PASSWORD);
  await page.locator('.send-form button[type=submit]').click();
  await page.locator('.sent-card').waitFor();
  return (await page.locator('.code-cells .sr-only').textContent()).trim();
}

for (const locale of ['en-US', 'zh-CN']) {
  test(`${locale}: a protected text and file are asked for their password, refused a wrong one and open with the right one`, async () => {
    const sender = await newContext(browser, { locale });
    const sendPage = await sender.newPage();
    const textCode = await send(sendPage, locale, { text: 'behind a password' });
    const fileCode = await send(sendPage, locale, { file: { name: 'locked.txt', mimeType: 'text/plain', buffer: Buffer.from('file behind a password') } });
    const sentStorage = await sendPage.evaluate(() => JSON.stringify({ ...localStorage }));
    assert.doesNotMatch(sentStorage, new RegExp(PASSWORD));

    const w = WORDS[locale];
    // Asks for the code's password in a fresh browser, answers the page once the prompt shows.
    const ask = async (code) => {
      const context = await newContext(browser, { locale });
      const page = await context.newPage();
      await openView(page, '#/');
      await page.getByRole('textbox').first().fill(code);
      await page.locator('.password-prompt').getByText(w.ask).waitFor();
      assert.match(await page.locator('.password-prompt').textContent(), new RegExp(code));
      return { context, page };
    };
    const answer = async (page, password) => {
      await page.locator('#share-password-ask').fill(password);
      await page.locator('.password-prompt').getByRole('button', { name: w.open }).click();
    };
    for (const code of [textCode, fileCode]) {
      // A wrong password is refused at the prompt, which stays; the address then waits, as after a wrong code.
      const guesser = await ask(code);
      await answer(guesser.page, 'wrong-one');
      await guesser.page.locator('.password-prompt').getByText(w.wrong, { exact: true }).waitFor();
      await guesser.context.close();

      const { context, page } = await ask(code);
      await answer(page, PASSWORD);
      await page.locator('.result-card').waitFor();
      assert.equal(await page.locator('.password-prompt').count(), 0);
      if (code === textCode) {
        await page.locator('.result-card .markdown', { hasText: 'behind a password' }).waitFor();
      } else {
        await page.locator('.result-card').getByRole('button', { name: w.download }).waitFor();
        assert.equal(await page.locator('.result-card .file-name').textContent(), 'locked.txt');
      }
      // The password went nowhere but the request: not the address, the history or storage.
      assert.doesNotMatch(page.url(), new RegExp(PASSWORD));
      const kept = await page.evaluate(() => JSON.stringify({ ...localStorage, ...sessionStorage, state: history.state }));
      assert.doesNotMatch(kept, new RegExp(PASSWORD));
      await context.close();
    }
    await sender.close();
  });
}

test('the administrator sees a locked protected share, lifts the lock and removes the password', async () => {
  const sender = await newContext(browser);
  const code = await send(await sender.newPage(), 'en-US', { text: 'admin sees this' });
  await sender.close();
  for (let i = 0; i < 10; i++) {
    const r = await api('POST', '/share/select/', { json: { code, password: `guess-${i}` } });
    assert.equal(r.status, 403);
  }
  const context = await newContext(browser);
  const page = await context.newPage();
  await signIn(page, server.password);
  await page.getByRole('link', { name: 'Shares' }).first().click();
  const row = page.locator('tr', { hasText: code });
  await row.locator('.badge', { hasText: 'Password' }).waitFor();
  await row.locator('.badge', { hasText: 'Locked' }).waitFor();

  await page.getByRole('button', { name: `Edit share ${code}` }).click();
  const dialog = page.locator('dialog[open]');
  await dialog.getByLabel('Lift the lock').check();
  await dialog.getByLabel('Remove the password').check();
  await dialog.getByRole('button', { name: 'Save' }).click();
  await page.locator('dialog[open]').waitFor({ state: 'detached' });
  await row.locator('.badge', { hasText: 'Locked' }).waitFor({ state: 'detached' });
  assert.equal(await row.locator('.badge', { hasText: 'Password' }).count(), 0);
  const open = await api('POST', '/share/select/', { json: { code } });
  assert.equal(open.data.detail.text, 'admin sees this');
  await context.close();
});
