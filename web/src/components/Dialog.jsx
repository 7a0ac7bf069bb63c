import { useEffect, useRef } from 'preact/hooks';
import { useApp } from '../lib/context.js';
import { Icon } from './icons.jsx';

// A native modal dialog: Esc and the close button close it, focus goes to the first field
// (or the element marked data-autofocus) and back to the opener afterwards.
export function Dialog({ title, onClose, children, class: cls = '' }) {
  const { t } = useApp();
  const ref = useRef(null);
  useEffect(() => {
    const opener = document.activeElement;
    const dlg = ref.current;
    dlg.showModal();
    const first = dlg.querySelector('[data-autofocus]') ||
      dlg.querySelector('.dialog-body input, .dialog-body select, .dialog-body textarea, .dialog-body button');
    first?.focus();
    return () => { if (opener && opener.isConnected) opener.focus(); };
  }, []);
  return (
    <dialog ref={ref} class={`dialog ${cls}`} aria-labelledby="dialog-title"
      onCancel={(e) => { e.preventDefault(); onClose(); }}>
      <div class="dialog-head">
        <h2 id="dialog-title">{title}</h2>
        <button type="button" class="icon-btn" aria-label={t('close')} title={t('close')} onClick={onClose}>
          <Icon name="close" />
        </button>
      </div>
      <div class="dialog-body">{children}</div>
    </dialog>
  );
}
