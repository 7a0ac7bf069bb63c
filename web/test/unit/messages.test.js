import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverText, messages, translate } from '../../src/lib/i18n.js';
import '../../src/lib/e2e/texts.js';
import { lockEnd, LOCK_MS } from '../../src/lib/lock.js';
import { formatSize, formatDuration, formatShortDateTime } from '../../src/lib/format.js';
import { failureText } from '../../src/lib/api.js';
import { sentRecord, liveSent, addSent, forgetSent } from '../../src/lib/sent.js';
import { previewKind, PREVIEW_LIMIT, TEXT_PREVIEW_LIMIT } from '../../src/lib/preview-kind.js';
import { textFormBody } from '../../src/lib/send.js';

const CJK = /[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]/;

test('server texts read in English on en-US pages and as sent on zh-CN pages', () => {
  const cases = [
    ['文件不存在', "The share doesn't exist, or it has expired"],
    ['密码错误', 'Wrong password'],
    ['请求次数过多，请稍后再试', 'Too many requests — try again later'],
    ['限制最长时间为 7天，可换用其他方式', "That's longer than shares may keep — choose a shorter time, or pickups"],
    ['文件大小超过限制，最大为 10.00 MB', 'The file is over the size limit of 10.00 MB'],
    ['大小超过限制,最大为2.50 MB', 'The file is over the size limit of 2.50 MB'],
    ['分片大小超过声明值: 最大 5242880, 实际 6000000', 'A piece of the upload is larger than announced (6000000 bytes, at most 5242880)'],
    ['文件合并失败: disk full', "The server couldn't join the pieces: disk full"],
    ['需要端到端加密口令', 'This share is end-to-end encrypted and needs its words'],
    ['端到端加密口令错误', 'Wrong words for this share'],
    // Not in the table: shown as it came.
    ['一个新的错误', '一个新的错误'],
    ['Network Error', 'Network Error'],
    ['toString', 'toString'],
  ];
  for (const [zh, en] of cases) {
    assert.equal(serverText('en-US', zh), en, zh);
    assert.equal(serverText('zh-CN', zh), zh, zh);
  }
});

test('the English interface texts carry no Chinese characters, and both locales have the same keys', () => {
  for (const [key, text] of Object.entries(messages['en-US'])) assert.doesNotMatch(text, CJK, key);
  assert.deepEqual(Object.keys(messages['en-US']).sort(), Object.keys(messages['zh-CN']).sort());
});

test('Chinese texts put no space between Chinese and figures', () => {
  // Fixed server wording quoted verbatim is the one exception.
  const verbatim = new Set(['tooLarge']);
  for (const [key, text] of Object.entries(messages['zh-CN'])) {
    if (verbatim.has(key)) continue;
    const filled = translate('zh-CN', key, { n: 2, total: 3, days: 7, hours: 1, count: 4, size: '1.0 MB', limit: '7天', time: '0:42' });
    assert.doesNotMatch(filled, /[\u4e00-\u9fff] \d|\d [\u4e00-\u9fff]/, `${key}: ${filled}`);
  }
});

test('the lock ends at Retry-After from the reply, else a minute after it', () => {
  const at = 1_000_000;
  const reply = (status, retryAfter) => ({ status, at, header: (n) => (n === 'Retry-After' ? retryAfter : null) });
  const cases = [
    [reply(423, '42'), 0, at + 42000],
    [reply(423, '0'), 0, at],
    [reply(423, null), 0, at + LOCK_MS],
    [reply(423, null), at + 5000, at + 5000], // a lock already counting down keeps its end
    [reply(423, 'soon'), 0, at + LOCK_MS],
    [reply(404, null), 0, at + LOCK_MS],
    [reply(400, null), 0, at + LOCK_MS],
    [reply(500, null), 0, 0],
    [{ status: 0, at, header: () => null }, 0, 0],
  ];
  for (const [res, known, want] of cases) assert.equal(lockEnd(res, known), want, `${res.status} ${res.header('Retry-After')}`);
});

test('public sizes: whole bytes, else one decimal', () => {
  const cases = [[0, '0 B'], [297, '297 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'],
    [12 * 1048576, '12.0 MB'], [2.5 * 1024 ** 3, '2.5 GB'], ['2048', '2.0 KB']];
  for (const [bytes, text] of cases) assert.equal(formatSize(bytes), text, `${bytes}`);
  assert.equal(formatDuration(65), '1:05');
  assert.equal(formatDuration(59.6), '1:00');
  assert.equal(formatDuration(3725), '1:02:05');
  const when = new Date(2026, 11, 15, 17, 40);
  assert.equal(formatShortDateTime(when, 'en-US'), '15 Dec 17:40');
  assert.equal(formatShortDateTime(when, 'zh-CN'), '12月15日 17:40');
});

test('the sent list keeps when each share ends and drops the ones that have', () => {
  const now = Date.UTC(2026, 0, 1);
  const base = { name: 'a.txt', size: 3, now, origin: 'https://h' };
  const day = sentRecord({ ...base, code: '11111', style: 'day', value: '2' });
  assert.equal(day.expiresAt, now + 2 * 86400000);
  assert.equal(day.link, 'https://h/#/?code=11111');
  const count = sentRecord({ ...base, code: '22222', style: 'count', value: '3' });
  assert.deepEqual([count.expiresAt, count.pickups], [null, 3]);
  const forever = sentRecord({ ...base, code: '33333', style: 'forever', value: '' });
  assert.deepEqual([forever.expiresAt, forever.pickups], [null, null]);
  const minute = sentRecord({ ...base, code: '44444', style: 'minute', value: '' });
  assert.equal(minute.expiresAt, now + 60000);

  const list = [day, count, forever, minute, null, { code: 5 }];
  assert.deepEqual(liveSent(list, now + 120000).map((r) => r.code), ['11111', '22222', '33333']);
  assert.deepEqual(liveSent('not a list', now), []);
  assert.deepEqual(addSent([day, count], { ...day, size: 9 }).map((r) => [r.code, r.size]), [['11111', 9], ['22222', 3]]);
  assert.deepEqual(forgetSent([day, count], '11111').map((r) => r.code), ['22222']);
});

test('previews: known media, PDF and small texts; never SVG or HTML', () => {
  const cases = [
    ['photo.JPG', 10, 'image'], ['clip.webm', 10, 'video'], ['song.mp3', 10, 'audio'], ['doc.pdf', 10, 'pdf'],
    ['notes.txt', TEXT_PREVIEW_LIMIT, 'text'], ['notes.txt', TEXT_PREVIEW_LIMIT + 1, null],
    ['big.png', PREVIEW_LIMIT + 1, null], ['logo.svg', 10, null], ['page.html', 10, null], ['page.htm', 10, null],
    ['archive.zip', 10, null], ['noextension', 10, null], ['', 10, null],
  ];
  for (const [name, size, kind] of cases) assert.equal(previewKind(name, size)?.kind ?? null, kind, name);
});

test('a text is posted with its line breaks as typed', async () => {
  const text = 'one\ntwo\n\nthree ünïcode\n';
  const body = textFormBody({ text, expire_value: '1', expire_style: 'day' }, 'XyZ');
  const raw = await new Blob(body).text();
  assert.ok(raw.includes('name="text"\r\n\r\none\ntwo\n\nthree ünïcode\n\r\n--XyZ'), raw);
  assert.ok(raw.endsWith('--XyZ--\r\n'));
  assert.equal((raw.match(/--XyZ\r\n/g) || []).length, 3);
});

test('English counts agree with their nouns, whichever figure a text counts', () => {
  const cases = [
    ['runningFor', { days: 1, hours: 1 }, 'Running for 1 day 1 hour'],
    ['runningFor', { days: 0, hours: 2 }, 'Running for 0 days 2 hours'],
    ['tooLong', { days: 1 }, "Shares can't keep longer than 1 day"],
    ['amount_days', { n: 1 }, '1 day'],
    ['amount_minutes', { n: 30 }, '30 minutes'],
    ['totalShares', { n: 1 }, '1 share'],
  ];
  for (const [key, params, text] of cases) assert.equal(translate('en-US', key, params), text, key);
});

test('Chinese interface texts use full-width punctuation', () => {
  // Fixed wording quoted verbatim is the one exception.
  const verbatim = new Set(['tooLarge']);
  for (const [key, text] of Object.entries(messages['zh-CN'])) {
    if (verbatim.has(key)) continue;
    const words = text.replace(/\{[^}]*\}/g, '').replace(/[A-Za-z0-9./ +-]*[A-Za-z0-9][A-Za-z0-9./ +-]*/g, '');
    assert.doesNotMatch(words, /[:;,!?()]/, `${key}: ${text}`);
  }
});

test('a request that got no reply reads as words, in the page\'s language', () => {
  const noReply = (error) => ({ status: 0, data: null, error });
  assert.equal(failureText(noReply('Network Error'), 'en-US'), "Couldn't reach the server — check the connection and try again");
  assert.equal(failureText(noReply('Network Error'), 'zh-CN'), '连不上服务器，请检查网络后重试');
  assert.match(failureText(noReply('Timeout'), 'en-US'), /didn't answer in time/);
  // A reply, even one without JSON, still says what the server said.
  assert.equal(failureText({ status: 502, data: null, error: 'HTTP 502' }, 'en-US'), 'HTTP 502');
});
