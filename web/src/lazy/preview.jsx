// A received file shown before downloading. It is fetched through its download link (which does
// not count a pickup), cut off at the size limit, and shown from a blob: address, so the browser
// never guesses its type from the server's reply.
import { useEffect, useState } from 'preact/hooks';
import { serverText } from '../lib/i18n.js';

class TooLarge extends Error {}
class ServerRefusal extends Error {}

async function fetchCapped(url, limit, signal) {
  const res = await fetch(url, { signal, credentials: 'same-origin' });
  if (!res.ok) {
    // A share whose file is gone answers with the server's own words.
    const body = await res.json().catch(() => null);
    throw new ServerRefusal(body?.message || `HTTP ${res.status}`);
  }
  if (Number(res.headers.get('Content-Length')) > limit) throw new TooLarge();
  const reader = res.body.getReader();
  const parts = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.byteLength;
    if (total > limit) { reader.cancel().catch(() => {}); throw new TooLarge(); }
    parts.push(value);
  }
  return parts;
}

// blob: a file already in the page (decrypted here), shown without fetching anything.
export function Preview({ url, blob, name, kind, type, limit, t, locale }) {
  const [state, setState] = useState({ status: 'loading' });
  useEffect(() => {
    const abort = new AbortController();
    let blobUrl = '';
    (blob ? Promise.resolve([blob]) : fetchCapped(url, limit, abort.signal)).then(async (parts) => {
      const blob = new Blob(parts, { type });
      if (kind === 'text') setState({ status: 'ready', text: await blob.text() });
      else { blobUrl = URL.createObjectURL(blob); setState({ status: 'ready', src: blobUrl }); }
    }).catch((err) => {
      if (abort.signal.aborted) return;
      const reason = err instanceof TooLarge ? t(kind === 'text' ? 'previewTextTooLarge' : 'previewTooLarge')
        : err instanceof ServerRefusal ? serverText(locale, err.message)
          : err instanceof TypeError ? t('previewNetwork') : String(err.message || err);
      setState({ status: 'failed', reason });
    });
    return () => { abort.abort(); if (blobUrl) URL.revokeObjectURL(blobUrl); };
  }, [url, blob]);

  if (state.status === 'loading') return <div class="preview preview-loading" aria-busy="true"><span class="spinner" />{t('loading')}</div>;
  if (state.status === 'failed') return <p class="preview field-error" role="alert">{t('previewFailed', { reason: state.reason })}</p>;
  const { src, text } = state;
  return (
    <div class="preview">
      {kind === 'image' && <img src={src} alt={name} onError={() => setState({ status: 'failed', reason: type })} />}
      {kind === 'video' && <video src={src} controls preload="metadata" aria-label={name} />}
      {kind === 'audio' && <audio src={src} controls preload="metadata" aria-label={name} />}
      {kind === 'pdf' && <iframe src={src} title={name} />}
      {kind === 'text' && <pre class="preview-text" tabIndex={0} aria-label={name}>{text}</pre>}
    </div>
  );
}
