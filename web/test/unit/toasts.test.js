import { test } from 'node:test';
import assert from 'node:assert/strict';
import { freeTop, MARGIN } from '../../src/lib/toast-place.js';

test('a toast stack takes the first free spot, else the one that hides the least', () => {
  const stack = { left: 0, right: 100, height: 50 };
  const box = (top, bottom, left = 0, right = 100) => ({ top, bottom, left, right });
  const cases = [
    // boxes, from the top?, expected top
    [[], false, 800 - 50 - MARGIN],
    [[], true, MARGIN],
    [[box(700, 800)], false, 650],
    [[box(0, 100)], true, 100],
    [[box(0, 100, 200, 300)], true, MARGIN], // beside the stack, not under it
    // Nothing free: the spot hiding the least, a thin strip at the foot rather than half a button.
    [[box(0, 780), box(780, 800, 0, 10)], false, 800 - 50 - MARGIN],
  ];
  for (const [boxes, fromTop, expected] of cases) {
    const top = freeTop(stack, boxes, 800, fromTop);
    assert.equal(top, expected, JSON.stringify({ boxes, fromTop }));
  }
});
