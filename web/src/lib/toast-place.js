// Where a toast stack may sit: the first spot, on a grid of STEP pixels, where a box of its width
// and height overlaps none of the given boxes, scanning from the top down or from the foot up. When
// no spot is free, the one that hides the least of them.

export const MARGIN = 8;
const STEP = 4;

// The area two boxes share.
function shared(a, b) {
  const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
  const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

export function freeTop({ left, right, height }, boxes, viewportHeight, fromTop) {
  const lowest = Math.max(MARGIN, viewportHeight - height - MARGIN);
  let best = lowest;
  let bestHidden = Infinity;
  for (let i = 0; ; i++) {
    const top = fromTop ? MARGIN + i * STEP : lowest - i * STEP;
    if (top < MARGIN || top > lowest) break;
    const spot = { left, right, top, bottom: top + height };
    const hidden = boxes.reduce((sum, b) => sum + shared(spot, b), 0);
    if (hidden === 0) return top;
    if (hidden < bestHidden) { best = top; bestHidden = hidden; }
  }
  return best;
}
