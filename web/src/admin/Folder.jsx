// The server's own folder (data/local): files placed there by hand, each of which can be made into a
// share as if it had been uploaded, or removed.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useApp } from '../lib/context.js';
import { request, isOk, failureText } from '../lib/api.js';
import { toast } from '../lib/toasts.js';
import { formatSize } from '../lib/format.js';
import { pickupLink } from '../lib/pickup.js';
import { copyText } from '../lib/clipboard.js';
import { Dialog } from '../components/Dialog.jsx';
import { useViewTitle } from '../components/Shell.jsx';

function ShareDialog({ file, onClose }) {
  const { t, locale, config } = useApp();
  const styles = Array.isArray(config.expireStyle) && config.expireStyle.length ? config.expireStyle : ['day'];
  const [value, setValue] = useState('1');
  const [style, setStyle] = useState(styles[0]);
  const [busy, setBusy] = useState(false);
  const [shared, setShared] = useState(null);
  const [copied, setCopied] = useState(null);
  const share = async () => {
    setBusy(true);
    const res = await request('POST', '/admin/local/share',
      { json: { filename: file.file, expire_value: Number(value) || 1, expire_style: style } });
    setBusy(false);
    if (isOk(res) && res.data.detail?.code) setShared(res.data.detail.code);
    else if (res.status !== 401) toast('error', failureText(res, locale));
  };
  const link = shared ? pickupLink(location.origin, shared) : '';
  return (
    <Dialog title={t('shareFileOf', { name: file.file })} onClose={onClose}>
      {shared ? (
        <div class="folder-shared">
          <p role="status">{t('sharedAs', { code: shared })}</p>
          <input id="folder-link" class="input mono" readOnly value={link} aria-label={t('pickupLink')} />
          <div class="dialog-actions">
            <button type="button" class="btn btn-primary" onClick={async () => setCopied(await copyText(link))}>{t('copyLink')}</button>
          </div>
          {copied !== null && <p class={copied ? 'muted' : 'field-error'}>{t(copied ? 'linkCopied' : 'linkCopyFailed')}</p>}
        </div>
      ) : (
        <form onSubmit={(e) => { e.preventDefault(); share(); }}>
          <fieldset class="field unit-pair">
            <legend class="label">{t('keepsFor')}</legend>
            <div class="expiry-row">
              {style !== 'forever' && (
                <input id="folder-value" class="input expiry-value" type="number" min="1" value={value} aria-label={t('expireValue')}
                  onInput={(e) => setValue(e.currentTarget.value)} />
              )}
              <select class="input" value={style} aria-label={t('expireStyle')} onChange={(e) => setStyle(e.currentTarget.value)}>
                {styles.map((s) => <option key={s} value={s}>{t(`style_${s}`)}</option>)}
              </select>
            </div>
          </fieldset>
          <div class="dialog-actions">
            <button type="button" class="btn btn-secondary" onClick={onClose}>{t('cancel')}</button>
            <button type="submit" class="btn btn-primary" aria-busy={busy}>{busy && <span class="spinner" />}{t('shareFile')}</button>
          </div>
        </form>
      )}
    </Dialog>
  );
}

function DeleteDialog({ file, onClose, onDeleted }) {
  const { t, locale } = useApp();
  const [busy, setBusy] = useState(false);
  const remove = async () => {
    setBusy(true);
    const res = await request('DELETE', '/admin/local/delete', { json: { filename: file.file } });
    setBusy(false);
    if (isOk(res)) { toast('success', t('deleted')); onDeleted(); } else if (res.status !== 401) toast('error', failureText(res, locale));
  };
  return (
    <Dialog title={t('deleteFileOf', { name: file.file })} onClose={onClose}>
      <p>{t('deleteFileConfirm', { name: file.file })}</p>
      <div class="dialog-actions">
        <button type="button" class="btn btn-secondary" data-autofocus onClick={onClose}>{t('cancel')}</button>
        <button type="button" class="btn btn-danger" aria-busy={busy} onClick={remove}>{busy && <span class="spinner" />}{t('delete')}</button>
      </div>
    </Dialog>
  );
}

export function Folder() {
  const { t, locale } = useApp();
  const heading = useRef(null);
  const [files, setFiles] = useState(null);
  const [sharing, setSharing] = useState(null);
  const [deleting, setDeleting] = useState(null);
  useViewTitle(t('folder'), heading);
  const load = () => request('GET', '/admin/local/lists').then((res) => {
    // The server answers null for a folder with no files.
    if (isOk(res)) setFiles(Array.isArray(res.data.detail) ? res.data.detail : []);
    else if (res.status !== 401) toast('error', failureText(res, locale));
  });
  useEffect(() => { load(); }, []);
  return (
    <div class="view view-wide">
      <h1 ref={heading} tabIndex={-1} class="view-title">{t('folder')}</h1>
      <p class="muted">{t('folderHint')}</p>
      <div class="table-wrap card" aria-busy={!files}>
        <table class="shares folder">
          <thead>
            <tr>
              <th scope="col">{t('colName')}</th><th scope="col">{t('colModified')}</th>
              <th scope="col" class="num">{t('size')}</th><th scope="col"><span class="sr-only">{t('actions')}</span></th>
            </tr>
          </thead>
          <tbody>
            {files && files.length === 0 && <tr><td colSpan={4} class="muted empty">{t('folderEmpty')}</td></tr>}
            {(files || []).map((f) => (
              <tr key={f.file}>
                <td class="name" data-label={t('colName')}>{f.file}</td>
                <td class="mono" data-label={t('colModified')}>{f.ctime}</td>
                <td class="num mono" data-label={t('size')}>{formatSize(f.size)}</td>
                <td class="row-actions">
                  <button type="button" class="btn btn-secondary btn-small" aria-label={t('shareFileOf', { name: f.file })}
                    onClick={() => setSharing(f)}>{t('shareFile')}</button>
                  <button type="button" class="btn btn-quiet btn-small" aria-label={t('deleteFileOf', { name: f.file })}
                    onClick={() => setDeleting(f)}>{t('delete')}</button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {sharing && <ShareDialog file={sharing} onClose={() => setSharing(null)} />}
      {deleting && <DeleteDialog file={deleting} onClose={() => setDeleting(null)} onDeleted={() => { setDeleting(null); load(); }} />}
    </div>
  );
}
