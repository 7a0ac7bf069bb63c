import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatBytes, formatMB, formatTransfer, uptimeParts, localInputToUtcText, toLocalInputValue } from '../../src/lib/format.js';

test('sizes use the largest unit in which the value exceeds 1', () => {
  const cases = [
    [0, '0 B'], [1, '1 B'], [1023, '1023 B'], [1024, '1024 B'], [1025, '1.00 KB'],
    [1536, '1.50 KB'], [10485760, '10.00 MB'], [2.5 * 1024 ** 3, '2.50 GB'], [3 * 1024 ** 4, '3.00 TB'],
    [5 * 1024 ** 5, '5120.00 TB'], ['2048', '2.00 KB'],
  ];
  for (const [bytes, text] of cases) assert.equal(formatBytes(bytes), text, `${bytes}`);
});

test('MB figures carry two decimals', () => {
  assert.equal(formatMB(10485760), '10.00');
  assert.equal(formatMB(2516582), '2.40');
  assert.equal(formatMB(0), '0.00');
});

test('transfer figures share the unit of the total', () => {
  assert.deepEqual(formatTransfer(5 * 1048576, 12 * 1048576), { sent: '5.0', total: '12.0', unit: 'MB' });
  assert.deepEqual(formatTransfer(512, 2048), { sent: '0.5', total: '2.0', unit: 'KB' });
});

test('uptime is whole days and left-over whole hours', () => {
  const start = Date.UTC(2026, 0, 1);
  assert.deepEqual(uptimeParts(start, start + (12 * 24 + 3) * 3600000 + 59 * 60000), { days: 12, hours: 3 });
  assert.deepEqual(uptimeParts(String(start), start + 3599999), { days: 0, hours: 0 });
  assert.deepEqual(uptimeParts(start, start - 5000), { days: 0, hours: 0 });
});

test('edited expiry goes to the server as UTC text and round-trips through the input', () => {
  const iso = '2026-03-05T14:07:09.1234+08:00';
  const local = toLocalInputValue(iso);
  const back = localInputToUtcText(local);
  assert.equal(back, '2026-03-05 06:07:00');
  assert.equal(localInputToUtcText(''), '');
  assert.equal(localInputToUtcText('not a date'), '');
  assert.equal(toLocalInputValue(null), '');
});
