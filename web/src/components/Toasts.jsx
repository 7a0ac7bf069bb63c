import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { subscribeToasts, dismissToast } from '../lib/toasts.js';
import { useApp } from '../lib/context.js';
import { freeTop } from '../lib/toast-place.js';
import { Icon } from './icons.jsx';

// How long each kind stays. Hover or focus pauses the count, but only for so long in all: a toast
// under a resting pointer still leaves.
export const TOAST_MS = { success: 4000, info: 4000, error: 8000 };
export const PAUSE_MAX_MS = 8000;
const TICK_MS = 250;

// What a toast must never cover: the headers, every control, a new pickup code, a QR code, the
// settings' save bar, the warning that a pickup was the last.
const KEEP_CLEAR = 'header, button, a[href], input, select, textarea, summary, .code-cells, .qr-tile, .save-bar, .last-pickup';

function Toast({ item }) {
  const { t } = useApp();
  const paused = useRef(false);
  useEffect(() => {
    let left = TOAST_MS[item.kind] || 4000;
    let pauseLeft = PAUSE_MAX_MS;
    const timer = setInterval(() => {
      if (paused.current && pauseLeft > 0) pauseLeft -= TICK_MS;
      else left -= TICK_MS;
      if (left <= 0) dismissToast(item.id);
    }, TICK_MS);
    return () => clearInterval(timer);
  }, [item]);
  const pause = () => { paused.current = true; };
  const resume = () => { paused.current = false; };
  return (
    <div class={`toast toast-${item.kind}`} role={item.kind === 'error' ? 'alert' : undefined}
      onMouseEnter={pause} onMouseLeave={resume} onFocusIn={pause} onFocusOut={resume}>
      <div class="toast-body">
        {item.title && <strong>{item.title}{t('colon')}</strong>}
        <span>{item.text}</span>
      </div>
      <button type="button" class="icon-btn" aria-label={t('close')} title={t('close')}
        onClick={() => dismissToast(item.id)}><Icon name="close" size={18} /></button>
    </div>
  );
}

// Moves the stack to the first place on screen where it covers nothing that must stay clear: from
// the foot up on phones, from the top down on wider screens.
function place(stack) {
  if (!stack.childElementCount) return;
  const boxes = [...document.querySelectorAll(KEEP_CLEAR)]
    .filter((el) => !stack.contains(el))
    .map((el) => el.getBoundingClientRect())
    .filter((r) => r.width > 0 && r.height > 0);
  const own = stack.getBoundingClientRect();
  const fromTop = matchMedia('(min-width: 1024px)').matches;
  const top = freeTop({ left: own.left, right: own.right, height: own.height }, boxes, innerHeight, fromTop);
  // Written only when it moves, so the observer below does not call this again for nothing.
  if (stack.style.top !== `${top}px`) {
    stack.style.top = `${top}px`;
    stack.style.bottom = 'auto';
  }
}

export function Toasts() {
  const [items, setItems] = useState([]);
  const stack = useRef(null);
  useEffect(() => subscribeToasts(setItems), []);
  useLayoutEffect(() => {
    const el = stack.current;
    if (!el || items.length === 0) return undefined;
    place(el);
    // The page moves under the stack when scrolled, resized, redrawn or when a card has risen into
    // place; each of these is handled before the next frame is painted.
    const again = () => place(el);
    const redrawn = new MutationObserver(again);
    redrawn.observe(document.getElementById('app') || document.body, { subtree: true, childList: true, attributes: true });
    addEventListener('scroll', again, true);
    addEventListener('resize', again);
    addEventListener('animationend', again, true);
    return () => {
      redrawn.disconnect();
      removeEventListener('animationend', again, true);
      removeEventListener('scroll', again, true);
      removeEventListener('resize', again);
    };
  }, [items]);
  return (
    <div class="toasts" role="status" aria-live="polite" ref={stack}>
      {items.map((item) => <Toast key={item.id} item={item} />)}
    </div>
  );
}
