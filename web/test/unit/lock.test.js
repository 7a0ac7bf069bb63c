import { test } from 'node:test';
import assert from 'node:assert/strict';
import { lockEnd, secondsLeft, LOCK_MS } from '../../src/lib/lock.js';

const reply = (status, retryAfter, at = 1000000) => ({ status, at, header: (name) => (name === 'Retry-After' ? retryAfter : null) });

test('a reply starts, reports or leaves alone the lock', () => {
  const cases = [
    ['423 with Retry-After', reply(423, '37'), 0, 1000000 + 37000],
    ['423 with Retry-After 0', reply(423, '0'), 0, 1000000],
    ['423 without it, a lock known', reply(423, null), 1000000 + 20000, 1000000 + 20000],
    ['423 without it, none known', reply(423, null), 0, 1000000 + LOCK_MS],
    ['423 with a date instead of seconds', reply(423, 'Wed, 21 Oct 2026 07:28:00 GMT'), 0, 1000000 + LOCK_MS],
    ['404 after a miss', reply(404, null), 0, 1000000 + LOCK_MS],
    ['400 for a malformed code', reply(400, null), 0, 1000000 + LOCK_MS],
    ['200', reply(200, null), 0, 0],
    ['no reply at all', reply(0, null), 0, 0],
  ];
  for (const [what, res, known, want] of cases) assert.equal(lockEnd(res, known), want, what);
});

test('the seconds left round up, never exceed the lock, and stop at zero', () => {
  const until = 1000000 + LOCK_MS;
  const cases = [[1000000, 60], [1000001, 60], [1000000 + 59000, 1], [1000000 + 59999, 1], [until, 0], [until + 5000, 0]];
  for (const [now, want] of cases) assert.equal(secondsLeft(until, now), want, `at ${now}`);
});
