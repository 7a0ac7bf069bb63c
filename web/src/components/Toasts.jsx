import { useEffect, useRef, useState } from 'preact/hooks';
import { subscribeToasts, dismissToast } from '../lib/toasts.js';
import { useApp } from '../lib/context.js';
import { Icon } from './icons.jsx';

// How long each kind stays, paused while the pointer or focus is on it.
export const TOAST_MS = { success: 4000, info: 4000, error: 8000 };

function Toast({ item }) {
  const { t } = useApp();
  const paused = useRef(false);
  useEffect(() => {
    let left = TOAST_MS[item.kind] || 4000;
    const timer = setInterval(() => {
      if (!paused.current) left -= 250;
      if (left <= 0) dismissToast(item.id);
    }, 250);
    return () => clearInterval(timer);
  }, [item]);
  const pause = () => { paused.current = true; };
  const resume = () => { paused.current = false; };
  return (
    <div class={`toast toast-${item.kind}`} role={item.kind === 'error' ? 'alert' : undefined}
      onMouseEnter={pause} onMouseLeave={resume} onFocusIn={pause} onFocusOut={resume}>
      <div class="toast-body">
        {item.title && <strong>{item.title}: </strong>}
        <span>{item.text}</span>
      </div>
      <button type="button" class="icon-btn" aria-label={t('close')} title={t('close')}
        onClick={() => dismissToast(item.id)}><Icon name="close" size={18} /></button>
    </div>
  );
}

export function Toasts() {
  const [items, setItems] = useState([]);
  useEffect(() => subscribeToasts(setItems), []);
  return (
    <div class="toasts" role="status" aria-live="polite">
      {items.map((item) => <Toast key={item.id} item={item} />)}
    </div>
  );
}
