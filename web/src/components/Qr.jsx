import { useEffect, useState } from 'preact/hooks';
import { useApp } from '../lib/context.js';
import { Dialog } from './Dialog.jsx';

// QR code drawn as SVG by the lazily loaded QR module; the link is printed under it.
export function Qr({ text, label }) {
  const [svg, setSvg] = useState('');
  useEffect(() => {
    let live = true;
    import('../lazy/qr.js').then((m) => { if (live) setSvg(m.qrSvg(text, label)); });
    return () => { live = false; };
  }, [text]);
  return (
    <figure class="qr">
      <div class="qr-tile" role="img" aria-label={label} dangerouslySetInnerHTML={{ __html: svg }} />
      <figcaption class="mono qr-text">{text}</figcaption>
    </figure>
  );
}

export function QrDialog({ text, title, onClose }) {
  const { t } = useApp();
  return (
    <Dialog title={title || t('qr')} onClose={onClose} class="dialog-qr">
      <Qr text={text} label={title || t('qr')} />
      <div class="dialog-actions"><button type="button" class="btn btn-secondary" onClick={onClose}>{t('close')}</button></div>
    </Dialog>
  );
}
