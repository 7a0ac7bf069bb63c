import { useEffect, useRef, useState } from 'preact/hooks';
import { useApp } from '../lib/context.js';
import { isOk, failureText } from '../lib/api.js';
import { toast, clearErrorToasts } from '../lib/toasts.js';
import { storage, KEYS } from '../lib/storage.js';
import { sendRefusal, guestRefusal, sizeRefusal, expiryRefusal, lifeCeiling } from '../lib/send-rules.js';
import { formatMB, formatSize, formatTransfer, formatShortDateTime, formatDuration } from '../lib/format.js';
import { sentRecord, addSent, forgetSent } from '../lib/sent.js';
import { pickupLink, e2eLink } from '../lib/pickup.js';
import { copyText } from '../lib/clipboard.js';
import { sendText, sendFile, sendChunked, sendControl, sendSealed } from '../lib/send.js';
import { entryOf, droppedEntries, needsChunks, sendBundle, totalSize } from '../lib/bundle.js';
import { SharePasswordField } from '../components/SharePassword.jsx';
import { Icon } from '../components/icons.jsx';
import { Qr } from '../components/Qr.jsx';
import { History } from '../components/History.jsx';
import { SendFiles } from '../components/SendFiles.jsx';
import { SentState, PickupAlerts } from '../components/SentStatus.jsx';
import { useViewTitle } from '../components/Shell.jsx';
import '../lib/e2e/texts.js';

const TIME_STYLES = new Set(['day', 'hour', 'minute']);
const loadE2E = () => import('../lazy/e2e.jsx');

function styleList(config) {
  const list = Array.isArray(config.expireStyle) ? config.expireStyle.filter(Boolean) : [];
  return list.length ? list : ['day'];
}

// "until 15 Dec 17:40", "3 pickups" or "forever", from what the sent list keeps.
export function expiryText(t, locale, record) {
  if (record.expiresAt) return t('until', { date: formatShortDateTime(record.expiresAt, locale) });
  if (record.pickups) return t('expiresIn_count', { n: record.pickups });
  return t('expiresIn_forever');
}

// Bytes per second over the last few seconds of progress reports, and the seconds left at that pace.
function useRate(sent, total, running) {
  const samples = useRef([]);
  if (!running) samples.current = [];
  const now = Date.now();
  if (running && sent != null) {
    const list = samples.current;
    if (list.length && sent < list[list.length - 1].sent) list.length = 0;
    list.push({ at: now, sent });
    while (list.length > 2 && now - list[0].at > 5000) list.shift();
  }
  const list = samples.current;
  if (list.length < 2) return null;
  const first = list[0];
  const last = list[list.length - 1];
  const seconds = (last.at - first.at) / 1000;
  if (seconds < 0.5 || last.sent <= first.sent) return null;
  const speed = (last.sent - first.sent) / seconds;
  return { speed, left: (total - last.sent) / speed };
}

// Chinese puts no space between a figure and its unit.
function limitWords(t, locale, seconds) {
  const words = (n, unit) => t(`amount_${unit}`, { n });
  for (const [unit, secs] of [['days', 86400], ['hours', 3600], ['minutes', 60]]) {
    if (seconds >= secs && seconds % secs === 0) return words(seconds / secs, unit);
  }
  return words(seconds, 'seconds');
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

function Progress({ progress, paused, chunked, cancellable, onPause, onResume, onCancel }) {
  const { t } = useApp();
  const { stage, percent, sent, total, piece, pieces, stored } = progress;
  const tr = formatTransfer(sent || 0, total || 0);
  const rate = useRate(sent, total, !paused && (stage === 'piece' || stage === 'start' || stage === undefined));
  let detail = t('progressOf', { pct: percent, sent: tr.sent, total: tr.total, unit: tr.unit });
  if (stage === 'preparing') detail = t('preparing');
  else if (stage === 'deriving') detail = t('e2eDeriving');
  else if (stage === 'sealing') detail = t('e2eSealing');
  else if (stage === 'finishing') detail = `${percent}% · ${t('finishing')}`;
  else if (stage === 'piece') detail += ` · ${t('piece', { n: piece, total: pieces })}`;
  if (progress.files > 1 && stage !== 'finishing') detail += ` · ${t('bundleFileOf', { n: progress.file + 1, total: progress.files })}`;
  if (paused) detail = `${t('paused')} · ${detail}`;
  const pace = rate && !paused && stage !== 'finishing'
    ? t('speedLeft', { speed: formatSize(Math.round(rate.speed)), left: formatDuration(rate.left) }) : '';
  return (
    <div class="progress-wrap">
      <div class={`progress ${['preparing', 'deriving', 'sealing'].includes(stage) ? 'progress-preparing' : ''}`} role="progressbar"
        aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent} aria-valuetext={detail} aria-label={t('sendButton')}>
        <div class="progress-fill" style={{ width: `${percent}%` }} />
      </div>
      <div class="progress-text mono">{detail}</div>
      {pace && <div class="muted mono progress-pace">{pace}</div>}
      {stored > 0 && <div class="muted">{t('resuming', { n: stored, total: pieces })}</div>}
      <div class="actions progress-actions">
        {chunked && stage !== 'finishing' && (paused
          ? <button type="button" class="btn btn-secondary" onClick={onResume}>{t('resumeSend')}</button>
          : <button type="button" class="btn btn-secondary" onClick={onPause} disabled={stage !== 'piece'}>{t('pauseSend')}</button>)}
        {cancellable && stage !== 'finishing' && <button type="button" class="btn btn-quiet" onClick={onCancel}>{t('cancelSend')}</button>}
      </div>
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

function SentResult({ result, onAnother, e2e }) {
  const { t, locale } = useApp();
  const ref = useRef(null);
  const linkField = useRef(null);
  const link = result.words ? e2eLink(location.origin, result.code, result.words) : pickupLink(location.origin, result.code);
  const [copied, setCopied] = useState(result.copied);
  const [codeCopied, setCodeCopied] = useState(null);
  useEffect(() => {
    ref.current?.focus();
    if (result.copied === false) linkField.current?.select();
  }, [result]);
  const copyLink = async () => {
    const ok = await copyText(link);
    setCopied(ok);
    if (!ok) linkField.current?.select();
  };
  const canShare = typeof navigator.share === 'function';
  return (
    <section class="card sent-card" tabIndex={-1} ref={ref} aria-labelledby="sent-title">
      <div class="sent-main">
        <h2 id="sent-title" class="card-title">{t('sentTitle')}</h2>
        <CodeCells code={result.code} />
        {result.words && <e2e.SentWords words={result.words} t={t} />}
        <label for="pickup-link" class="label">{t('pickupLink')}</label>
        <input id="pickup-link" ref={linkField} class="input mono" readOnly value={link}
          onFocus={(e) => e.currentTarget.select()} aria-describedby="copy-state" />
        <p id="copy-state" class={copied === false ? 'field-error' : 'muted'} role="status">
          {copied === true && t('linkCopied')}{copied === false && t('linkCopyFailed')}
          {codeCopied !== null && copied === null && t(codeCopied ? 'codeCopied' : 'copyFailed')}
        </p>
        <div class="actions">
          <button type="button" class="btn btn-primary" onClick={copyLink}><Icon name="copy" />{t('copyLink')}</button>
          {canShare && (
            <button type="button" class="btn btn-secondary" onClick={() => navigator.share({ url: link }).catch(() => {})}>
              {t('shareLink')}
            </button>
          )}
          <button type="button" class="btn btn-quiet" onClick={async () => { setCopied(null); setCodeCopied(await copyText(result.code)); }}>
            {t('copyCode')}
          </button>
        </div>
        <p class="muted sent-expiry">{t('expiryIs', { value: expiryText(t, locale, result.record) })}</p>
        <button type="button" class="btn btn-secondary" onClick={onAnother}>{t('sendAnother')}</button>
      </div>
      <Qr text={link} label={t('qrOf', { code: result.code })} />
    </section>
  );
}

function SentList() {
  const { t, locale, sent, setSent } = useApp();
  return (
    <>
      <History id="sent-list-title" title={t('sentHere')} empty={t('sentEmpty')}
        items={sent.map((r) => (r.isText ? { ...r, name: t('textShare') } : r))}
        keyOf={(r) => r.code + r.date}
        cells={(r) => [
          <span key="size" class="mono muted">{formatSize(r.size)}</span>,
          r.manageToken ? <SentState key="state" record={r} /> : <span key="expiry" class="muted">{expiryText(t, locale, r)}</span>,
        ]}
        copyOf={(r) => r.link}
        qrOf={(r) => r.link}
        onForget={(r) => setSent((list) => forgetSent(list, r.code))} />
      <PickupAlerts />
    </>
  );
}

export function Send() {
  const { t, locale, config, setSent } = useApp();
  const heading = useRef(null);
  const picker = useRef(null);
  const textArea = useRef(null);
  const styles = styleList(config);
  const [mode, setMode] = useState('file');
  // The chosen files as { file, path }: one makes a share as always, several make one share of them all.
  const [files, setFiles] = useState([]);
  const [text, setText] = useState('');
  const [style, setStyle] = useState(styles[0]);
  const [value, setValue] = useState('1');
  const [password, setPassword] = useState('');
  // End to end: the module that seals (loaded when the switch goes on) and the words chosen.
  const [e2eOn, setE2EOn] = useState(false);
  const [e2e, setE2EModule] = useState(null);
  const [e2eWords, setE2EWords] = useState({ own: false, drawn: '', passphrase: '' });
  const [progress, setProgress] = useState(null);
  const [paused, setPaused] = useState(false);
  // Whether the send under way goes in pieces (a selection of small files goes in one request).
  const [chunkedSend, setChunkedSend] = useState(false);
  const [failure, setFailure] = useState(null);
  // A refusal tied to one control, shown at that control: { at: 'file' | 'text' | 'expiry', text }.
  const [fieldError, setFieldError] = useState(null);
  const [result, setResult] = useState(null);
  const [dragging, setDragging] = useState(false);
  const [announce, setAnnounce] = useState('');
  const milestone = useRef(0);
  const control = useRef(null);
  useViewTitle(t('sendTitle'), heading);
  useSendingGuards(!!progress, t);

  // Until the sender picks a style, the site's first style is the choice (the settings may arrive late).
  const styleChosen = useRef(false);
  useEffect(() => {
    if (!styleChosen.current || !styles.includes(style)) setStyle(styles[0]);
  }, [styles.join(',')]);

  const hasToken = () => !!storage.get(KEYS.token);
  const message = (r) => t(r.key, r.params);
  const showRefusal = (r) => {
    if (r.key === 'guestClosed') toast('error', message(r));
    else if (r.key === 'tooLarge') setFieldError({ at: 'file', text: message(r) });
    else setFieldError({ at: 'expiry', text: message(r) });
  };

  // A choice replaces the selection, as a picker does (choosing the same file again resumes its send);
  // a folder without files, or a file over the limit, refuses the whole choice with its message.
  const chooseFiles = (chosen, { pasted = false, folder = false } = {}) => {
    if (folder && chosen.length === 0) { setFieldError({ at: 'file', text: t('bundleEmptyFolder') }); return; }
    if (chosen.length === 0) return;
    setMode('file');
    setResult(null);
    setFieldError(null);
    if (pasted && chosen.some((e) => e.file.size === 0)) { setFieldError({ at: 'file', text: t('emptyFile') }); return; }
    const guest = guestRefusal(config, hasToken());
    if (guest) { showRefusal(guest); setFiles([]); return; }
    const over = chosen.find((e) => sizeRefusal(config, e.file));
    if (over) {
      const r = sizeRefusal(config, over.file);
      if (chosen.length === 1) showRefusal(r);
      else setFieldError({ at: 'file', text: t('bundleTooLarge', { name: over.path, ...r.params }) });
      setFiles([]);
      return;
    }
    setFailure(null);
    setFiles(chosen);
  };
  const fromList = (list) => Array.from(list || [], (f) => entryOf(f));

  // Pasting a file selects it; pasting text elsewhere on the page goes into the text field at its cursor.
  useEffect(() => {
    const onPaste = (e) => {
      if (progress) return;
      const pastedFiles = e.clipboardData?.files;
      if (pastedFiles && pastedFiles.length > 0) {
        e.preventDefault();
        chooseFiles(fromList(pastedFiles), { pasted: true });
        return;
      }
      const target = e.target;
      if (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement) return;
      const pasted = e.clipboardData?.getData('text/plain')?.replace(/\r\n?/g, '\n');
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
      if (progress) return;
      // A folder that cannot be read leaves the plain files of the drop.
      const plain = fromList(e.dataTransfer.files);
      droppedEntries(e.dataTransfer).then((list) => chooseFiles(list, { folder: true }), () => chooseFiles(plain));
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
    // An end-to-end bundle reaches the server as one file, so the whole of it meets the size limit.
    const largest = e2eOn && files.length > 1 ? { size: totalSize(files) }
      : files.reduce((big, e) => (!big || e.file.size > big.size ? e.file : big), null);
    const refusal = sendRefusal({ config, hasToken: hasToken(), file: sendingFile ? largest : null, style, value });
    if (refusal) {
      showRefusal(refusal);
      if (refusal.key === 'tooLarge') setFiles([]);
      return;
    }
    if (sendingFile && files.length === 0) { setFieldError({ at: 'file', text: t('noFile') }); picker.current?.focus(); return; }
    const file = files[0]?.file;
    const several = sendingFile && files.length > 1;
    if (!sendingFile && !text) { setFieldError({ at: 'text', text: t('emptyText') }); textArea.current?.focus(); return; }
    // Switched on, a send never goes in the clear, not even while the sealing module is still loading.
    if (e2eOn && !e2e) { setFieldError({ at: 'e2e', text: t('loading') }); return; }
    const sealed = e2eOn && e2e;
    const secret = sealed ? (e2eWords.own ? e2eWords.passphrase : e2eWords.drawn) : '';
    if (sealed && !e2e.available()) { setFieldError({ at: 'e2e', text: t('e2eUnavailable') }); return; }
    if (sealed && !secret.trim()) { setFieldError({ at: 'e2e', text: t('e2eOwnEmpty') }); return; }
    const chunkingOn = Number(config.enableChunk) !== 0;
    const chunked = sealed
      ? sendingFile && e2e.sealedChunked(files.map((e) => e.file.size), chunkingOn)
      : sendingFile && (several ? needsChunks(files, chunkingOn) : chunkingOn);
    setChunkedSend(chunked);
    setFailure(null);
    setFieldError(null);
    setPaused(false);
    milestone.current = 0;
    setAnnounce(t('announceStarted'));
    const size = sendingFile ? totalSize(files) : new Blob([text]).size;
    const ctl = sendControl();
    control.current = ctl;
    const perFile = several ? { files: files.length, file: 0, fileSent: files.map(() => 0) } : {};
    setProgress({ stage: 'start', percent: 0, sent: 0, total: size, ...perFile });
    let res;
    let words = '';
    try {
      if (sealed) {
        const seal = (resume) => e2e.sealShare({
          ...(sendingFile ? { entries: files } : { text }), words: secret, ownWords: e2eWords.own,
          chunkingOn, resume, onProgress, control: ctl,
        });
        const out = await sendSealed(seal, style, value, onProgress, ctl);
        res = out.res;
        words = out.words;
      } else if (!sendingFile) res = await sendText(text, style, value, password);
      else if (several) res = await sendBundle(files, style, value, onProgress, ctl, { chunked, password });
      else if (chunked) res = await sendChunked(file, style, value, onProgress, ctl, password);
      else res = await sendFile(file, style, value, onProgress, ctl, password);
    } catch (err) {
      res = { status: 0, data: null, error: String(err?.message || err) };
    }
    control.current = null;
    setProgress(null);
    setPaused(false);
    if (ctl.cancelled) {
      setAnnounce(t('sendCancelled'));
      toast('info', t('sendCancelled'));
      return;
    }
    if (isOk(res)) {
      const code = res.data.detail?.code;
      // An end-to-end share's name is known here only; the server calls it "encrypted".
      const name = sealed && several ? t('bundleSummary', { n: files.length, size: formatSize(size) }) : file?.name;
      const record = sentRecord({
        code, name: sendingFile ? (!sealed && several && res.data.detail?.name) || name : '', size, style, value,
        now: Date.now(), origin: location.origin,
        isText: !sendingFile, manageToken: res.data.detail?.manage_token,
      });
      setSent((list) => addSent(list, record));
      clearErrorToasts();
      toast('success', t('sentOk', { code }));
      setAnnounce(t('announceDone'));
      setFiles([]);
      setText('');
      setPassword('');
      if (sealed) setE2EWords((w) => ({ ...w, drawn: e2e.newWords(), passphrase: '' }));
      const copied = await copyText(words ? e2eLink(location.origin, code, words) : record.link);
      setResult({ code, record, copied, words });
    } else {
      const text = failureText(res, locale);
      setFailure({ message: text, chunked });
    }
  };

  const limitSeconds = lifeCeiling(config);
  const timeStyle = TIME_STYLES.has(style);
  const guestNote = guestRefusal(config, hasToken());
  const uploadLimit = `${formatMB(config.uploadSize || 10485760)} MB`;
  const expiryError = fieldError?.at === 'expiry' ? fieldError.text
    : (expiryRefusal(config, style, value) ? message(expiryRefusal(config, style, value)) : '');
  const busy = !!progress;

  if (result) {
    return (
      <div class="view view-narrow">
        <h1 ref={heading} tabIndex={-1} class="sr-only">{t('sendTitle')}</h1>
        <SentResult result={result} e2e={e2e} onAnother={() => { setResult(null); requestAnimationFrame(() => heading.current?.focus()); }} />
        <SentList />
        <div class="sr-only" aria-live="polite">{announce}</div>
      </div>
    );
  }

  return (
    <div class="view view-narrow">
      <h1 ref={heading} tabIndex={-1} class="sr-only">{t('sendTitle')}</h1>
      {guestNote && (
        <p class="notice guest-note" role="note">
          {t('guestClosedNote')} <a href="#/login">{t('signInToSend')}</a>
        </p>
      )}
      <form class={`card send-form ${guestNote ? 'is-closed' : ''}`} noValidate onSubmit={(e) => { e.preventDefault(); doSend(); }}>
        <div class="segmented" role="radiogroup" aria-label={t('modeLabel')}>
          {[['file', 'modeFile', 'file'], ['text', 'modeText', 'text']].map(([m, key, icon]) => (
            <label key={m} class={`segment ${mode === m ? 'segment-on' : ''}`}>
              <input type="radio" name="mode" value={m} checked={mode === m} disabled={busy}
                onChange={() => { setMode(m); setFieldError(null); }} />
              <Icon name={icon} size={18} />{t(key)}
            </label>
          ))}
        </div>

        {mode === 'file' ? (
          <div class="file-area">
            <input type="file" id="file-input" class="sr-only" tabIndex={-1} aria-hidden="true" multiple
              onChange={(e) => { chooseFiles(fromList(e.currentTarget.files)); e.currentTarget.value = ''; }} />
            <input type="file" id="folder-input" class="sr-only" tabIndex={-1} aria-hidden="true" webkitdirectory
              onChange={(e) => { chooseFiles(fromList(e.currentTarget.files), { folder: true }); e.currentTarget.value = ''; }} />
            <button type="button" ref={picker} class="dropzone" disabled={busy}
              aria-describedby={fieldError?.at === 'file' ? 'file-error' : undefined}
              onClick={() => {
                const r = guestRefusal(config, hasToken());
                if (r) { showRefusal(r); return; }
                document.getElementById('file-input').click();
              }}>
              <Icon name="file" size={28} />
              <span>{t('dropZone')}</span>
              <span class="muted">{t('upTo', { size: uploadLimit })}</span>
            </button>
            <button type="button" class="btn btn-quiet btn-small folder-btn" disabled={busy}
              onClick={() => {
                const r = guestRefusal(config, hasToken());
                if (r) { showRefusal(r); return; }
                document.getElementById('folder-input').click();
              }}>
              <Icon name="file" size={18} />{t('bundleChooseFolder')}
            </button>
            {fieldError?.at === 'file' && <p id="file-error" class="field-error" role="alert">{fieldError.text}</p>}
            <SendFiles entries={files} fileSent={files.length > 1 ? progress?.fileSent : null} busy={busy}
              onRemove={(i) => { setFiles((list) => list.filter((_, at) => at !== i)); setFailure(null); }}
              onClear={() => { setFiles([]); setFailure(null); }} />
          </div>
        ) : (
          <div class="field">
            <label for="send-text" class="label">{t('textLabel')}</label>
            <textarea id="send-text" ref={textArea} class="input textarea" rows={8} value={text}
              aria-describedby={fieldError?.at === 'text' ? 'send-text-error send-text-hint' : 'send-text-hint'}
              aria-invalid={fieldError?.at === 'text' ? 'true' : undefined} disabled={busy}
              onInput={(e) => { setText(e.currentTarget.value); if (fieldError?.at === 'text') setFieldError(null); }}
              onKeyDown={(e) => { if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); doSend(); } }} />
            {fieldError?.at === 'text' && <p id="send-text-error" class="field-error" role="alert">{fieldError.text}</p>}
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
                aria-label={t('expireValue')} aria-invalid={expiryError ? 'true' : undefined}
                aria-describedby="expiry-limit" disabled={busy}
                onInput={(e) => { setValue(e.currentTarget.value); if (fieldError?.at === 'expiry') setFieldError(null); }} />
            )}
            <select class="input expiry-style" aria-label={t('expireStyle')} value={style} disabled={busy}
              onChange={(e) => { styleChosen.current = true; setStyle(e.currentTarget.value); setFieldError(null); }}>
              {styles.map((s) => <option key={s} value={s}>{t(`style_${s}`)}</option>)}
            </select>
            <span id="expiry-limit" class={expiryError ? 'field-error' : 'muted'} role={expiryError ? 'alert' : undefined}>
              {expiryError || (timeStyle ? t('atMost', { limit: limitWords(t, locale, limitSeconds) }) : '')}
            </span>
          </div>
        </fieldset>

        <div class="field e2e-switch">
          <label class="check">
            <input type="checkbox" role="switch" class="toggle" checked={e2eOn} disabled={busy}
              onChange={async (e) => {
                const on = e.currentTarget.checked;
                setE2EOn(on);
                setFieldError(null);
                if (on && !e2e) {
                  const mod = await loadE2E();
                  setE2EModule(mod);
                  setE2EWords((w) => (w.drawn ? w : { ...w, drawn: mod.newWords() }));
                }
              }} />
            <Icon name="lock" size={18} />{t('e2eSwitch')}
          </label>
          {e2eOn && <p class="hint">{t('e2eSwitchHint')}</p>}
          {e2eOn && e2e && <e2e.SendWords words={e2eWords} onChange={setE2EWords} disabled={busy} t={t} />}
          {fieldError?.at === 'e2e' && <p class="field-error" role="alert">{fieldError.text}</p>}
        </div>

        {!e2eOn && <SharePasswordField value={password} onInput={setPassword} disabled={busy} />}

        {progress ? (
          <Progress progress={progress} paused={paused} chunked={mode === 'file' && chunkedSend}
            cancellable={mode === 'file'}
            onPause={() => { control.current?.pause(); setPaused(true); }}
            onResume={() => { control.current?.resume(); setPaused(false); }}
            onCancel={() => { control.current?.cancel(); setPaused(false); }} />
        ) : (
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
