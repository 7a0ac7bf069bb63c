import { useEffect, useRef, useState } from 'preact/hooks';
import { useApp } from '../lib/context.js';
import { request, isOk, failureText } from '../lib/api.js';
import { toast } from '../lib/toasts.js';
import { formatMB, formatDateTime, toLocalInputValue, localInputToUtcText } from '../lib/format.js';
import { Dialog } from '../components/Dialog.jsx';
import { Icon } from '../components/icons.jsx';
import { useViewTitle } from '../components/Shell.jsx';
import { storage, KEYS } from '../lib/storage.js';
import { serverText } from '../lib/i18n.js';
import { saveBlob, saveTextFile } from '../lib/clipboard.js';
import { PasswordMarks, PasswordEditFields, passwordChange } from './SharePasswordEdit.jsx';

const PAGE_SIZE = 10;

function EditDialog({ share, onClose, onSaved }) {
  const { t, locale } = useApp();
  const initialExpiry = toLocalInputValue(share.expired_at);
  const [form, setForm] = useState({
    code: share.code, prefix: share.prefix, suffix: share.suffix,
    expiresAt: initialExpiry, expiredCount: String(share.expired_count),
  });
  const [passwordEdit, setPasswordEdit] = useState({ password: '', remove: false, unlock: false });
  const [busy, setBusy] = useState(false);
  const set = (key) => (e) => {
    const value = e.currentTarget.value;
    setForm((f) => ({ ...f, [key]: value }));
  };
  const save = async (e) => {
    e.preventDefault();
    setBusy(true);
    // The expiry is only sent when it was changed: the server reads it as UTC
    // "YYYY-MM-DD HH:MM:SS", and an empty text keeps the stored value.
    const expiredAt = form.expiresAt !== initialExpiry ? localInputToUtcText(form.expiresAt) : '';
    const res = await request('PATCH', '/admin/file/update', {
      json: {
        id: share.id, code: form.code, prefix: form.prefix, suffix: form.suffix,
        expired_at: expiredAt, expired_count: parseInt(form.expiredCount, 10) || 0,
        ...passwordChange(passwordEdit),
      },
    });
    setBusy(false);
    if (isOk(res)) { toast('success', t('saved')); onSaved(); } else if (res.status !== 401) toast('error', failureText(res, locale));
  };
  const field = (id, label, input, hint) => (
    <div class="field">
      <label for={id} class="label">{label}</label>
      {input}
      {hint && <p class="hint" id={`${id}-hint`}>{hint}</p>}
    </div>
  );
  return (
    <Dialog title={t('editShare', { code: share.code })} onClose={onClose}>
      <form onSubmit={save} class="dialog-form">
        {field('edit-code', t('fieldCode'), <input id="edit-code" class="input mono" value={form.code} onInput={set('code')} />)}
        {field('edit-prefix', t('fieldPrefix'), <input id="edit-prefix" class="input" value={form.prefix} onInput={set('prefix')} />)}
        {field('edit-suffix', t('fieldSuffix'), <input id="edit-suffix" class="input" value={form.suffix} onInput={set('suffix')} />)}
        {field('edit-expires', t('fieldExpiresAt'),
          <input id="edit-expires" class="input" type="datetime-local" value={form.expiresAt}
            aria-describedby="edit-expires-hint" onInput={set('expiresAt')} />, t('expiresAtHint'))}
        {field('edit-count', t('fieldExpiredCount'),
          <input id="edit-count" class="input" type="number" step={1} value={form.expiredCount}
            aria-describedby="edit-count-hint" onInput={set('expiredCount')} />, t('expiredCountHint'))}
        <PasswordEditFields share={share} edit={passwordEdit} onChange={setPasswordEdit} />
        <div class="dialog-actions">
          <button type="button" class="btn btn-secondary" onClick={onClose}>{t('cancel')}</button>
          <button type="submit" class="btn btn-primary" aria-busy={busy}>{busy && <span class="spinner" />}{t('save')}</button>
        </div>
      </form>
    </Dialog>
  );
}

function DeleteDialog({ share, onClose, onDeleted }) {
  const { t, locale } = useApp();
  const [busy, setBusy] = useState(false);
  const remove = async () => {
    setBusy(true);
    const res = await request('DELETE', '/admin/file/delete', { json: { id: share.id } });
    setBusy(false);
    if (isOk(res)) { toast('success', t('deleted')); onDeleted(); } else if (res.status !== 401) toast('error', failureText(res, locale));
  };
  return (
    <Dialog title={t('deleteShare', { code: share.code })} onClose={onClose}>
      <p>{t('deleteConfirm', { name: share.prefix + share.suffix, code: share.code })}</p>
      <div class="dialog-actions">
        <button type="button" class="btn btn-secondary" data-autofocus onClick={onClose}>{t('cancel')}</button>
        <button type="button" class="btn btn-danger" aria-busy={busy} onClick={remove}>{busy && <span class="spinner" />}{t('delete')}</button>
      </div>
    </Dialog>
  );
}

// A text share opened from the list: shown to read, with the same Save as .txt the pickup view has.
function TextDialog({ share, text, onClose }) {
  const { t } = useApp();
  return (
    <Dialog title={t('textOf', { code: share.code })} onClose={onClose}>
      <pre class="raw-text admin-text" tabIndex={0}>{text}</pre>
      <div class="actions">
        <button type="button" class="btn btn-secondary" onClick={() => saveTextFile(text, `${share.code}.txt`)}>{t('saveTxt')}</button>
      </div>
    </Dialog>
  );
}

// Downloads a share with the administrator's token (the admin download needs the header, so it
// cannot be a plain link) and hands it to the browser under its own name; a text share's text goes
// to onText instead, to be shown.
async function openShare(share, t, locale, onText) {
  const token = storage.get(KEYS.token);
  try {
    const res = await fetch(`/admin/file/download?id=${encodeURIComponent(share.id)}`,
      { headers: token ? { Authorization: `Bearer ${token}` } : {} });
    const type = res.headers.get('Content-Type') || '';
    if (type.startsWith('application/json')) {
      // A text share comes back as the reply's detail; a refusal as its message.
      const body = await res.json().catch(() => null);
      if (res.ok && body?.code === 200 && typeof body.detail === 'string') {
        onText(body.detail);
      } else {
        toast('error', serverText(locale, body?.message || `HTTP ${res.status}`));
      }
      return;
    }
    if (!res.ok) { toast('error', `HTTP ${res.status}`); return; }
    saveBlob(await res.blob(), `${share.prefix}${share.suffix}` || share.code);
  } catch (err) {
    toast('error', String(err?.message || err));
  }
}

export function Shares() {
  const { t, locale } = useApp();
  const heading = useRef(null);
  const [page, setPage] = useState(1);
  const [typed, setTyped] = useState('');
  const [keyword, setKeyword] = useState('');
  const [list, setList] = useState(null);
  const [total, setTotal] = useState(0);
  const [editing, setEditing] = useState(null);
  const [deleting, setDeleting] = useState(null);
  const [reading, setReading] = useState(null);
  const [reload, setReload] = useState(0);
  // After an edit or a delete the list reloads; focus goes back to the saved row, or to the heading.
  const focusAfter = useRef(null);
  useViewTitle(t('shares'), heading);

  useEffect(() => {
    let live = true;
    setList(null);
    const q = new URLSearchParams({ page: String(page), size: String(PAGE_SIZE), keyword });
    request('GET', `/admin/file/list?${q}`).then((res) => {
      if (!live) return;
      if (isOk(res)) {
        const data = res.data.detail?.data || [];
        // A page emptied by a delete steps back to the one before.
        if (data.length === 0 && page > 1) { setPage(page - 1); return; }
        setList(data);
        const target = focusAfter.current;
        focusAfter.current = null;
        if (target) {
          requestAnimationFrame(() => (document.getElementById(target) || heading.current)?.focus());
        }
        setTotal(res.data.detail?.total || 0);
      } else {
        setList([]);
        if (res.status !== 401) toast('error', failureText(res, locale));
      }
    });
    return () => { live = false; };
  }, [page, keyword, reload]);

  // Searching waits for a 400 ms pause in typing (or Enter) and returns to page 1.
  useEffect(() => {
    if (typed === keyword) return undefined;
    const timer = setTimeout(() => { setKeyword(typed); setPage(1); }, 400);
    return () => clearTimeout(timer);
  }, [typed]);

  const pages = Math.max(1, Math.ceil(total / PAGE_SIZE));
  const refresh = () => setReload((n) => n + 1);
  const rows = list || Array.from({ length: Math.min(PAGE_SIZE, Math.max(total - (page - 1) * PAGE_SIZE, 3)) }, () => null);

  return (
    <div class="view view-wide">
      <div class="view-head">
        <h1 ref={heading} tabIndex={-1} class="view-title">{t('shares')}</h1>
        <form role="search" class="search" onSubmit={(e) => { e.preventDefault(); setKeyword(typed); setPage(1); }}>
          <Icon name="search" />
          <input type="search" class="input" aria-label={t('searchByName')} placeholder={t('searchByName')}
            value={typed} onInput={(e) => setTyped(e.currentTarget.value)} />
          {typed && <button type="button" class="icon-btn" aria-label={t('clearSearch')} title={t('clearSearch')}
            onClick={() => { setTyped(''); setKeyword(''); setPage(1); }}><Icon name="close" size={18} /></button>}
        </form>
      </div>
      <div class="table-wrap card" aria-busy={!list}>
        <table class="shares">
          <thead>
            <tr>
              <th scope="col">{t('colCode')}</th><th scope="col">{t('colName')}</th>
              <th scope="col" class="num">{t('colSize')}</th><th scope="col">{t('colText')}</th>
              <th scope="col">{t('colExpires')}</th><th scope="col"><span class="sr-only">{t('actions')}</span></th>
            </tr>
          </thead>
          <tbody>
            {rows.map((s, i) => (s ? (
              <tr key={s.id}>
                <td class="mono" data-label={t('colCode')}>{s.code}</td>
                <td class="name" data-label={t('colName')}>
                  {/* An end-to-end share's name and content are known to its two people only. */}
                  {s.e2e ? <span class="badge e2e-badge"><Icon name="lock" size={14} />{t('e2eBadge')}</span>
                    : s.text && s.prefix === 'Text' && !s.suffix ? t('textShare') : `${s.prefix}${s.suffix}`}
                  {s.files > 0 && <span class="badge bundle-badge">{t('bundleCount', { n: s.files })}</span>}
                  {' '}<PasswordMarks share={s} />
                </td>
                <td class="num mono" data-label={t('colSize')}>{formatMB(s.size)}</td>
                <td class="muted text-cell" data-label={t('colText')}>{s.text ? s.text.slice(0, 40) : '-'}</td>
                <td class="mono" data-label={t('colExpires')}>
                  {s.expired_at ? formatDateTime(s.expired_at) : s.expired_count > 0 ? null : <span class="badge">{t('forever')}</span>}
                  {s.expired_count > 0 && <span class="badge">{t('pickupsLeft', { n: s.expired_count })}</span>}
                </td>
                <td class="row-actions">
                  {!s.e2e && (
                    <button type="button" class="btn btn-quiet btn-small" aria-label={`${t('openShare')} ${s.code}`}
                      onClick={() => openShare(s, t, locale, (text) => setReading({ share: s, text }))}>{t('openShare')}</button>
                  )}
                  <button type="button" id={`edit-${s.id}`} class="btn btn-quiet btn-small" aria-label={t('editShare', { code: s.code })}
                    onClick={() => setEditing(s)}>{t('edit')}</button>
                  <button type="button" class="btn btn-quiet btn-small danger-text" aria-label={t('deleteShare', { code: s.code })}
                    onClick={() => setDeleting(s)}>{t('delete')}</button>
                </td>
              </tr>
            ) : (
              <tr key={`sk${i}`} class="skeleton"><td colSpan={6}><span /></td></tr>
            )))}
            {list && list.length === 0 && <tr><td colSpan={6} class="muted empty">{t('noShares')}</td></tr>}
          </tbody>
        </table>
      </div>
      <div class="pager">
        <span class="muted">{t('totalShares', { n: total })}</span>
        <nav class="pager-buttons" aria-label={t('shares')}>
          <button type="button" class="btn btn-secondary btn-small" disabled={page <= 1}
            aria-label={t('prevPage')} onClick={() => setPage(page - 1)}>‹</button>
          <span class="mono" aria-live="polite">{page} / {pages}</span>
          <button type="button" class="btn btn-secondary btn-small" disabled={page >= pages}
            aria-label={t('nextPage')} onClick={() => setPage(page + 1)}>›</button>
        </nav>
      </div>
      {editing && <EditDialog share={editing} onClose={() => setEditing(null)} onSaved={() => { focusAfter.current = `edit-${editing.id}`; setEditing(null); refresh(); }} />}
      {reading && <TextDialog share={reading.share} text={reading.text} onClose={() => setReading(null)} />}
      {deleting && <DeleteDialog share={deleting} onClose={() => setDeleting(null)} onDeleted={() => { focusAfter.current = 'shares-title'; setDeleting(null); refresh(); }} />}
    </div>
  );
}
