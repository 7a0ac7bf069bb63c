import { useEffect, useRef, useState } from 'preact/hooks';
import { useApp } from '../lib/context.js';
import { request, isOk, failureText } from '../lib/api.js';
import { toast } from '../lib/toasts.js';
import { sizeToForm, sizeFromForm, secondsToForm, secondsFromForm, orderStyles, settingsProblem, SIZE_UNITS, TIME_UNITS } from '../lib/settings.js';
import { PasswordInput } from './Login.jsx';
import { storage, KEYS } from '../lib/storage.js';
import { useViewTitle } from '../components/Shell.jsx';

const ALL_STYLES = ['day', 'hour', 'minute', 'forever', 'count'];
const SHOWN = new Set(['name', 'description', 'keywords', 'notify_title', 'notify_content', 'page_explain', 'robotsText',
  'openUpload', 'enableChunk', 'uploadSize', 'max_save_seconds', 'expireStyle', 'admin_token', 'themesSelect',
  'background', 'opacity', 'showAdminAddr', 'themesChoices', 'trusted_proxies', 'client_ip_header']);
// Kept by the server for itself (a password change raises it); not for editing.
const SERVER_OWN = new Set(['token_generation']);
// Stored secrets of other storage back-ends: shown masked, with a reveal button.
const SECRETS = new Set(['s3_secret_access_key', 'webdav_password', 'onedrive_password']);
const IP_HEADERS = ['auto', 'X-Forwarded-For', 'X-Real-IP', 'none'];
// What the server reads out in place of the password and of a stored secret; sent back, it keeps them.
export const MASKED = '********';

// The list of trusted proxies is edited as one address or range per line.
export const linesToList = (text) => String(text ?? '').split(/[\n,]/).map((x) => x.trim()).filter(Boolean);
const listToLines = (list) => (Array.isArray(list) ? list.join('\n') : String(list ?? ''));

// Asks before leaving the settings with unsaved changes: closing the tab, and links inside the app.
function useLeaveGuard(dirty, question) {
  useEffect(() => {
    if (!dirty) return undefined;
    const beforeUnload = (e) => { e.preventDefault(); e.returnValue = question; return question; };
    const onClick = (e) => {
      const link = e.target.closest?.('a[href^="#"]');
      if (link && !confirm(question)) { e.preventDefault(); e.stopPropagation(); }
    };
    addEventListener('beforeunload', beforeUnload);
    document.addEventListener('click', onClick, true);
    return () => { removeEventListener('beforeunload', beforeUnload); document.removeEventListener('click', onClick, true); };
  }, [dirty, question]);
}

// The form's own view of the stored settings: number + unit pairs and the style choice.
function toForm(detail) {
  const size = sizeToForm(detail.uploadSize);
  const life = secondsToForm(detail.max_save_seconds);
  const styles = Array.isArray(detail.expireStyle) ? detail.expireStyle.map(String) : [];
  return {
    values: { ...detail },
    sizeValue: String(size.value), sizeUnit: size.unit, sizeTouched: false,
    lifeValue: String(life.value), lifeUnit: life.unit,
    styles, defaultStyle: styles[0] || 'day',
    currentPassword: '',
  };
}

// A new admin password typed in: the masked value (or an emptied field) keeps the one there is.
const newPassword = (values) => (values.admin_token === MASKED || values.admin_token === '' ? null : values.admin_token);

// The whole object that goes back to the server.
function fromForm(form) {
  const out = { ...form.values };
  // An untouched size keeps its exact stored value; the shown figure is rounded.
  if (form.sizeTouched) out.uploadSize = sizeFromForm(form.sizeValue, form.sizeUnit);
  out.max_save_seconds = secondsFromForm(form.lifeValue, form.lifeUnit);
  out.expireStyle = orderStyles(ALL_STYLES.concat(form.styles.filter((s) => !ALL_STYLES.includes(s))),
    form.styles, form.defaultStyle);
  const opacity = Number(out.opacity);
  if (out.opacity !== '' && Number.isFinite(opacity)) out.opacity = opacity;
  // A password change needs the current one; left out, the password stays as it is.
  if (newPassword(out) === null) delete out.admin_token;
  else out.current_password = form.currentPassword;
  return out;
}

// The ids that describe a field: its error first, then its hint.
const describedBy = (id, hint, error) => [error && `${id}-error`, hint && `${id}-hint`].filter(Boolean).join(' ') || undefined;

function TextField({ id, label, value, onChange, multiline, hint, error }) {
  const common = {
    id, value: value ?? '', 'aria-describedby': describedBy(id, hint, error), 'aria-invalid': error ? 'true' : undefined,
    onInput: (e) => onChange(e.currentTarget.value),
  };
  return (
    <div class="field">
      <label for={id} class="label">{label}</label>
      {multiline ? <textarea class="input textarea" rows={3} {...common} /> : <input class="input" {...common} />}
      {error && <p id={`${id}-error`} class="field-error" role="alert">{error}</p>}
      {hint && <p id={`${id}-hint`} class="hint">{hint}</p>}
    </div>
  );
}

function Switch({ id, label, checked, onChange }) {
  return (
    <label class="switch" for={id}>
      <input id={id} type="checkbox" checked={checked} onChange={(e) => onChange(e.currentTarget.checked)} />
      <span>{label}</span>
    </label>
  );
}

function UnitPair({ id, label, value, unit, units, unitLabel, onValue, onUnit, hint }) {
  return (
    <fieldset class="field unit-pair">
      <legend class="label">{label}</legend>
      <div class="expiry-row">
        <input id={id} class="input expiry-value" type="number" min={0} step="any" value={value}
          aria-label={label} aria-describedby={hint ? `${id}-hint` : undefined} onInput={(e) => onValue(e.currentTarget.value)} />
        <select class="input" aria-label={`${label} (${unitLabel(unit)})`} value={unit} onChange={(e) => onUnit(e.currentTarget.value)}>
          {units.map((u) => <option key={u} value={u}>{unitLabel(u)}</option>)}
        </select>
      </div>
      {hint && <p id={`${id}-hint`} class="hint">{hint}</p>}
    </fieldset>
  );
}

export function Settings() {
  const { t, locale, reloadConfig } = useApp();
  const heading = useRef(null);
  const [original, setOriginal] = useState(null);
  const [form, setForm] = useState(null);
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState('');
  // What stops the form from being sent, shown at its field: { field, key, params }.
  const [problem, setProblem] = useState(null);
  const statusRef = useRef(null);
  useViewTitle(t('settings'), heading);
  const dirty = !!form && JSON.stringify(fromForm(form)) !== JSON.stringify(fromForm(original));
  useLeaveGuard(dirty, t('leaveUnsaved'));

  const load = () => request('GET', '/admin/config/get').then((res) => {
    if (isOk(res) && res.data.detail) {
      const f = toForm(res.data.detail);
      setOriginal(f);
      setForm(f);
    } else if (res.status !== 401) toast('error', failureText(res, locale));
  });
  useEffect(() => { load(); }, []);

  if (!form) {
    return (
      <div class="view view-wide">
        <h1 ref={heading} tabIndex={-1} class="view-title">{t('settings')}</h1>
        <p class="muted" aria-busy="true">{t('loading')}</p>
      </div>
    );
  }

  const v = form.values;
  const setValue = (key) => (value) => {
    if (problem?.field === key) setProblem(null);
    setForm((f) => ({ ...f, values: { ...f.values, [key]: value } }));
  };
  const problemAt = (key) => (problem?.field === key ? t(problem.key, problem.params) : '');
  const setFlag = (key) => (on) => setForm((f) => ({ ...f, values: { ...f.values, [key]: on ? 1 : 0 } }));
  const themes = Array.isArray(v.themesChoices) ? v.themesChoices : [];
  const others = Object.keys(v).filter((k) => !SHOWN.has(k) && !SERVER_OWN.has(k)).sort();
  const styleList = ALL_STYLES.concat(form.styles.filter((s) => !ALL_STYLES.includes(s)));

  const save = async () => {
    const found = settingsProblem(form.values);
    setProblem(found);
    if (found) {
      document.getElementById(`set-${found.field}`)?.focus();
      return;
    }
    setBusy(true);
    const changed = newPassword(form.values);
    const res = await request('PATCH', '/admin/config/update', { json: fromForm(form) });
    // A new password ends every token issued before it, this page's own too: sign in again with it.
    const signedIn = isOk(res) && changed !== null
      ? await request('POST', '/admin/login', { json: { password: String(changed) } }) : null;
    if (signedIn && isOk(signedIn) && signedIn.data?.detail?.token) storage.set(KEYS.token, signedIn.data.detail.token);
    setBusy(false);
    if (isOk(res)) {
      // The frame and the public pages show the new name and texts at once.
      await Promise.all([load(), reloadConfig()]);
      // The save bar goes away with the changes; focus lands on the line that says what happened.
      setStatus(t('settingsSaved'));
      requestAnimationFrame(() => statusRef.current?.focus());
    } else if (res.status !== 401) toast('error', failureText(res, locale));
  };

  const text = (key, multiline, hint) => (
    <TextField id={`set-${key}`} label={t(`set_${key}`)} value={v[key]} onChange={setValue(key)} multiline={multiline} hint={hint}
      error={problemAt(key)} />
  );

  return (
    <div class="view view-wide settings">
      <h1 ref={heading} tabIndex={-1} class="view-title">{t('settings')}</h1>
      <form onSubmit={(e) => { e.preventDefault(); save(); }} noValidate>
        <section class="card settings-card" aria-labelledby="card-site">
          <h2 id="card-site" class="card-title">{t('cardSite')}</h2>
          <div class="grid-2">
            {text('name')}{text('description')}{text('keywords')}{text('notify_title')}
          </div>
          {text('notify_content', true)}{text('page_explain', true)}{text('robotsText', true)}
        </section>

        <section class="card settings-card" aria-labelledby="card-uploads">
          <h2 id="card-uploads" class="card-title">{t('cardUploads')}</h2>
          <div class="grid-2">
            <Switch id="set-openUpload" label={t('set_openUpload')} checked={Number(v.openUpload) === 1} onChange={setFlag('openUpload')} />
            <Switch id="set-enableChunk" label={t('set_enableChunk')} checked={Number(v.enableChunk) !== 0} onChange={setFlag('enableChunk')} />
            <UnitPair id="set-uploadSize" label={t('set_uploadSize')} value={form.sizeValue} unit={form.sizeUnit}
              units={Object.keys(SIZE_UNITS)} unitLabel={(u) => u}
              onValue={(x) => setForm((f) => ({ ...f, sizeValue: x, sizeTouched: true }))}
              onUnit={(u) => setForm((f) => ({ ...f, sizeUnit: u, sizeTouched: true }))} />
            <UnitPair id="set-max_save_seconds" label={t('set_max_save_seconds')} value={form.lifeValue} unit={form.lifeUnit}
              units={Object.keys(TIME_UNITS)} unitLabel={(u) => t(`unit_${u}`)} hint={t('zeroMeansWeek')}
              onValue={(x) => setForm((f) => ({ ...f, lifeValue: x }))} onUnit={(u) => setForm((f) => ({ ...f, lifeUnit: u }))} />
          </div>
          <fieldset class="field styles">
            <legend class="label">{t('set_expireStyle')}</legend>
            {styleList.map((s) => (
              <div class="style-row" key={s}>
                <label class="check">
                  <input type="checkbox" checked={form.styles.includes(s)} onChange={(e) => {
                    const on = e.currentTarget.checked;
                    setForm((f) => {
                      const styles = on ? [...f.styles, s] : f.styles.filter((x) => x !== s);
                      const defaultStyle = !on && f.defaultStyle === s ? (styles[0] || 'day') : f.defaultStyle;
                      return { ...f, styles, defaultStyle };
                    });
                  }} />
                  <span>{t(`style_${s}`)}</span>
                </label>
                <label class="radio">
                  <input type="radio" name="default-style" checked={form.defaultStyle === s} disabled={!form.styles.includes(s)}
                    onChange={() => setForm((f) => ({ ...f, defaultStyle: s }))} />
                  <span>{t('defaultStyle')}</span>
                </label>
              </div>
            ))}
          </fieldset>
        </section>

        <section class="card settings-card" aria-labelledby="card-security">
          <h2 id="card-security" class="card-title">{t('cardSecurity')}</h2>
          <div class="field">
            <label for="set-admin_token" class="label">{t('set_admin_token')}</label>
            <PasswordInput id="set-admin_token" value={newPassword(v) ?? ''} placeholder={t('passwordUnchanged')}
              onInput={(x) => setValue('admin_token')(x === '' ? MASKED : x)}
              describedBy="set-admin_token-hint" autocomplete="new-password" />
            <p id="set-admin_token-hint" class="hint">{t('adminTokenHint')}</p>
          </div>
          {newPassword(v) !== null && (
            <div class="field">
              <label for="set-current_password" class="label">{t('set_current_password')}</label>
              <PasswordInput id="set-current_password" value={form.currentPassword}
                onInput={(x) => setForm((f) => ({ ...f, currentPassword: x }))}
                describedBy="set-current_password-hint" autocomplete="current-password" />
              <p id="set-current_password-hint" class="hint">{t('currentPasswordHint')}</p>
            </div>
          )}
        </section>

        <section class="card settings-card" aria-labelledby="card-look">
          <h2 id="card-look" class="card-title">{t('cardLook')}</h2>
          <div class="grid-2">
            <div class="field">
              <label for="set-themesSelect" class="label">{t('set_themesSelect')}</label>
              <select id="set-themesSelect" class="input" value={v.themesSelect} onChange={(e) => setValue('themesSelect')(e.currentTarget.value)}>
                {!themes.some((th) => th.key === v.themesSelect) && <option value={v.themesSelect}>{v.themesSelect}</option>}
                {themes.map((th) => <option key={th.key} value={th.key}>{th.name} {th.version ? `(${th.version})` : ''}</option>)}
              </select>
            </div>
            {text('background')}
            <div class="field">
              <label for="set-opacity" class="label">{t('set_opacity')}</label>
              <input id="set-opacity" class="input" type="number" min={0} max={1} step={0.05} value={v.opacity}
                onInput={(e) => setValue('opacity')(e.currentTarget.value)} />
            </div>
            <Switch id="set-showAdminAddr" label={t('set_showAdminAddr')} checked={Number(v.showAdminAddr) === 1} onChange={setFlag('showAdminAddr')} />
          </div>
        </section>

        <section class="card settings-card" aria-labelledby="card-network">
          <h2 id="card-network" class="card-title">{t('cardNetwork')}</h2>
          <div class="field">
            <label for="set-trusted_proxies" class="label">{t('set_trusted_proxies')}</label>
            <textarea id="set-trusted_proxies" class="input textarea mono" rows={3}
              aria-describedby={describedBy('set-trusted_proxies', true, problemAt('trusted_proxies'))}
              aria-invalid={problemAt('trusted_proxies') ? 'true' : undefined}
              placeholder={'127.0.0.1\n10.0.0.0/8'} value={listToLines(v.trusted_proxies)}
              onInput={(e) => setValue('trusted_proxies')(linesToList(e.currentTarget.value))} />
            {problemAt('trusted_proxies') && (
              <p id="set-trusted_proxies-error" class="field-error" role="alert">{problemAt('trusted_proxies')}</p>
            )}
            <p id="set-trusted_proxies-hint" class="hint">{t('trustedProxiesHint')}</p>
          </div>
          <div class="field">
            <label for="set-client_ip_header" class="label">{t('set_client_ip_header')}</label>
            <select id="set-client_ip_header" class="input" aria-describedby="set-client_ip_header-hint"
              value={v.client_ip_header ?? 'auto'} onChange={(e) => setValue('client_ip_header')(e.currentTarget.value)}>
              {IP_HEADERS.map((h) => <option key={h} value={h}>{h === 'auto' || h === 'none' ? t(`ipHeader_${h}`) : h}</option>)}
            </select>
            <p id="set-client_ip_header-hint" class="hint">{t('clientIpHeaderHint')}</p>
          </div>
        </section>

        {others.length > 0 && (
          <details class="card settings-card">
            <summary class="card-title">{t('cardOther')}</summary>
            <div class="grid-2">
              {others.map((key) => (typeof v[key] === 'object' && v[key] !== null ? null : SECRETS.has(key) ? (
                <div class="field" key={key}>
                  <label for={`set-${key}`} class="label mono">{key}</label>
                  <PasswordInput id={`set-${key}`} value={v[key] ?? ''} onInput={setValue(key)} autocomplete="off" />
                </div>
              ) : (
                <div class="field" key={key}>
                  <label for={`set-${key}`} class="label mono">{key}</label>
                  <input id={`set-${key}`} class="input" type={typeof original.values[key] === 'number' ? 'number' : 'text'}
                    value={v[key] ?? ''} onInput={(e) => {
                      const raw = e.currentTarget.value;
                      setValue(key)(typeof original.values[key] === 'number' && raw !== '' ? Number(raw) : raw);
                    }} />
                </div>
              )))}
            </div>
          </details>
        )}

        <p ref={statusRef} tabIndex={-1} class="muted save-status" role="status">{dirty ? '' : status}</p>
        {dirty && (
          <div class="save-bar" role="region" aria-label={t('unsaved')}>
            <span>{t('unsaved')}</span>
            <button type="button" class="btn btn-quiet" onClick={() => setForm(original)}>{t('discard')}</button>
            <button type="submit" class="btn btn-primary" aria-busy={busy}>{busy && <span class="spinner" />}{t('saveSettings')}</button>
          </div>
        )}
      </form>
    </div>
  );
}
