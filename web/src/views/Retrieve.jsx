import { useEffect, useRef, useState } from 'preact/hooks';
import { useApp } from '../lib/context.js';
import { request, isOk, failureText } from '../lib/api.js';
import { toast } from '../lib/toasts.js';
import { normaliseCode, codeFromAddress, isFileShare, retrievedQrTarget } from '../lib/pickup.js';
import { formatBytes, formatClock } from '../lib/format.js';
import { copyText, saveTextFile } from '../lib/clipboard.js';
import { Icon } from '../components/icons.jsx';
import { Qr } from '../components/Qr.jsx';
import { History } from '../components/History.jsx';
import { useViewTitle } from '../components/Shell.jsx';

const LOCK_MS = 60000;
const loadMarkdown = () => import('../lazy/markdown.js');

function useCountdown(until) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (until <= Date.now()) return undefined;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [until]);
  const left = Math.max(0, Math.ceil((until - now) / 1000));
  return left > 0 ? `${Math.floor(left / 60)}:${String(left % 60).padStart(2, '0')}` : '';
}

// Opens a download in a new window straight from the click; answers false when it was blocked.
function openDownload(url) {
  const w = window.open(url, '_blank');
  if (!w) return false;
  try { w.opener = null; } catch { /* cross-origin window */ }
  return true;
}

function TextBody({ text }) {
  const [html, setHtml] = useState(null);
  useEffect(() => {
    let live = true;
    loadMarkdown().then((m) => { if (live) setHtml(m.renderMarkdown(text)); });
    return () => { live = false; };
  }, [text]);
  if (html === null) return <pre class="markdown plain">{text}</pre>;
  return <div class="markdown" dangerouslySetInnerHTML={{ __html: html }} />;
}

function ResultCard({ record }) {
  const { t } = useApp();
  const ref = useRef(null);
  const [blocked, setBlocked] = useState(false);
  const [qr, setQr] = useState(false);
  const url = record.isFile ? location.origin + record.link : '';
  useEffect(() => { ref.current?.focus(); setBlocked(false); setQr(false); }, [record]);
  return (
    <section class="card result-card" tabIndex={-1} ref={ref} aria-label={record.name}>
      {record.isFile ? (
        <div class="file-result">
          <div class="file-meta">
            <Icon name="file" />
            <div>
              <div class="file-name">{record.name}</div>
              <div class="muted mono">{formatBytes(record.size)}</div>
            </div>
          </div>
          <div class="actions">
            <button type="button" class="btn btn-primary" onClick={() => setBlocked(!openDownload(url))}>
              <Icon name="download" />{t('download')}
            </button>
            <button type="button" class="btn btn-secondary" aria-expanded={qr} onClick={() => setQr(!qr)}>
              <Icon name="qr" />{t('qr')}
            </button>
          </div>
          {blocked && <p><a href={url} target="_blank" rel="noopener">{t('openDownload')}</a></p>}
        </div>
      ) : (
        <div class="text-result">
          <TextBody text={record.text} />
          <div class="actions">
            <button type="button" class="btn btn-primary" onClick={async () => {
              const ok = await copyText(record.text);
              toast(ok ? 'success' : 'error', t(ok ? 'textCopied' : 'copyFailed'));
            }}><Icon name="copy" />{t('copyText')}</button>
            <button type="button" class="btn btn-secondary" onClick={() => saveTextFile(record.text, `${record.name}.txt`)}>
              <Icon name="download" />{t('saveTxt')}
            </button>
            <button type="button" class="btn btn-secondary" aria-expanded={qr} onClick={() => setQr(!qr)}>
              <Icon name="qr" />{t('qr')}
            </button>
          </div>
        </div>
      )}
      {qr && <Qr text={retrievedQrTarget(location.origin, record)} label={t('qrOf', { code: record.code })} />}
    </section>
  );
}

function RetrievedList({ onOpen }) {
  const { t, retrieved } = useApp();
  return (
    <History id="picked-title" title={t('pickedUpHere')} empty={t('pickedUpEmpty')} items={retrieved}
      keyOf={(r) => r.code} onOpen={onOpen}
      cells={(r) => [
        <span key="size" class="mono muted">{formatBytes(r.size)}</span>,
        <span key="time" class="mono muted">{formatClock(r.time)}</span>,
      ]}
      copyOf={(r) => (r.isFile ? location.origin + r.link : r.text)}
      qrOf={(r) => retrievedQrTarget(location.origin, r)} />
  );
}

export function Retrieve() {
  const { t, setRetrieved } = useApp();
  const heading = useRef(null);
  const input = useRef(null);
  const [code, setCode] = useState('');
  const [letters, setLetters] = useState(false);
  const [busy, setBusy] = useState(false);
  const [hint, setHint] = useState('');
  const [record, setRecord] = useState(null);
  const [lockUntil, setLockUntil] = useState(0);
  const countdown = useCountdown(lockUntil);
  useViewTitle(t('retrieveTitle'), heading);

  const inFlight = useRef(false);
  const submit = async (value) => {
    if (inFlight.current) return;
    if (value.length !== 5) {
      setHint(t('enterCode'));
      toast('error', t('enterCode'));
      return;
    }
    setHint('');
    setBusy(true);
    inFlight.current = true;
    loadMarkdown();
    const res = await request('POST', '/share/select/', { json: { code: value } });
    inFlight.current = false;
    setBusy(false);
    setCode('');
    if (input.current) input.current.value = '';
    if (isOk(res) && res.data.detail) {
      const d = res.data.detail;
      const isFile = isFileShare(d);
      const rec = {
        code: d.code || value, name: d.name, size: d.size, isFile,
        link: isFile ? d.text : '', text: isFile ? '' : d.text, time: Date.now(),
      };
      setRecord(rec);
      setRetrieved((list) => (list.some((r) => r.code === rec.code) ? list : [rec, ...list]));
      toast('success', t('retrieved'));
    } else if (isOk(res)) {
      toast('error', t('invalidCode'));
    } else {
      if (res.status === 404 || res.status === 400 || (res.status === 423 && lockUntil <= Date.now())) {
        setLockUntil(Date.now() + LOCK_MS);
      }
      toast('error', t('retrieveFailed') + failureText(res));
    }
  };

  const accept = (raw) => {
    const value = normaliseCode(raw);
    if (input.current && input.current.value !== value) input.current.value = value;
    setCode(value);
    if (/[A-Z]/.test(value)) setLetters(true);
    if (value.length === 5) submit(value);
    else if (value.length > 0) setHint('');
  };

  // A code in the address fills the field and sends it.
  useEffect(() => {
    const fromAddress = codeFromAddress(location.hash, location.search);
    if (fromAddress) {
      // Taken once: a reload must not use up another pickup of a counted share.
      history.replaceState(null, '', `${location.pathname}#/`);
      accept(fromAddress);
    }
    else if (matchMedia('(pointer: fine)').matches) input.current?.focus();
  }, []);

  return (
    <div class="view view-narrow">
      <h1 ref={heading} tabIndex={-1} class="view-title center">{t('codeLabel')}</h1>
      <form class="code-form" onSubmit={(e) => { e.preventDefault(); submit(code); }} noValidate>
        <label for="code-input" class="sr-only">{t('codeLabel')}</label>
        <div class={`code-field ${busy ? 'is-busy' : ''}`}>
          <div class="code-guides" aria-hidden="true">{[0, 1, 2, 3, 4].map((i) => <span key={i} />)}</div>
          <input id="code-input" ref={input} class="code-input mono" type="text" maxLength={5}
            autocomplete="off" autocapitalize="characters" spellcheck={false} enterkeyhint="go"
            inputMode={letters ? 'text' : 'numeric'} aria-describedby="code-hint"
            aria-invalid={hint ? 'true' : undefined} aria-busy={busy}
            onInput={(e) => { if (!e.isComposing) accept(e.currentTarget.value); }}
            onCompositionEnd={(e) => accept(e.currentTarget.value)} />
          {busy && <span class="spinner code-spinner" aria-label={t('loading')} />}
        </div>
        <p id="code-hint" class={hint ? 'field-error' : 'hint center'}>
          {hint || t('codeHint')}
          {' · '}
          <button type="button" class="link-btn" aria-label={letters ? t('keyboardDigits') : t('keyboardLetters')}
            onClick={() => { setLetters(!letters); input.current?.focus(); }}>{letters ? t('digits') : t('abc')}</button>
        </p>
        {countdown && <p class="muted center" aria-live="polite">{t('tryAgainIn', { time: countdown })}</p>}
      </form>
      {record && <ResultCard record={record} />}
      <RetrievedList onOpen={(r) => {
        if (r.isFile) openDownload(location.origin + r.link);
        else setRecord({ ...r });
      }} />
    </div>
  );
}
