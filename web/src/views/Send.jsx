import { useEffect, useRef, useState } from 'preact/hooks';
import { useApp } from '../lib/context.js';
import { isOk, failureText } from '../lib/api.js';
import { toast } from '../lib/toasts.js';
import { storage, KEYS } from '../lib/storage.js';
import { sendRefusal, guestRefusal, sizeRefusal, expiryRefusal, lifeSeconds } from '../lib/send-rules.js';
import { formatMB, formatBytes, formatTransfer, formatDateTime } from '../lib/format.js';
import { pickupLink } from '../lib/pickup.js';
import { copyText } from '../lib/clipboard.js';
import { sendText, sendFile, sendChunked } from '../lib/send.js';
import { Icon } from '../components/icons.jsx';
import { Qr } from '../components/Qr.jsx';
import { History } from '../components/History.jsx';
import { useViewTitle } from '../components/Shell.jsx';

const WEEK = 7 * 86400;

function styleList(config) {
  const list = Array.isArray(config.expireStyle) ? config.expireStyle.filter(Boolean) : [];
  return list.length ? list : ['day'];
}

function expiryWords(t, style, value) {
  const key = `expiresIn_${style}`;
  return t(key, { n: value }) === key ? `${value} ${style}` : t(key, { n: value });
}

function limitWords(t, seconds) {
  for (const [unit, secs] of [['days', 86400], ['hours', 3600], ['minutes', 60]]) {
    if (seconds >= secs && seconds % secs === 0) return `${seconds / secs} ${t(`unit_${unit}`)}`;
  }
  return `${seconds} ${t('unit_seconds')}`;
}

// Keeps the screen awake and asks before closing the tab while a send runs.
function useSendingGuards(active, t) {
  useEffect(() => {
    if (!active) return undefined;
    let lock = null;
    navigator.wakeLock?.request('screen').then((l) => { lock = l; }).catch(() => {});
    const beforeUnload = (e) => { e.preventDefault(); e.returnValue = t('leaveWarning'); return e.returnValue; };
    addEventListener('beforeunload', beforeUnload);
    return () => { removeEventListener('beforeunload', beforeUnload); lock?.release().catch(() => {}); };
  }, [active]);
}

function Progress({ progress }) {
  const { t } = useApp();
  const { stage, percent, sent, total, piece, pieces, stored } = progress;
  const tr = formatTransfer(sent || 0, total || 0);
  let detail = t('progressOf', { pct: percent, sent: tr.sent, total: tr.total, unit: tr.unit });
  if (stage === 'preparing') detail = t('preparing');
  else if (stage === 'finishing') detail = `${percent}% · ${t('finishing')}`;
  else if (stage === 'piece') detail += ` · ${t('piece', { n: piece, total: pieces })}`;
  return (
    <div class="progress-wrap">
      <div class={`progress ${stage === 'preparing' ? 'progress-preparing' : ''}`} role="progressbar"
        aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent} aria-valuetext={detail} aria-label={t('sendButton')}>
        <div class="progress-fill" style={{ width: `${percent}%` }} />
      </div>
      <div class="progress-text mono">{detail}</div>
      {stored > 0 && <div class="muted">{t('resuming', { n: stored, total: pieces })}</div>}
    </div>
  );
}

function CodeCells({ code }) {
  return (
    <div class="code-cells mono" aria-label={code.split('').join(' ')}>
      {code.split('').map((c, i) => <span key={i} aria-hidden="true">{c}</span>)}
      <span class="sr-only">{code}</span>
    </div>
  );
}

function SentResult({ result, onAnother }) {
  const { t } = useApp();
  const ref = useRef(null);
  const linkField = useRef(null);
  const link = pickupLink(location.origin, result.code);
  useEffect(() => {
    ref.current?.focus();
    if (result.copied === false) linkField.current?.select();
  }, [result]);
  const copyLink = async () => {
    const ok = await copyText(link);
    toast(ok ? 'success' : 'error', t(ok ? 'linkCopied' : 'linkCopyFailed'));
    if (!ok) linkField.current?.select();
  };
  return (
    <section class="card sent-card" tabIndex={-1} ref={ref} aria-labelledby="sent-title">
      <div class="sent-main">
        <h2 id="sent-title" class="card-title">{t('sentTitle')}</h2>
        <CodeCells code={result.code} />
        <label for="pickup-link" class="label">{t('pickupLink')}</label>
        <input id="pickup-link" ref={linkField} class="input mono" readOnly value={link}
          onFocus={(e) => e.currentTarget.select()} aria-describedby={result.copied === false ? 'copy-fail' : undefined} />
        {result.copied === false && <p id="copy-fail" class="field-error">{t('linkCopyFailed')}</p>}
        <div class="actions">
          <button type="button" class="btn btn-primary" onClick={copyLink}><Icon name="copy" />{t('copyLink')}</button>
          <button type="button" class="btn btn-quiet" onClick={async () => {
            const ok = await copyText(result.code);
            toast(ok ? 'success' : 'error', t(ok ? 'codeCopied' : 'copyFailed'));
          }}>{t('copyCode')}</button>
          <span class="muted">{result.expiry}</span>
          <button type="button" class="btn btn-secondary" onClick={onAnother}>{t('sendAnother')}</button>
        </div>
      </div>
      <Qr text={link} label={t('qrOf', { code: result.code })} />
    </section>
  );
}

function SentList() {
  const { t, sent } = useApp();
  return (
    <History id="sent-list-title" title={t('sentHere')} empty={t('sentEmpty')} items={sent}
      keyOf={(r) => r.code + r.date}
      cells={(r) => [
        <span key="size" class="mono muted">{r.size}</span>,
        <span key="expiry" class="muted">{r.expiry}</span>,
        <span key="date" class="muted mono">{formatDateTime(r.date)}</span>,
      ]}
      copyOf={(r) => pickupLink(location.origin, r.code)}
      qrOf={(r) => pickupLink(location.origin, r.code)} />
  );
}

export function Send() {
  const { t, config, setSent } = useApp();
  const heading = useRef(null);
  const picker = useRef(null);
  const textArea = useRef(null);
  const styles = styleList(config);
  const [mode, setMode] = useState('file');
  const [file, setFile] = useState(null);
  const [text, setText] = useState('');
  const [style, setStyle] = useState(styles[0]);
  const [value, setValue] = useState('1');
  const [progress, setProgress] = useState(null);
  const [failure, setFailure] = useState(null);
  const [result, setResult] = useState(null);
  const [dragging, setDragging] = useState(false);
  const [announce, setAnnounce] = useState('');
  const milestone = useRef(0);
  useViewTitle(t('sendTitle'), heading);
  useSendingGuards(!!progress, t);

  // Until the sender picks a style, the site's first style is the choice (the settings may arrive late).
  const styleChosen = useRef(false);
  useEffect(() => {
    if (!styleChosen.current || !styles.includes(style)) setStyle(styles[0]);
  }, [styles.join(',')]);

  const hasToken = () => !!storage.get(KEYS.token);
  const refuse = (r) => { toast('error', t(r.key, r.params)); return true; };

  const chooseFile = (f, pasted = false) => {
    if (!f) return;
    setMode('file');
    setResult(null);
    if (pasted && f.size === 0) { toast('error', t('emptyFile')); return; }
    const r = guestRefusal(config, hasToken()) || sizeRefusal(config, f);
    if (r) { refuse(r); setFile(null); return; }
    setFailure(null);
    setFile(f);
  };

  // Pasting a file selects it; pasting text elsewhere on the page goes into the text field at its cursor.
  useEffect(() => {
    const onPaste = (e) => {
      if (progress) return;
      const files = e.clipboardData?.files;
      if (files && files.length > 0) {
        e.preventDefault();
        chooseFile(files[0], true);
        return;
      }
      const target = e.target;
      if (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement) return;
      const pasted = e.clipboardData?.getData('text/plain');
      if (!pasted) return;
      e.preventDefault();
      setMode('text');
      setResult(null);
      const area = textArea.current;
      const at = area ? area.selectionStart : text.length;
      const end = area ? area.selectionEnd : text.length;
      setText((old) => old.slice(0, at) + pasted + old.slice(end));
      requestAnimationFrame(() => {
        const a = textArea.current;
        if (a) { a.focus(); a.selectionStart = a.selectionEnd = at + pasted.length; }
      });
    };
    document.addEventListener('paste', onPaste);
    return () => document.removeEventListener('paste', onPaste);
  });

  // Dragging a file over the window shows the drop overlay.
  useEffect(() => {
    let depth = 0;
    const hasFiles = (e) => Array.from(e.dataTransfer?.types || []).includes('Files');
    const enter = (e) => { if (hasFiles(e)) { depth++; setDragging(true); } };
    const leave = (e) => { if (hasFiles(e) && --depth <= 0) { depth = 0; setDragging(false); } };
    const over = (e) => { if (hasFiles(e)) e.preventDefault(); };
    const drop = (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth = 0;
      setDragging(false);
      if (!progress) chooseFile(e.dataTransfer.files[0]);
    };
    addEventListener('dragenter', enter);
    addEventListener('dragleave', leave);
    addEventListener('dragover', over);
    addEventListener('drop', drop);
    return () => {
      removeEventListener('dragenter', enter); removeEventListener('dragleave', leave);
      removeEventListener('dragover', over); removeEventListener('drop', drop);
    };
  });

  const onProgress = (p) => {
    setProgress(p);
    const step = p.stage === 'finishing' ? 100 : Math.floor(p.percent / 25) * 25;
    if (step > milestone.current && step < 100) { milestone.current = step; setAnnounce(`${step}%`); }
    if (p.stage === 'finishing' && milestone.current < 100) { milestone.current = 100; setAnnounce(t('finishing')); }
  };

  const doSend = async () => {
    if (progress) return;
    const sendingFile = mode === 'file';
    const refusal = sendRefusal({ config, hasToken: hasToken(), file: sendingFile ? file : null, style, value });
    if (refusal) {
      refuse(refusal);
      if (refusal.key === 'tooLarge') setFile(null);
      return;
    }
    if (sendingFile && !file) { toast('error', t('noFile')); picker.current?.focus(); return; }
    if (!sendingFile && !text) { toast('error', t('emptyText')); textArea.current?.focus(); return; }
    const chunked = sendingFile && Number(config.enableChunk) !== 0;
    setFailure(null);
    milestone.current = 0;
    setAnnounce(t('announceStarted'));
    const size = sendingFile ? file.size : new Blob([text]).size;
    setProgress({ stage: 'start', percent: 0, sent: 0, total: size });
    let res;
    try {
      if (!sendingFile) res = await sendText(text, style, value);
      else if (chunked) res = await sendChunked(file, style, value, onProgress);
      else res = await sendFile(file, style, value, onProgress);
    } catch (err) {
      res = { status: 0, data: null, error: String(err?.message || err) };
    }
    setProgress(null);
    if (isOk(res)) {
      const code = res.data.detail?.code;
      const expiry = expiryWords(t, style, value);
      setSent((list) => [{
        code, name: sendingFile ? file.name : t('textShare'), date: Date.now(),
        size: formatBytes(size), expiry,
      }, ...list]);
      toast('success', t('sentOk', { code }));
      setAnnounce(t('announceDone'));
      setFile(null);
      setText('');
      if (picker.current) picker.current.value = '';
      const copied = await copyText(pickupLink(location.origin, code));
      toast(copied ? 'success' : 'error', t(copied ? 'linkCopied' : 'linkCopyFailed'));
      setResult({ code, expiry, copied });
    } else {
      const message = failureText(res);
      setFailure({ message, chunked });
      toast('error', t('sendFailed') + message);
    }
  };

  const maxSeconds = Number(config.max_save_seconds) || 0;
  const limitSeconds = maxSeconds > 0 ? maxSeconds : WEEK;
  const life = lifeSeconds(style, value);
  const overLong = life !== null && life > limitSeconds;
  const strictRefusal = expiryRefusal(config, style, value);
  const guestNote = guestRefusal(config, hasToken());
  const uploadLimit = `${formatMB(config.uploadSize || 10485760)} MB`;

  if (result) {
    return (
      <div class="view view-narrow">
        <h1 ref={heading} tabIndex={-1} class="sr-only">{t('sendTitle')}</h1>
        <SentResult result={result} onAnother={() => { setResult(null); requestAnimationFrame(() => heading.current?.focus()); }} />
        <SentList />
        <div class="sr-only" aria-live="polite">{announce}</div>
      </div>
    );
  }

  return (
    <div class="view view-narrow">
      <h1 ref={heading} tabIndex={-1} class="sr-only">{t('sendTitle')}</h1>
      {guestNote && <p class="notice" role="note">{t('guestClosed')}</p>}
      <form class="card send-form" noValidate onSubmit={(e) => { e.preventDefault(); doSend(); }}>
        <div class="segmented" role="radiogroup" aria-label={t('modeLabel')}>
          {[['file', 'modeFile', 'file'], ['text', 'modeText', 'text']].map(([m, key, icon]) => (
            <label key={m} class={`segment ${mode === m ? 'segment-on' : ''}`}>
              <input type="radio" name="mode" value={m} checked={mode === m} disabled={!!progress}
                onChange={() => setMode(m)} />
              <Icon name={icon} size={18} />{t(key)}
            </label>
          ))}
        </div>

        {mode === 'file' ? (
          <div class="file-area">
            <input type="file" id="file-input" class="sr-only" tabIndex={-1} aria-hidden="true"
              onChange={(e) => chooseFile(e.currentTarget.files?.[0])} />
            <button type="button" ref={picker} class="dropzone" disabled={!!progress}
              onClick={() => {
                const r = guestRefusal(config, hasToken());
                if (r) { refuse(r); return; }
                document.getElementById('file-input').click();
              }}>
              <Icon name="file" size={28} />
              <span>{t('dropZone')}</span>
              <span class="muted">{t('upTo', { size: uploadLimit })}</span>
            </button>
            {file && (
              <div class="chip">
                <Icon name="file" size={18} />
                <span class="chip-name">{file.name}</span>
                <span class="mono muted">{formatBytes(file.size)}</span>
                <button type="button" class="icon-btn" aria-label={t('removeFile')} title={t('removeFile')}
                  disabled={!!progress} onClick={() => { setFile(null); setFailure(null); }}>
                  <Icon name="close" size={18} />
                </button>
              </div>
            )}
          </div>
        ) : (
          <div class="field">
            <label for="send-text" class="label">{t('textLabel')}</label>
            <textarea id="send-text" ref={textArea} class="input textarea" rows={8} value={text}
              aria-describedby="send-text-hint" disabled={!!progress}
              onInput={(e) => setText(e.currentTarget.value)}
              onKeyDown={(e) => { if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); doSend(); } }} />
            <p id="send-text-hint" class="hint split">
              <span>{t('markdownHint')} · {t('sendShortcut')}</span>
              <span class="mono">{t('chars', { n: text.length })}</span>
            </p>
          </div>
        )}

        <fieldset class="expiry">
          <legend class="label">{t('keepsFor')}</legend>
          <div class="expiry-row">
            {style !== 'forever' && (
              <input class="input expiry-value" type="number" min={1} step={1} inputMode="numeric" value={value}
                aria-label={t('expireValue')} aria-invalid={overLong || strictRefusal ? 'true' : undefined}
                aria-describedby="expiry-limit" disabled={!!progress}
                onInput={(e) => setValue(e.currentTarget.value)} />
            )}
            <select class="input expiry-style" aria-label={t('expireStyle')} value={style} disabled={!!progress}
              onChange={(e) => { styleChosen.current = true; setStyle(e.currentTarget.value); }}>
              {styles.map((s) => <option key={s} value={s}>{t(`style_${s}`)}</option>)}
            </select>
            <span id="expiry-limit" class={overLong ? 'field-error' : 'muted'}>
              {overLong && strictRefusal ? t(strictRefusal.key, strictRefusal.params) : t('atMost', { limit: limitWords(t, limitSeconds) })}
            </span>
          </div>
        </fieldset>

        {progress ? <Progress progress={progress} /> : (
          <button type="submit" class="btn btn-primary btn-block"><Icon name="send" />{t('sendButton')}</button>
        )}
        {failure && (
          <div class="field-error" role="alert">
            <p>{t('sendFailed')}{failure.message}</p>
            {failure.chunked && <p>{t('resumeHint')}</p>}
          </div>
        )}
      </form>
      <SentList />
      {dragging && <div class="drop-overlay" aria-hidden="true"><div>{t('dropOverlay')}</div></div>}
      <div class="sr-only" aria-live="polite">{announce}</div>
    </div>
  );
}
