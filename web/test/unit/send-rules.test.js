import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sendRefusal, expiryRefusal } from '../../src/lib/send-rules.js';
import { chunkCount, chunkRange, pendingChunks, chunkPercent, storedBytes, CHUNK_SIZE } from '../../src/lib/chunks.js';
import { normaliseCode, codeFromAddress, isFileShare } from '../../src/lib/pickup.js';
import { messages, translate } from '../../src/lib/i18n.js';

const config = { openUpload: 1, uploadSize: 10485760, max_save_seconds: 0 };
const MiB = 1048576;

test('send checks: guests, size, value and longest life, first refusal wins', () => {
  const cases = [
    [{ config: { ...config, openUpload: 0 }, hasToken: false, style: 'day', value: '1' }, 'guestClosed'],
    [{ config: { ...config, openUpload: 0 }, hasToken: true, style: 'day', value: '1' }, null],
    [{ config, file: { size: 10 * MiB + 1 }, style: 'day', value: '1' }, 'tooLarge'],
    [{ config, file: { size: 10 * MiB }, style: 'day', value: '1' }, null],
    [{ config, style: 'day', value: '' }, 'valueMin'],
    [{ config, style: 'hour', value: '0' }, 'valueMin'],
    [{ config, style: 'forever', value: '' }, null],
    // With no ceiling set the server still keeps shares at most 7 days.
    [{ config, style: 'day', value: '7' }, null],
    [{ config, style: 'day', value: '8' }, 'tooLong'],
    [{ config, style: 'minute', value: '10081' }, 'tooLong'],
    [{ config, style: 'count', value: '3650' }, null],
    [{ config: { ...config, max_save_seconds: 86400 }, style: 'hour', value: '24' }, null],
    [{ config: { ...config, max_save_seconds: 86400 }, style: 'hour', value: '25' }, 'tooLong'],
    [{ config: { ...config, max_save_seconds: 86400 }, style: 'minute', value: '1441' }, 'tooLong'],
    [{ config: { ...config, max_save_seconds: 60 }, style: 'count', value: '500' }, null],
    [{ config: { ...config, max_save_seconds: 60 }, style: 'forever', value: '1' }, null],
  ];
  for (const [input, key] of cases) assert.equal(sendRefusal(input)?.key ?? null, key, JSON.stringify(input));
});

test('messages carry the limit: MB with two decimals, whole days rounded down', () => {
  const big = sendRefusal({ config, file: { size: 11 * MiB }, style: 'day', value: '1' });
  assert.equal(translate('zh-CN', big.key, big.params), '文件大小超过限制 (10.00 MB)');
  const long = expiryRefusal({ max_save_seconds: 2 * 86400 + 5 }, 'day', '3');
  assert.equal(translate('zh-CN', long.key, long.params), '过期时间不能超过2天');
});

test('12 MiB in 5 MiB chunks: three pieces, the last of 2 MiB', () => {
  const size = 12 * MiB;
  assert.equal(chunkCount(size), 3);
  assert.deepEqual([0, 1, 2].map((i) => chunkRange(i, size)), [[0, 5 * MiB], [5 * MiB, 10 * MiB], [10 * MiB, 12 * MiB]]);
  assert.equal(chunkCount(CHUNK_SIZE), 1);
  assert.equal(chunkCount(CHUNK_SIZE + 1), 2);
});

test('resume sends only the missing pieces, ascending; progress stops at 99', () => {
  assert.deepEqual(pendingChunks(3, [0]), [1, 2]);
  assert.deepEqual(pendingChunks(4, [2, '0']), [1, 3]);
  assert.deepEqual(pendingChunks(2, null), [0, 1]);
  assert.deepEqual(pendingChunks(2, [0, 1]), []);
  const size = 12 * MiB;
  assert.equal(storedBytes([0, 2], size), 7 * MiB);
  assert.equal(chunkPercent(storedBytes([0, 1], size), 2 * MiB, size), 99);
  assert.equal(chunkPercent(5 * MiB, 1 * MiB, size), 50);
});

test('typed codes are normalised to five upper-case letters and digits', () => {
  const cases = [['４８２１３', '48213'], ['k7q2m', 'K7Q2M'], ['48 2-1 3', '48213'], ['1234567', '12345'], ['', '']];
  for (const [typed, code] of cases) assert.equal(normaliseCode(typed), code, typed);
  assert.equal(codeFromAddress('#/?code=48213', ''), '48213');
  assert.equal(codeFromAddress('#/', '?code=ab12c'), 'AB12C');
  assert.equal(codeFromAddress('', ''), '');
});

test('a share is a file when its text is a download link or its name is not Text', () => {
  assert.equal(isFileShare({ name: 'Text', text: 'hello' }), false);
  assert.equal(isFileShare({ name: 'Text', text: '/share/download?key=1&code=2' }), true);
  assert.equal(isFileShare({ name: 'report.pdf', text: '/share/download?key=1&code=2' }), true);
});

test('both locales carry every interface text', () => {
  const zh = Object.keys(messages['zh-CN']).sort();
  const en = Object.keys(messages['en-US']).sort();
  assert.deepEqual(en, zh);
});
