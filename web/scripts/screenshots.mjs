// Saves a screenshot of every view. Usage: QUILLET_BIN=path/to/quillet node scripts/screenshots.mjs <folder>
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { startServer, launchBrowser, newContext } from '../test/e2e/support.mjs';

const out = path.resolve(process.argv[2] || 'screenshots');
if (!process.env.QUILLET_BIN) {
  console.error('set QUILLET_BIN to the server binary');
  process.exit(2);
}
await mkdir(out, { recursive: true });
const server = await startServer();
const browser = await launchBrowser();
try {
  for (const [mode, viewport] of [['light', { width: 1280, height: 860 }], ['dark', { width: 390, height: 844 }]]) {
    const context = await newContext(browser, { viewport, colorScheme: mode });
    const page = await context.newPage();
    const shot = async (name) => {
      await page.waitForTimeout(300);
      await page.screenshot({ path: path.join(out, `${name}-${mode}.png`), fullPage: true });
      console.log(`saved ${name}-${mode}.png`);
    };
    await page.goto(`${server.base}/#/send`);
    await page.getByRole('radio', { name: 'Text' }).check();
    await page.getByRole('textbox', { name: 'Text', exact: true }).fill('# Meeting notes\n\n- Room **4B** at 3\n- Bring `slides.pdf`');
    await shot('send');
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    await page.locator('.sent-card').waitFor();
    const code = (await page.locator('.code-cells .sr-only').textContent()).trim();
    await shot('sent');
    await page.goto(`${server.base}/#/`);
    await page.reload();
    await shot('retrieve');
    await page.getByLabel('Pickup code').fill(code);
    await page.locator('.result-card .markdown h1').waitFor();
    await shot('retrieved');
    await page.goto(`${server.base}/#/login`);
    await shot('login');
    await page.getByLabel('Password', { exact: true }).fill(server.password);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.locator('.stat').first().waitFor();
    await shot('dashboard');
    await page.goto(`${server.base}/#/admin/files`);
    await page.locator('table.shares td.mono').first().waitFor();
    await shot('shares');
    await page.goto(`${server.base}/#/admin/settings`);
    await page.locator('#set-name').waitFor();
    await shot('settings');
    await context.close();
  }
} finally {
  await browser.close();
  await server.stop();
}
