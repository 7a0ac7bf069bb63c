// The end-to-end views, loaded when a sender turns end-to-end on or a code turns out to need words:
// the sender's words, and the receiver's prompt, decryption and result.
//
// The page's own helpers (requests, sizes, icons, saving) come in as `kit`, and its texts as `t` and
// `locale`, rather than by import (as for the preview module): a
// module imported here and by the first view would go into a chunk of its own, one request more for
// every first view.
import { useEffect, useRef, useState } from 'preact/hooks';
import '../lib/e2e/texts.js';
import { zipBlob, ZIP_LIMIT } from '../lib/zip.js';
import { E2EError } from '../lib/e2e/format.js';
import { WORDS } from '../lib/e2e/wordlist.js';
import { drawWords, normaliseWords, strength } from '../lib/e2e/words.js';
import { proveWords, shareManifest, openFile, blobSink } from '../lib/e2e/open.js';
import { canStream, streamSink } from '../lib/e2e/stream-save.js';

export { sealShare, sealedChunked } from '../lib/e2e/send.js';

// Without the download worker a file is decrypted into memory; past this the browser may give out.
export const MEMORY_LIMIT = 1024 * 1024 * 1024;
const LOCKED = '提取密码错误次数过多，请稍后再试';

export const available = () => !!globalThis.crypto?.subtle && typeof Worker === 'function';
export const newWords = () => drawWords(WORDS, 4).join(' ');

// The sender's words: four drawn ones, or a passphrase of their own with a hint of its strength.
// words: { own, drawn, passphrase }.
export function SendWords({ words, onChange, disabled, t }) {
  const hint = words.own && words.passphrase ? strength(words.passphrase, WORDS) : '';
  return (
    <div class="e2e-words">
      <div class="segmented segmented-small" role="radiogroup" aria-label={t('e2eWordsLabel')}>
        {[[false, 'e2eDrawn'], [true, 'e2eOwn']].map(([own, key]) => (
          <label key={key} class={`segment ${words.own === own ? 'segment-on' : ''}`}>
            <input type="radio" name="e2e-words-kind" checked={words.own === own} disabled={disabled}
              onChange={() => onChange({ ...words, own })} />{t(key)}
          </label>
        ))}
      </div>
      {words.own ? (
        <div class="field">
          <label for="e2e-own" class="label">{t('e2eOwnLabel')}</label>
          <input id="e2e-own" class="input mono" type="text" value={words.passphrase} autocomplete="off" spellcheck={false}
            disabled={disabled} aria-describedby="e2e-strength" onInput={(e) => onChange({ ...words, passphrase: e.currentTarget.value })} />
          <p id="e2e-strength" class={`hint e2e-strength e2e-strength-${hint || 'none'}`} aria-live="polite">
            {hint ? t(`e2eStrength_${hint}`) : t('e2eOwnEmpty')}
          </p>
        </div>
      ) : (
        <div class="e2e-drawn">
          <output class="e2e-phrase mono" aria-label={t('e2eWordsLabel')}>{words.drawn}</output>
          <button type="button" class="btn btn-quiet btn-small" disabled={disabled}
            onClick={() => onChange({ ...words, drawn: newWords() })}>{t('e2eNewWords')}</button>
        </div>
      )}
      <p class="hint">{t('e2eWordsNote')}</p>
    </div>
  );
}

// Shown on the result card of an end-to-end send.
export function SentWords({ words, t }) {
  return (
    <div class="e2e-sent">
      <span class="label">{t('e2eSentWords')}</span>
      <output class="e2e-phrase mono">{words}</output>
      <p class="hint">{t('e2eLinkNote')}</p>
    </div>
  );
}

function DecryptProgress({ received, total, kit, t }) {
  const pct = total > 0 ? Math.floor((received / total) * 100) : 0;
  const tr = kit.formatTransfer(received, total);
  const text = t('e2eDecrypting', { pct, sent: tr.sent, total: tr.total, unit: tr.unit });
  return (
    <div class="progress-wrap e2e-progress">
      <div class="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct} aria-valuetext={text}>
        <div class="progress-fill" style={{ width: `${pct}%` }} />
      </div>
      <div class="progress-text mono">{text}</div>
    </div>
  );
}

function DecryptedFile({ file, kit, t }) {
  const { Icon, Preview, formatSize, saveBlob } = kit;
  const [preview, setPreview] = useState(false);
  const name = file.path.slice(file.path.lastIndexOf('/') + 1) || 'file';
  const kind = file.blob ? kit.previewKind(name, file.size) : null;
  return (
    <li class="bundle-file">
      <div class="bundle-row">
        <span class="bundle-path">{file.path}</span>
        <span class="mono muted">{formatSize(file.size)}</span>
        <span class="row-actions">
          {file.blob && (
            <button type="button" class="btn btn-secondary btn-small" aria-label={t('bundleDownloadOf', { name: file.path })}
              onClick={() => saveBlob(file.blob, name)}><Icon name="download" size={18} />{t('e2eSave')}</button>
          )}
          {kind && (
            <button type="button" class="btn btn-quiet btn-small" aria-expanded={preview}
              aria-label={t('bundlePreviewOf', { name: file.path })} onClick={() => setPreview(!preview)}>{t('preview')}</button>
          )}
        </span>
      </div>
      {preview && kind && <Preview blob={file.blob} name={name} kind={kind} />}
    </li>
  );
}

// The receiver's side, from the 401 that asked for words to the decrypted share. A text goes to
// onText (the page shows it as any text); files are listed here. kit: the page's request, failureText,
// formatSize, formatTransfer, formatDuration, saveBlob, Icon, previewKind and Preview.
export function OpenShare({ code, announced, initialWords, onText, onLock, kit, t, locale }) {
  const { Icon, failureText, formatDuration, formatSize, saveBlob } = kit;
  const [words, setWords] = useState(initialWords || '');
  const [phase, setPhase] = useState('ask');
  const [error, setError] = useState('');
  const [progress, setProgress] = useState({ received: 0, total: 0 });
  const [result, setResult] = useState(null);
  const field = useRef(null);
  const ref = useRef(null);
  const streaming = canStream();

  const decrypt = async (typed) => {
    if (!available()) { setPhase('failed'); setError(t('e2eUnavailable')); return; }
    if (!normaliseWords(typed)) { setError(t('e2eWordsEmpty')); return; }
    setError('');
    setPhase('deriving');
    let proved;
    try {
      proved = await proveWords(code, announced, typed, kit.request);
    } catch (err) {
      setPhase('failed');
      setError(err instanceof E2EError ? t('e2eBadShare') : String(err?.message || err));
      return;
    }
    const { res, keys, header } = proved;
    const message = res.data?.message;
    if (res.status !== 200 || res.data?.code !== 200) {
      setPhase('ask');
      if (res.status === 423 && message === LOCKED) {
        const seconds = Number.parseInt(res.header('Retry-After') ?? '', 10);
        setError(failureText(res, locale) + (Number.isFinite(seconds) ? ` · ${t('tryAgainIn', { time: formatDuration(seconds) })}` : ''));
      } else if (res.status === 423) {
        onLock?.(res);
        setError(t('lockedWait'));
      } else {
        setError(failureText(res, locale));
      }
      requestAnimationFrame(() => field.current?.focus());
      return;
    }
    const detail = res.data.detail;
    try {
      const manifest = await shareManifest(keys, header, detail);
      const single = manifest.kind === 'file';
      setPhase('decrypting');
      const name = (f) => f.path?.slice(f.path.lastIndexOf('/') + 1) || 'file';
      // A single file goes to the download worker; a bundle, a text, or a file in a browser that has no
      // download worker or will not run it (blocked, private mode) is decrypted into memory.
      const streamed = [];
      for (const f of manifest.files) streamed.push(single && streaming ? await streamSink(name(f), f.size).catch(() => null) : null);
      const held = manifest.files.reduce((n, f, i) => (streamed[i] ? n : n + f.size), 0);
      if (held > MEMORY_LIMIT) throw Object.assign(new E2EError('tooLarge'), { size: held });
      const sinks = manifest.files.map((f, i) => streamed[i] || blobSink(f.type || '', manifest.kind === 'bundle'));
      const out = await openFile({
        link: detail.text, keys, header, manifest, sinkFor: (i) => sinks[i],
        onProgress: (received, all) => setProgress({ received, total: all }),
      });
      if (manifest.kind === 'text') {
        onText({ code, text: await out[0].blob.text(), size: manifest.files[0].size });
        setPhase('done');
        setResult(null);
        return;
      }
      const files = manifest.files.map((f, i) => ({ path: f.path || 'file', size: f.size, type: f.type, ...out[i] }));
      setResult({ kind: manifest.kind, name: manifest.name, files });
      setPhase('done');
      requestAnimationFrame(() => ref.current?.focus());
    } catch (err) {
      setPhase('failed');
      setResult(null);
      if (err instanceof E2EError && err.reason === 'tooLarge') setError(t('e2eTooLarge', { size: formatSize(err.size), limit: formatSize(MEMORY_LIMIT) }));
      else setError(err instanceof E2EError && err.reason !== 'download' ? t('e2eBroken') : `${t('e2eBroken')} (${err?.message || err})`);
    }
  };

  useEffect(() => {
    if (initialWords) decrypt(initialWords);
    else field.current?.focus();
  }, []);

  if (phase === 'done' && !result) return null;
  if (result) {
    const all = result.files.reduce((n, f) => n + f.size, 0);
    const streamed = result.files.some((f) => f.streamed);
    return (
      <section class="card result-card e2e-result" tabIndex={-1} ref={ref} aria-label={result.name || result.files[0].path}>
        <div class="file-result">
          <div class="file-meta">
            <Icon name="file" />
            <div>
              <div class="file-name">{result.kind === 'bundle' ? (result.name || code) : result.files[0].path}</div>
              <div class="muted mono">{result.kind === 'bundle' ? t('bundleSummary', { n: result.files.length, size: formatSize(all) }) : formatSize(all)}</div>
            </div>
          </div>
          {streamed && <p class="muted" role="status">{t('e2eSaved', { name: result.files[0].path })}</p>}
          {result.kind === 'bundle' && (
            <div class="actions">
              <button type="button" class="btn btn-primary" disabled={all > ZIP_LIMIT}
                onClick={() => saveBlob(zipBlob(result.files), `${result.name || code}.zip`)}>
                <Icon name="download" />{t('bundleDownloadAll')}
              </button>
            </div>
          )}
          {result.kind === 'file' && !streamed && (
            <div class="actions">
              <button type="button" class="btn btn-primary" onClick={() => saveBlob(result.files[0].blob, result.files[0].path)}>
                <Icon name="download" />{t('download')}
              </button>
            </div>
          )}
          {(result.kind === 'bundle' || !streamed) && (
            <ul class="bundle-list">{result.files.map((f) => <DecryptedFile key={f.path} file={f} kit={kit} t={t} />)}</ul>
          )}
        </div>
      </section>
    );
  }

  const busy = phase === 'deriving' || phase === 'decrypting';
  return (
    <form class="card password-prompt e2e-prompt" noValidate onSubmit={(e) => { e.preventDefault(); if (!busy) decrypt(words); }}>
      <label for="e2e-words-ask" class="label">{t('e2eAsk', { code })}</label>
      <input id="e2e-words-ask" ref={field} class="input mono" type="text" value={words} autocomplete="off" spellcheck={false}
        autocapitalize="none" disabled={busy} aria-invalid={error ? 'true' : undefined}
        aria-describedby={error ? 'e2e-error e2e-where' : 'e2e-where'} onInput={(e) => setWords(e.currentTarget.value)} />
      <p id="e2e-where" class="hint">{t(streaming ? 'e2eStreamNote' : 'e2eMemoryNote', { size: formatSize(MEMORY_LIMIT) })}</p>
      {error && <p id="e2e-error" class="field-error" role="alert">{error}</p>}
      {phase === 'deriving' && <p class="muted" role="status"><span class="spinner" /> {t('e2eDeriving')}</p>}
      {phase === 'decrypting' && <DecryptProgress received={progress.received} total={progress.total} kit={kit} t={t} />}
      {phase !== 'decrypting' && (
        <button type="submit" class="btn btn-primary btn-block" disabled={busy || !words}>{t('e2eOpen')}</button>
      )}
    </form>
  );
}
