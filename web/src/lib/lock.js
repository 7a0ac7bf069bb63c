// One failed look-up locks retrievals from the address for a minute; a 423 reply's Retry-After
// (whole seconds) says how much of the lock is left.

export const LOCK_MS = 60000;

// When the lock that this reply starts or reports ends, or 0 when it says nothing about one.
export function lockEnd(res, knownUntil) {
  const at = res.at || Date.now();
  if (res.status === 423) {
    const seconds = Number.parseInt(res.header?.('Retry-After') ?? '', 10);
    if (Number.isFinite(seconds) && seconds >= 0) return at + seconds * 1000;
    return knownUntil > at ? knownUntil : at + LOCK_MS;
  }
  if (res.status === 404 || res.status === 400) return at + LOCK_MS;
  return 0;
}


// Whole seconds from `now` until `until`, rounded up so the last second still shows "0:01"; 0 once passed.
export function secondsLeft(until, now) {
  return Math.max(0, Math.ceil((until - now) / 1000));
}
