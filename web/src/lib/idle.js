// Runs `work` once the page has loaded and then stayed idle for a moment, so modules fetched ahead of
// need never hold up the first view or a first keystroke. Answers a function that cancels it.
const SETTLE_MS = 1000;

export function whenSettled(work) {
  const idle = window.requestIdleCallback || ((fn) => setTimeout(fn, 0));
  const cancelIdle = window.cancelIdleCallback || clearTimeout;
  let timer = 0;
  let idleId = 0;
  const wait = () => { timer = setTimeout(() => { idleId = idle(work); }, SETTLE_MS); };
  if (document.readyState === 'complete') wait();
  else addEventListener('load', wait, { once: true });
  return () => {
    removeEventListener('load', wait);
    clearTimeout(timer);
    if (idleId) cancelIdle(idleId);
  };
}
