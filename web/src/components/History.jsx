import { useState } from 'preact/hooks';
import { useApp } from '../lib/context.js';
import { copyText } from '../lib/clipboard.js';
import { QrDialog } from './Qr.jsx';

// A list of shares kept for the life of the page, each row with its own actions and a QR dialog.
// cells(item) gives the row's figures; copyOf(item) the text the Copy button copies; qrOf(item) the
// text its QR code carries; onOpen and onForget, when given, add Open and Forget buttons.
export function History({ id, title, empty, items, keyOf, cells, copyOf, qrOf, onOpen, onForget }) {
  const { t } = useApp();
  const [qrFor, setQrFor] = useState(null);
  const [copied, setCopied] = useState(null);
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
                {button(copied?.code === item.code ? t(copied.ok ? 'linkCopiedShort' : 'copyFailed') : t('copy'),
                  t('copyLinkOf', { code: item.code }), async () => {
                    const ok = await copyText(copyOf(item));
                    setCopied({ code: item.code, ok });
                    setTimeout(() => setCopied((c) => (c?.code === item.code ? null : c)), 2500);
                  })}
                {onForget && button(t('forget'), t('forgetOf', { code: item.code }), () => onForget(item))}
              </span>
            </li>
          ))}
        </ul>
      )}
      {qrFor && <QrDialog text={qrOf(qrFor)} title={t('qrOf', { code: qrFor.code })} onClose={() => setQrFor(null)} />}
    </section>
  );
}
