// Saves a screenshot of every view in both languages, both colour modes, at phone and desktop widths.
// Usage: QUILLET_BIN=path/to/quillet node scripts/screenshots.mjs <folder>
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { deflateSync } from 'node:zlib';
import { startServer, launchBrowser, newContext, setSettings, shareFile, shareText, minimalPdf } from '../test/e2e/support.mjs';

const out = path.resolve(process.argv[2] || 'screenshots');
if (!process.env.QUILLET_BIN) {
  console.error('set QUILLET_BIN to the server binary');
  process.exit(2);
}
const LOCALES = ['zh-CN', 'en-US'];
const MODES = ['light', 'dark'];
const SIZES = { phone: { width: 390, height: 844 }, desktop: { width: 1280, height: 860 } };

function crc32(bytes) {
  let c = ~0;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c;
}

// A small gradient picture for the preview.
function gradientPng(width, height) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(4); head.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(Buffer.concat([Buffer.from(type), data])) >>> 0);
    return Buffer.concat([head, Buffer.from(type), data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0); ihdr.writeUInt32BE(height, 4); ihdr[8] = 8; ihdr[9] = 2;
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) row.set([Math.round(255 * x / width), 120, Math.round(255 * y / height)], 1 + x * 3);
    rows.push(row);
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}
const PNG = gradientPng(480, 300);
const NOTICE = { 'zh-CN': '本周日 02:00 维护一小时。', 'en-US': 'Down for an hour on Sunday at 02:00.' };
const LONG_TEXT = `# Minutes\n\n${'A line of the minutes that goes on for a while, and then some more.\n\n'.repeat(3000)}The end.`;
const TEXT = '# Meeting notes\n\n- Room **4B** at 3\n- Bring `slides.pdf`\n\n| Team | Owner |\n|---|---|\n| web | ana |\n\n![chart](https://example.com/chart.png)';

await mkdir(out, { recursive: true });
const browser = await launchBrowser();
let server;

try {
  for (const locale of LOCALES) {
    for (const mode of MODES) {
      for (const [size, viewport] of Object.entries(SIZES)) {
        // A fresh server for each round: the server allows only ten new shares a minute per address.
        server = await startServer();
        const tag = `${locale}-${mode}-${size}`;
        const context = await newContext(browser, { viewport, colorScheme: mode, locale });
        const page = await context.newPage();
        const shot = async (name) => {
          await page.waitForTimeout(300);
          await page.screenshot({ path: path.join(out, `${name}-${tag}.png`), fullPage: true });
          console.log(`saved ${name}-${tag}.png`);
        };
        // Every view starts from a fresh load, as a visitor would arrive.
        const go = async (hash) => {
          await page.goto(`${server.base}/${hash}`);
          await page.reload();
          await page.waitForLoadState('networkidle');
        };
        // A fresh install's stand-in texts are never shown to visitors.
        await go('#/');
        await shot('retrieve-fresh-install');
        await setSettings(server.password, { uploadSize: 64 * 1024 * 1024, notify_content: NOTICE[locale] });
        await go('#/');
        await shot('retrieve-notice');
        await page.locator('.banner .icon-btn').click();
        await go('#/send');
        await shot('send-file');
        await page.locator('#file-input').setInputFiles({ name: 'a-very-long-file-name-for-the-quarterly-report-2026-final-v3.pdf', mimeType: 'application/pdf', buffer: Buffer.alloc(2500000) });
        await shot('send-file-chosen');
        await page.locator('.segment').nth(1).click();
        await page.locator('#send-text').fill(TEXT);
        await page.locator('.expiry-value').fill('10');
        await shot('send-text-overlong');
        await page.locator('.expiry-value').fill('1');
        await page.locator('.send-form button[type=submit]').click();
        await page.locator('.sent-card').waitFor();
        const code = (await page.locator('.code-cells .sr-only').textContent()).trim();
        await shot('sent');
        await go('#/');
        await page.locator('#code-input').fill(code);
        await page.locator('.result-card .markdown table').waitFor();
        await shot('retrieved-text');
        await page.locator('.text-result .actions .btn-quiet').click();
        await shot('retrieved-raw');
        const once = await shareText('The door code is **4711**.', { expire_value: '1', expire_style: 'count' });
        await go('#/');
        await page.locator('#code-input').fill(once);
        await page.locator('.result-card .last-pickup').waitFor();
        await shot('retrieved-last-pickup');
        const image = await shareFile('holiday-photo.png', PNG);
        await go('#/');
        await page.locator('#code-input').fill(image);
        await page.locator('.result-card .file-result').waitFor();
        await page.locator('.result-card .actions .btn-secondary').first().click();
        await page.locator('.preview img').waitFor();
        await shot('retrieved-file-preview');
        // A made-up not-found reply: a real one would lock this address for a minute.
        await page.route('**/share/select/', (route) => route.fulfill({ status: 404, contentType: 'application/json',
          body: JSON.stringify({ code: 404, message: '文件不存在' }) }));
        await go('#/');
        await page.locator('#code-input').fill('00000');
        await page.locator('#code-error').waitFor();
        await shot('retrieve-not-found');
        await page.locator('#code-input').fill('48213');
        await page.locator('#code-queued').waitFor();
        await shot('retrieve-queued');
        await page.unroute('**/share/select/');
        const pdf = await shareFile('report.pdf', minimalPdf());
        await go('#/');
        await page.locator('#code-input').fill(pdf);
        await page.locator('.result-card .file-result').waitFor();
        await page.locator('.result-card .actions .btn-secondary').first().click();
        await page.locator('.preview iframe').waitFor();
        await page.waitForTimeout(1500);
        await shot('retrieved-pdf-preview');
        await page.route('**/share/select/', (route) => route.fulfill({ status: 200, contentType: 'application/json',
          body: JSON.stringify({ code: 200, message: 'ok', detail: { code: '54321', name: 'Text', size: LONG_TEXT.length, text: LONG_TEXT } }) }));
        await go('#/');
        await page.locator('#code-input').fill('54321');
        await page.locator('.expand-btn').waitFor();
        await shot('retrieved-long-text');
        await page.unroute('**/share/select/');
        // End to end: the switch and its words, the sealed result, and the receiver's states.
        await go('#/send');
        await page.locator('#file-input').setInputFiles([
          { name: 'trip/notes.txt', mimeType: 'text/plain', buffer: Buffer.from('Ferry at 7:40.\n') },
          { name: 'trip/holiday-photo.png', mimeType: 'image/png', buffer: PNG },
        ]);
        await page.getByRole('switch').check();
        await page.locator('.e2e-phrase').waitFor();
        await shot('send-e2e-words');
        await page.locator('.e2e-words .segment').nth(1).click();
        await page.locator('#e2e-own').fill('blue tram 42');
        await shot('send-e2e-own');
        await page.locator('.e2e-words .segment').nth(0).click();
        await page.locator('.send-form button[type=submit]').click();
        await page.locator('.sent-card .e2e-phrase').waitFor({ timeout: 60000 });
        const sealedCode = (await page.locator('.code-cells .sr-only').textContent()).trim();
        const sealedWords = (await page.locator('.sent-card .e2e-phrase').textContent()).trim();
        await shot('sent-e2e');
        await go('#/');
        await page.locator('#code-input').fill(sealedCode);
        await page.locator('#e2e-words-ask').waitFor();
        await page.locator('#e2e-words-ask').fill(sealedWords);
        await shot('retrieve-e2e-ask');
        // The download is held back so the decrypting state stays on screen.
        let held;
        const arrived = new Promise((resolve) => { held = resolve; });
        await page.route(/\/share\/download/, (route) => held(route));
        await page.locator('.e2e-prompt button[type=submit]').click();
        const route = await arrived;
        await page.locator('.e2e-progress').waitFor();
        await shot('retrieve-e2e-decrypting');
        await route.continue();
        await page.unroute(/\/share\/download/);
        await page.locator('.e2e-result').waitFor();
        await page.locator('.e2e-result .bundle-file', { hasText: 'holiday-photo' }).locator('.btn-quiet').click();
        await page.locator('.preview img').waitFor();
        await shot('retrieved-e2e-bundle');
        // A changed record on the way: the error, and nothing offered.
        await page.route(/\/share\/download/, async (r) => {
          const reply = await r.fetch();
          const body = Buffer.from(await reply.body());
          body[40] ^= 1;
          await r.fulfill({ response: reply, body });
        });
        await go('#/');
        await page.locator('#code-input').fill(sealedCode);
        await page.locator('#e2e-words-ask').fill(sealedWords);
        await page.locator('.e2e-prompt button[type=submit]').click();
        await page.locator('#e2e-error').waitFor({ timeout: 60000 });
        await shot('retrieve-e2e-error');
        await page.unroute(/\/share\/download/);
        await go('#/login');
        await shot('login');
        await page.locator('#password').fill(server.password);
        await page.locator('.login-card button[type=submit]').click();
        await page.locator('.stat').first().waitFor();
        await shot('dashboard');
        const text = await shareText('A text share opened from the list.');
        await go('#/admin/files');
        await page.locator('table.shares td.mono').first().waitFor();
        await shot('shares');
        await page.getByRole('button', { name: new RegExp(` ${text}$`) }).first().click();
        await page.locator('dialog[open] pre').waitFor();
        await shot('shares-text-open');
        await go('#/admin/settings');
        await page.locator('#set-name').waitFor();
        await shot('settings');
        await page.locator('#set-name').fill('Changed name');
        await shot('settings-unsaved');
        await page.locator('#set-name').fill('');
        await page.locator('.save-bar .btn-primary').click();
        await page.locator('#set-name-error').waitFor();
        await shot('settings-refused');
        await mkdir(path.join(server.dir, 'data', 'local'), { recursive: true });
        await writeFile(path.join(server.dir, 'data', 'local', 'team-handbook-2026.pdf'), minimalPdf());
        await go('#/admin/folder');
        await page.locator('table.folder td.name').first().waitFor();
        await shot('folder');
        await context.close();
        await server.stop();
        server = null;
      }
    }
  }
} finally {
  await browser.close();
  await server?.stop();
}
