import { useEffect, useRef, useState } from 'preact/hooks';
import { useApp } from '../lib/context.js';
import { request, isOk, failureText } from '../lib/api.js';
import { toast, clearErrorToasts } from '../lib/toasts.js';
import { normaliseCode, codeFromAddress, wordsFromAddress, isFileShare, retrievedQrTarget } from '../lib/pickup.js';
import { formatSize, formatClock, formatDuration, formatShortDateTime, formatTransfer } from '../lib/format.js';
import { previewKind } from '../lib/preview-kind.js';
import { lockEnd, secondsLeft } from '../lib/lock.js';
import { whenSettled } from '../lib/idle.js';
import { copyText, saveTextFile, saveBlob } from '../lib/clipboard.js';
import { Icon } from '../components/icons.jsx';
import { Qr } from '../components/Qr.jsx';
import { History } from '../components/History.jsx';
import { BundleFiles } from '../components/BundleFiles.jsx';
import { useViewTitle } from '../components/Shell.jsx';
import { SharePasswordPrompt } from '../components/SharePassword.jsx';

// The server's words for a wrong password and for a share locked by wrong passwords.
const WRONG_PASSWORD = '提取密码错误';
const PASSWORD_LOCKED = '提取密码错误次数过多，请稍后再试';

// The raw view shows this many characters at first, so a huge text does not stall the page.
const RAW_CAP = 100000;
const loadMarkdown = () => import('../lazy/markdown.js');
const loadPreview = () => import('../lazy/preview.jsx');
const loadE2E = () => import('../lazy/e2e.jsx');

// Seconds left until `until`, redrawn four times a second; onEnd runs once when it reaches zero. The
// figure is taken from the clock at each render, never from an earlier tick, so a new lock never shows
// more than its own length.
function useSecondsLeft(until, onEnd) {
  const [, redraw] = useState(0);
  const ended = useRef(onEnd);
  ended.current = onEnd;
  useEffect(() => {
    if (until <= Date.now()) return undefined;
    const timer = setInterval(() => {
      redraw((n) => n + 1);
      if (Date.now() >= until) { clearInterval(timer); ended.current(); }
    }, 250);
    return () => clearInterval(timer);
  }, [until]);
  return secondsLeft(until, Date.now());
}

// Opens a download in a new window straight from the click; answers false when it was blocked.
function openDownload(url) {
  const w = window.open(url, '_blank');
  if (!w) return false;
  try { w.opener = null; } catch { /* cross-origin window */ }
  return true;
}

function RawText({ text }) {
  const { t } = useApp();
  const [all, setAll] = useState(text.length <= RAW_CAP);
  return (
    <div class="raw-wrap">
      <pre class="raw-text mono" tabIndex={0} aria-label={t('raw')}>{all ? text : text.slice(0, RAW_CAP)}</pre>
      {!all && (
        <p class="muted">{t('rawCapped', { n: RAW_CAP })} · <button type="button" class="link-btn" onClick={() => setAll(true)}>{t('showAll')}</button></p>
      )}
    </div>
  );
}

function TextBody({ text, raw }) {
  const { t } = useApp();
  const [rendered, setRendered] = useState(null);
  const [remote, setRemote] = useState(false);
  useEffect(() => { setRemote(false); }, [text]);
  useEffect(() => {
    let live = true;
    loadMarkdown().then((m) => { if (live) setRendered({ ...m.renderMarkdown(text, { remoteImages: remote }), remote }); });
    return () => { live = false; };
  }, [text, remote]);
  if (raw) return <RawText text={text} />;
  if (rendered === null) return <pre class="markdown plain">{text.slice(0, RAW_CAP)}</pre>;
  return (
    <>
      {rendered.held > 0 && (
        <p class="remote-note muted">
          {t('remoteImagesHidden', { n: rendered.held })}{' · '}
          <button type="button" class="link-btn" onClick={() => setRemote(true)}>{t('showRemoteImages')}</button>
        </p>
      )}
      {rendered.remote ? <TextFrame key={rendered.origins.join(' ')} html={rendered.html} origins={rendered.origins} />
        : <div class="markdown" dangerouslySetInnerHTML={{ __html: rendered.html }} />}
    </>
  );
}

// The text with its remote images, in a frame of its own (a new one for each set of sites): the
// server's policy for the frame lets in images from this text's sites alone and runs no script.
function TextFrame({ html, origins }) {
  const { t } = useApp();
  const ref = useRef(null);
  const fill = () => {
    const doc = ref.current?.contentDocument;
    // Before the frame's own document arrives it holds an empty one, which that document replaces.
    if (!doc?.body || doc.location.href === 'about:blank') return;
    // The colour theme and language; a style attribute would be refused by the frame's policy.
    for (const name of ['data-theme', 'lang']) {
      const value = document.documentElement.getAttribute(name);
      if (value !== null) doc.documentElement.setAttribute(name, value);
    }
    for (const link of document.querySelectorAll('link[rel="stylesheet"]')) doc.head.append(link.cloneNode());
    doc.body.className = 'markdown text-frame-body';
    doc.body.innerHTML = html;
    for (const a of doc.querySelectorAll('a[href]')) { a.target = '_blank'; a.rel = 'noopener noreferrer'; }
    // The frame is as tall as the text, images included once they have loaded.
    const fit = () => { if (ref.current) ref.current.style.height = `${doc.documentElement.scrollHeight}px`; };
    fit();
    for (const img of doc.images) img.addEventListener('load', fit);
    new ResizeObserver(fit).observe(doc.body);
  };
  return (
    <iframe ref={ref} class="text-frame" title={t('textFrameTitle')} onLoad={fill}
      src={`text-frame?origins=${encodeURIComponent(origins.join(' '))}`}
      sandbox="allow-same-origin allow-popups allow-popups-to-escape-sandbox" />
  );
}

function FilePreview({ url, blob, name, kind }) {
  const { t, locale } = useApp();
  const [mod, setMod] = useState(null);
  useEffect(() => { loadPreview().then((m) => setMod(() => m.Preview)); }, []);
  if (!mod) return <div class="preview preview-loading" aria-busy="true"><span class="spinner" />{t('loading')}</div>;
  const Preview = mod;
  return <Preview url={url} blob={blob} name={name} kind={kind.kind} type={kind.type} limit={kind.limit} t={t} locale={locale} />;
}

// A long text reads in a pane of capped height; `expanded` lets it run its full length. onLong hears
// whether the text is longer than the pane, so the card can offer Expand beside its other buttons.
function ReadingPane({ children, label, expanded, onLong }) {
  const pane = useRef(null);
  const [long, setLong] = useState(false);
  const heard = useRef(onLong);
  heard.current = onLong;
  useEffect(() => {
    const el = pane.current;
    const measure = () => {
      const now = el.classList.contains('is-expanded') || el.scrollHeight > el.clientHeight + 1;
      setLong(now);
      heard.current(now);
    };
    const seen = new ResizeObserver(measure);
    seen.observe(el);
    seen.observe(el.firstElementChild);
    const changed = new MutationObserver(measure);
    changed.observe(el, { childList: true, subtree: true });
    measure();
    return () => { seen.disconnect(); changed.disconnect(); };
  }, []);
  const scrolls = long && !expanded;
  return (
    <div ref={pane} class={`reading-pane ${expanded ? 'is-expanded' : ''}`} tabIndex={scrolls ? 0 : undefined}
      role={scrolls ? 'region' : undefined} aria-label={scrolls ? label : undefined}>
      <div>{children}</div>
    </div>
  );
}

// How long the share stays and how many pickups it has left after this one; a warning when this was
// its last, since a reload loses it for good.
function ShareState({ record }) {
  const { t, locale } = useApp();
  const parts = [];
  if (record.pickupsLeft > 0) parts.push(t('pickup_left', { n: record.pickupsLeft }));
  if (record.expiresAt && record.pickupsLeft !== 0) parts.push(t('pickup_keptUntil', { date: formatShortDateTime(record.expiresAt, locale) }));
  return (
    <>
      {record.pickupsLeft === 0 && <p class="notice last-pickup" role="status">{t('pickup_last')}</p>}
      {parts.length > 0 && <p class="muted share-state">{parts.join(' · ')}</p>}
    </>
  );
}

function ResultCard({ record }) {
  const { t } = useApp();
  const ref = useRef(null);
  const [blocked, setBlocked] = useState(false);
  const [qr, setQr] = useState(false);
  const [raw, setRaw] = useState(false);
  const [preview, setPreview] = useState(false);
  const [copied, setCopied] = useState(null);
  const [long, setLong] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const url = record.isFile ? location.origin + record.link : '';
  const kind = record.isFile ? previewKind(record.name, record.size) : null;
  useEffect(() => {
    ref.current?.focus(); setBlocked(false); setQr(false); setRaw(false); setPreview(false); setCopied(null); setExpanded(false);
  }, [record]);
  return (
    <section class="card result-card" tabIndex={-1} ref={ref} aria-label={record.name}>
      <ShareState record={record} />
      {record.files ? <BundleFiles record={record} open={openDownload} Preview={FilePreview} /> : record.isFile ? (
        <div class="file-result">
          <div class="file-meta">
            <Icon name="file" />
            <div>
              <div class="file-name">{record.name}</div>
              <div class="muted mono">{formatSize(record.size)}</div>
            </div>
          </div>
          <div class="actions">
            <button type="button" class="btn btn-primary" onClick={() => setBlocked(!openDownload(url))}>
              <Icon name="download" />{t('download')}
            </button>
            {kind && (
              <button type="button" class="btn btn-secondary" aria-expanded={preview} onClick={() => setPreview(!preview)}>
                <Icon name="file" />{t('preview')}
              </button>
            )}
            <button type="button" class="btn btn-secondary" aria-expanded={qr} onClick={() => setQr(!qr)}>
              <Icon name="qr" />{t('qr')}
            </button>
          </div>
          {blocked && <p><a href={url} target="_blank" rel="noopener">{t('openDownload')}</a></p>}
          {preview && kind && <FilePreview url={url} name={record.name} kind={kind} />}
        </div>
      ) : (
        <div class="text-result">
          <ReadingPane key={record.code + record.time} label={record.name} expanded={expanded} onLong={setLong}>
            <TextBody text={record.text} raw={raw} />
          </ReadingPane>
          <div class="actions text-actions">
            <button type="button" class="btn btn-primary" onClick={async () => setCopied(await copyText(record.text))}>
              <Icon name="copy" />{t('copyText')}
            </button>
            <button type="button" class="btn btn-secondary" onClick={() => saveTextFile(record.text, `${record.name}.txt`)}>
              <Icon name="download" />{t('saveTxt')}
            </button>
            <button type="button" class="btn btn-secondary" aria-expanded={qr} onClick={() => setQr(!qr)}>
              <Icon name="qr" />{t('qr')}
            </button>
            <button type="button" class="btn btn-quiet" aria-pressed={raw} onClick={() => setRaw(!raw)}>
              {t(raw ? 'formatted' : 'raw')}
            </button>
            {long && (
              <button type="button" class="btn btn-quiet expand-btn" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
                {t(expanded ? 'collapseText' : 'expandText')}
              </button>
            )}
          </div>
        </div>
      )}
      {copied !== null && (
        <p class={copied ? 'muted' : 'field-error'} role="status">{t(copied ? 'textCopied' : 'copyFailed')}</p>
      )}
      {qr && <Qr text={retrievedQrTarget(location.origin, record)} label={t('qrOf', { code: record.code })} />}
    </section>
  );
}

// What the end-to-end module takes of this page's helpers (see src/lazy/e2e.jsx).
const E2E_KIT = { request, failureText, formatSize, formatTransfer, formatDuration, saveBlob, Icon, previewKind, Preview: FilePreview };

function RetrievedList({ onOpen }) {
  const { t, retrieved } = useApp();
  return (
    <History id="picked-title" title={t('pickedUpHere')} empty={t('pickedUpEmpty')} items={retrieved}
      keyOf={(r) => r.code} onOpen={onOpen}
      cells={(r) => [
        <span key="size" class="mono muted">{formatSize(r.size)}</span>,
        <span key="time" class="mono muted">{formatClock(r.time)}</span>,
      ]}
      copyOf={(r) => (r.isFile ? location.origin + r.link : r.text)}
      qrOf={(r) => retrievedQrTarget(location.origin, r)} />
  );
}

export function Retrieve() {
  const { t, locale, retrieved, setRetrieved } = useApp();
  const heading = useRef(null);
  const input = useRef(null);
  const [code, setCode] = useState('');
  const [letters, setLetters] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  // A complete code that waits for the lock to end; it is sent then.
  const [queued, setQueued] = useState('');
  const [record, setRecord] = useState(null);
  // The code whose share asked for a password, and the last refusal of one.
  const [passwordFor, setPasswordFor] = useState('');
  const [passwordError, setPasswordError] = useState('');
  // An end-to-end share that asked for its words: { code, announced, words, at } and the module that opens it.
  const [e2e, setE2E] = useState(null);
  const [e2eModule, setE2EModule] = useState(null);
  // Words that came in the address with its code; they go with that code's first look-up only.
  const linkWords = useRef('');
  const [lockUntil, setLockUntil] = useState(0);
  // Announced only when the lock starts and when it ends, never on every tick.
  const [lockNote, setLockNote] = useState('');
  const lockRef = useRef(0);
  lockRef.current = lockUntil;
  const retrievedRef = useRef(retrieved);
  retrievedRef.current = retrieved;
  useViewTitle(t('retrieveTitle'), heading);

  const clearField = () => {
    setCode('');
    if (input.current) input.current.value = '';
  };

  const inFlight = useRef(false);
  const submit = async (value, password = '') => {
    if (inFlight.current) return;
    if (value.length !== 5) {
      setError(t('enterCode'));
      return;
    }
    // A share already opened on this page opens again from memory: asking again would use up a
    // pickup, or meet a share that the first pickup used up.
    const known = retrievedRef.current.find((r) => r.code === value);
    if (known) {
      clearField();
      setError('');
      setQueued('');
      setRecord({ ...known });
      return;
    }
    // While locked a complete code waits in the field; it goes once the lock ends.
    if (lockRef.current > Date.now()) {
      setError('');
      setQueued(value);
      setLockNote(t('queuedCode', { code: value }));
      return;
    }
    setError('');
    setQueued('');
    setBusy(true);
    inFlight.current = true;
    loadMarkdown();
    const res = await request('POST', '/share/select/', { json: password ? { code: value, password } : { code: value } });
    inFlight.current = false;
    setBusy(false);
    const message = res.data?.message;
    const words = linkWords.current;
    linkWords.current = '';
    setE2E(null);
    if (res.status === 401 && res.data?.detail?.e2e) {
      clearField();
      setRecord(null);
      setPasswordFor('');
      setE2EModule(await loadE2E());
      setE2E({ code: value, announced: res.data.detail.e2e, words, at: Date.now() });
      return;
    }
    if (res.status === 401 && res.data?.detail?.password_required) {
      setPasswordFor(value);
      setPasswordError('');
      return;
    }
    if (password && res.status === 403 && message === WRONG_PASSWORD) {
      setPasswordError(failureText(res, locale));
      return;
    }
    if (password && res.status === 423 && message === PASSWORD_LOCKED) {
      const seconds = Number.parseInt(res.header('Retry-After') ?? '', 10);
      const wait = Number.isFinite(seconds) ? ` · ${t('tryAgainIn', { time: formatDuration(seconds) })}` : '';
      setPasswordError(failureText(res, locale) + wait);
      return;
    }
    if (password && res.status === 423) {
      // The address waits after a wrong password as after a wrong code; the prompt stays for the next try.
      setLockUntil(lockEnd(res, lockRef.current));
      setPasswordError(t('lockedWait'));
      return;
    }
    setPasswordFor('');
    setPasswordError('');
    if (isOk(res) && res.data.detail) {
      clearField();
      const d = res.data.detail;
      const isFile = isFileShare(d);
      const rec = {
        code: d.code || value, name: isFile ? d.name : t('textShare'), size: d.size, isFile,
        link: isFile ? d.text : '', text: isFile ? '' : d.text, time: Date.now(),
        expiresAt: d.expires_at ?? null, pickupsLeft: d.pickups_left ?? null,
        ...(Array.isArray(d.files) && { files: d.files }),
      };
      setRecord(rec);
      setRetrieved((list) => (list.some((r) => r.code === rec.code) ? list : [rec, ...list]));
      clearErrorToasts();
      toast('success', t('retrieved'));
      return;
    }
    const until = lockEnd(res, lockRef.current);
    if (until > Date.now()) {
      setLockUntil(until);
      setLockNote(t('tryAgainIn', { time: formatDuration((until - Date.now()) / 1000) }));
    }
    // A lock another page or device earned says nothing about this code: it stays in the field and
    // goes when the lock ends.
    if (res.status === 423 && until > Date.now()) {
      setQueued(value);
      setError(t('lockedWait'));
      setLockNote(t('queuedCode', { code: value }));
      return;
    }
    clearField();
    const sent = res.data?.message;
    if (isOk(res)) setError(t('invalidCodeOf', { code: value }));
    else if (res.status === 404 && sent === '文件不存在') setError(t('notFoundCode', { code: value }));
    else setError(t('retrieveFailedOf', { code: value }) + failureText(res, locale));
  };

  const secondsLeft = useSecondsLeft(lockUntil, () => {
    setLockNote(t('tryAgainNow'));
    setError('');
    setQueued('');
    const pending = normaliseCode(input.current?.value);
    if (pending.length === 5) submit(pending);
  });

  const accept = (raw) => {
    const value = normaliseCode(raw);
    if (input.current && input.current.value !== value) input.current.value = value;
    setCode(value);
    if (/[A-Z]/.test(value)) setLetters(true);
    if (value.length === 5) submit(value);
    else {
      setQueued('');
      if (value.length > 0) setError('');
    }
  };

  // Most pickups are texts: their Markdown module loads while the view waits for a code.
  useEffect(() => whenSettled(() => loadMarkdown()), []);

  // A code in the address fills the field and sends it.
  useEffect(() => {
    const fromAddress = codeFromAddress(location.hash, location.search);
    if (fromAddress) {
      // Taken once: a reload must not use up another pickup of a counted share, and the words leave
      // the address bar (and the history) at once.
      linkWords.current = wordsFromAddress(location.hash);
      history.replaceState(null, '', `${location.pathname}#/`);
      accept(fromAddress);
    }
    else if (matchMedia('(pointer: fine)').matches) input.current?.focus();
  }, []);

  const locked = secondsLeft > 0;
  return (
    <div class="view view-narrow">
      {/* The view's title is the field's label too, so the name is announced once. */}
      <h1 ref={heading} tabIndex={-1} class="view-title center"><label for="code-input">{t('codeLabel')}</label></h1>
      <form class="code-form" onSubmit={(e) => { e.preventDefault(); submit(code); }} noValidate>
        <div class={`code-field ${busy ? 'is-busy' : ''}`}>
          <div class="code-guides" aria-hidden="true">{[0, 1, 2, 3, 4].map((i) => <span key={i} />)}</div>
          <input id="code-input" ref={input} class="code-input mono" type="text" maxLength={5}
            autocomplete="off" autocapitalize="characters" spellcheck={false} enterkeyhint="go"
            inputMode={letters ? 'text' : 'numeric'} aria-describedby={error ? 'code-error code-hint' : 'code-hint'}
            aria-invalid={error ? 'true' : undefined} aria-busy={busy}
            onInput={(e) => { if (!e.isComposing) accept(e.currentTarget.value); }}
            onCompositionEnd={(e) => accept(e.currentTarget.value)} />
          {busy && <span class="spinner code-spinner" aria-label={t('loading')} />}
        </div>
        {error && <p id="code-error" class="field-error center" role="alert">{error}</p>}
        <p id="code-hint" class="hint center">
          {t('codeHint')}
          {' · '}
          <button type="button" class="link-btn keyboard-switch" aria-label={letters ? t('keyboardDigits') : t('keyboardLetters')}
            onClick={() => { setLetters(!letters); input.current?.focus(); }}>{letters ? t('digits') : t('abc')}</button>
        </p>
        {locked && queued && <p id="code-queued" class="center queued">{t('queuedCode', { code: queued })}</p>}
        {locked && <p class="muted center countdown" aria-hidden="true">{t('tryAgainIn', { time: formatDuration(secondsLeft) })}</p>}
        <p class="sr-only" aria-live="polite">{lockNote}</p>
      </form>
      {passwordFor && (
        <SharePasswordPrompt code={passwordFor} busy={busy || locked} error={passwordError}
          onSubmit={(password) => submit(passwordFor, password)} />
      )}
      {e2e && e2eModule && (
        <e2eModule.OpenShare key={e2e.at} code={e2e.code} announced={e2e.announced} initialWords={e2e.words} kit={E2E_KIT} t={t} locale={locale}
          onLock={(res) => setLockUntil(lockEnd(res, lockRef.current))}
          onText={({ code: c, text, size }) => {
            const rec = { code: c, name: t('textShare'), size, isFile: false, link: '', text, time: Date.now(), expiresAt: null, pickupsLeft: null };
            setE2E(null);
            setRecord(rec);
            setRetrieved((list) => (list.some((r) => r.code === rec.code) ? list : [rec, ...list]));
          }} />
      )}
      {record && <ResultCard record={record} />}
      <RetrievedList onOpen={(r) => {
        if (r.isFile) openDownload(location.origin + r.link);
        else setRecord({ ...r });
      }} />
    </div>
  );
}
