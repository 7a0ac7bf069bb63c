import { useState } from 'preact/hooks';
import { useApp } from '../lib/context.js';
import { toast } from '../lib/toasts.js';
import { copyText } from '../lib/clipboard.js';
import { QrDialog } from './Qr.jsx';

// A list of shares kept for the life of the page, each row with its own actions and a QR dialog.
// cells(item) gives the row's figures; copyOf(item) the text the Copy button copies; qrOf(item) the
// text its QR code carries; onOpen, when given, adds an Open button.
export function History({ id, title, empty, items, keyOf, cells, copyOf, qrOf, onOpen }) {
  const { t } = useApp();
  const [qrFor, setQrFor] = useState(null);
  const button = (label, aria, onClick) => (
    <button type="button" class="btn btn-quiet btn-small" aria-label={aria} onClick={onClick}>{label}</button>
  );
  return (
    <section class="history" aria-labelledby={id}>
      <h2 id={id}>{title}</h2>
      {items.length === 0 ? <p class="muted">{empty}</p> : (
        <ul class="history-list">
          {items.map((item) => (
            <li key={keyOf(item)} class="history-row">
              <span class="mono code-small">{item.code}</span>
              <span class="history-name">{item.name}</span>
              {cells(item)}
              <span class="row-actions">
                {onOpen && button(t('open'), t('openOf', { code: item.code }), () => onOpen(item))}
                {button(t('qr'), t('qrOf', { code: item.code }), () => setQrFor(item))}
                {button(t('copy'), t('copyLinkOf', { code: item.code }), async () => {
                  const ok = await copyText(copyOf(item));
                  toast(ok ? 'success' : 'error', t(ok ? 'linkCopiedShort' : 'copyFailed'));
                })}
              </span>
            </li>
          ))}
        </ul>
      )}
      {qrFor && <QrDialog text={qrOf(qrFor)} title={t('qrOf', { code: qrFor.code })} onClose={() => setQrFor(null)} />}
    </section>
  );
}
