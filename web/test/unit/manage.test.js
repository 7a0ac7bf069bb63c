import { test } from 'node:test';
import assert from 'node:assert/strict';
import { stateOf, needsPoll, withStatus, withEnd, extendChoices, ENDED_KEEP_MS } from '../../src/lib/manage.js';
import { sentRecord, liveSent } from '../../src/lib/sent.js';
import { serverText } from '../../src/lib/i18n.js';

const H = 3600000;
const D = 24 * H;
const now = Date.UTC(2027, 0, 3, 12);
const share = (extra) => ({ code: '12345', link: 'x', date: now - H, manageToken: 'ab', pickupCount: 0, ...extra });

test('state and whether to poll: only shares still open to pickups, not in their last seconds', () => {
  const cases = [
    [share({ expiresAt: now + H, pickups: null }), 'live', true],
    [share({ expiresAt: now + 3000, pickups: null }), 'live', false],
    [share({ expiresAt: now, pickups: null }), 'expired', false],
    [share({ expiresAt: null, pickups: null }), 'live', true],
    [share({ expiresAt: now + H, pickups: 0 }), 'usedUp', false],
    [share({ expiresAt: now + H, pickups: 2, ended: 'revoked' }), 'revoked', false],
    [share({ expiresAt: now + H, ended: 'gone' }), 'gone', false],
    // A share of pickups never asked about runs out a day after its send.
    [share({ expiresAt: null, pickups: 1, date: now - D }), 'expired', false],
    [share({ expiresAt: null, pickups: 1 }), 'live', true],
    [share({ expiresAt: now + H, manageToken: null }), 'live', false],
  ];
  for (const [record, state, poll] of cases) {
    assert.equal(stateOf(record, now), state, JSON.stringify(record));
    assert.equal(needsPoll(record, now), poll, JSON.stringify(record));
  }
});

test('a status moves the server\'s instants onto this clock; a 401 near the end reads as expired', () => {
  const reply = (detail, serverNow) => ({ status: 200, at: now, serverNow, data: { code: 200, detail } });
  const detail = { expires_at: new Date(now + H).toISOString(), pickups_left: 1, pickup_count: 2, pickups: ['a', new Date(now - 60000).toISOString()] };
  // The server's clock is ten seconds ahead of ours.
  const next = withStatus(share({}), reply(detail, now + 10000));
  assert.equal(next.expiresAt, now + H - 10000);
  assert.equal(next.lastPickupAt, now - 70000);
  assert.equal(next.pickups, 1);
  assert.equal(next.pickupCount, 2);
  assert.equal(withStatus(share({}), reply({ ...detail, expires_at: null, pickups_left: null }, NaN)).expiresAt, null);
  assert.equal(withEnd(share({ expiresAt: now + 30000 }), 'gone', now).ended, 'expired');
  assert.equal(withEnd(share({ expiresAt: now + H }), 'gone', now).ended, 'gone');
  assert.equal(withEnd(share({ expiresAt: now + H }), 'revoked', now).ended, 'revoked');
});

test('extend choices add to the time left, within the longest life, and pickups only to a share of pickups', () => {
  const all = ['day', 'hour', 'minute', 'count', 'forever'];
  const week = 7 * D;
  const pick = (choices) => choices.map((c) => [c.key, c.style, c.value]);
  assert.deepEqual(pick(extendChoices(all, share({ expiresAt: now + H, pickups: null }), now, week)),
    [['plus_hour', 'minute', 120], ['plus_day', 'minute', 1500]]);
  assert.deepEqual(pick(extendChoices(all, share({ expiresAt: now + H, pickups: 0 }), now, week)),
    [['plus_hour', 'minute', 120], ['plus_day', 'minute', 1500], ['plus_pickups', 'count', 1], ['plus_pickups', 'count', 5]]);
  // Only days offered: rounded up to whole days, and no hour.
  assert.deepEqual(pick(extendChoices(['day'], share({ expiresAt: now + 5 * H }), now, week)), [['plus_day', 'day', 2]]);
  assert.deepEqual(pick(extendChoices(['hour', 'count'], share({ expiresAt: now + H, pickups: 3 }), now, week)),
    [['plus_hour', 'hour', 2], ['plus_day', 'hour', 25], ['plus_pickups', 'count', 4], ['plus_pickups', 'count', 8]]);
  // Past the longest life, a time choice is not offered at all.
  assert.deepEqual(pick(extendChoices(all, share({ expiresAt: now + 6.5 * D, pickups: null }), now, week)),
    [['plus_hour', 'minute', 9420]]);
  assert.deepEqual(extendChoices(['forever'], share({ expiresAt: null }), now, week), []);
  // A share kept forever is never cut down to an hour or a day by "extending" it.
  assert.deepEqual(extendChoices(all, share({ expiresAt: null, pickups: null }), now, week), []);
});

test('the sent list keeps a managed share a day after it ended, then drops it', () => {
  const sent = sentRecord({ code: '11111', name: 'a', size: 1, style: 'hour', value: '1', now: now - 2 * H, origin: 'http://h', manageToken: 'ab' });
  const plain = sentRecord({ code: '22222', name: 'b', size: 1, style: 'hour', value: '1', now: now - 2 * H, origin: 'http://h' });
  const revoked = { ...sentRecord({ code: '33333', name: 'c', size: 1, style: 'day', value: '1', now, origin: 'http://h', manageToken: 'cd' }), ended: 'revoked', endedAt: now };
  assert.deepEqual(liveSent([sent, plain, revoked], now).map((r) => r.code), ['11111', '33333']);
  assert.deepEqual(liveSent([sent, plain, revoked], now + ENDED_KEEP_MS).map((r) => r.code), []);
});

test('the management replies read in English', () => {
  for (const text of ['管理令牌无效', '数字取件码的分享不能设为永久保存', '分享已撤回', '过期时间类型错误']) {
    assert.notEqual(serverText('en-US', text), text);
  }
  assert.match(serverText('en-US', '超过最长保存时间（604800 秒）'), /604800 seconds/);
  assert.equal(serverText('zh-CN', '分享已撤回'), '分享已撤回');
});
