// Helpers for end-to-end shares in the browser, shared by the browser tests and the cross-tests.
import { openView } from './support.mjs';

// Sends from the send view with end-to-end on; answers { code, words, link }, or null at once for a
// send that `interrupted` says will not end.
export async function sendSealed(page, what) {
  await openView(page, '#/send');
  if (what.text !== undefined) {
    await page.locator('.segment', { hasText: 'Text' }).click();
    await page.locator('#send-text').fill(what.text);
  } else if (what.folder) {
    await page.locator('#folder-input').setInputFiles(what.folder);
  } else {
    await page.locator('#file-input').setInputFiles(what.files);
  }
  await page.getByRole('switch', { name: 'End-to-end' }).check();
  if (what.own) {
    await page.locator('.segment', { hasText: 'Own passphrase' }).click();
    await page.locator('#e2e-own').fill(what.own);
  } else {
    await page.locator('.e2e-phrase').waitFor();
  }
  await page.locator('.send-form button[type=submit]').click();
  if (what.interrupted) return null;
  await page.locator('.sent-card').waitFor({ timeout: 120000 });
  return {
    code: (await page.locator('.code-cells .sr-only').textContent()).trim(),
    words: (await page.locator('.e2e-sent .e2e-phrase').textContent()).trim(),
    link: await page.locator('#pickup-link').inputValue(),
  };
}

