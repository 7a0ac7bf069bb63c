import { useEffect, useRef, useState } from 'preact/hooks';
import { useApp } from '../lib/context.js';
import { request, isOk, failureText } from '../lib/api.js';
import { storage, KEYS } from '../lib/storage.js';
import { navigate } from '../lib/route.js';
import { takeSignInNote } from '../lib/session.js';
import { Icon } from '../components/icons.jsx';
import { DisplayButton, useViewTitle } from '../components/Shell.jsx';

export function PasswordInput({ id, value, onInput, describedBy, invalid, inputRef, autocomplete, placeholder }) {
  const { t, locale } = useApp();
  const [shown, setShown] = useState(false);
  return (
    <div class="password">
      <input id={id} ref={inputRef} class="input" type={shown ? 'text' : 'password'} value={value}
        autocomplete={autocomplete} placeholder={placeholder} aria-describedby={describedBy} aria-invalid={invalid ? 'true' : undefined}
        onInput={(e) => onInput(e.currentTarget.value)} />
      <button type="button" class="icon-btn" aria-pressed={shown} aria-label={t(shown ? 'hidePassword' : 'showPassword')}
        title={t(shown ? 'hidePassword' : 'showPassword')} onClick={() => setShown(!shown)}>
        <Icon name={shown ? 'eyeOff' : 'eye'} />
      </button>
    </div>
  );
}

export function Login() {
  const { t, locale } = useApp();
  const heading = useRef(null);
  const field = useRef(null);
  const [password, setPassword] = useState('');
  const [error, setError] = useState(() => (takeSignInNote() ? 'signInAgain' : ''));
  const [errorText, setErrorText] = useState('');
  const [busy, setBusy] = useState(false);
  useViewTitle(t('loginTitle'), heading);
  useEffect(() => { field.current?.focus(); }, []);

  const fail = (text) => {
    setError('');
    setErrorText(text);
    field.current?.focus();
  };

  const submit = async (e) => {
    e.preventDefault();
    if (busy) return;
    if (password.length === 0) return fail(t('passwordEmpty'));
    if (password.length < 6) return fail(t('passwordShort'));
    setBusy(true);
    const res = await request('POST', '/admin/login', { json: { password } });
    setBusy(false);
    const token = res.data?.detail?.token;
    if (isOk(res) && token) {
      storage.set(KEYS.token, token);
      navigate('/admin');
    } else if (isOk(res)) {
      fail(t('noToken'));
    } else {
      fail(failureText(res, locale));
    }
  };

  const message = errorText || (error ? t(error) : '');
  return (
    <main id="main" tabIndex={-1} class="login-page">
      <div class="login-top"><a href="#/">{t('pickUp')}</a><DisplayButton /></div>
      <form class="card login-card" onSubmit={submit} noValidate>
        <h1 ref={heading} tabIndex={-1} class="view-title">{t('loginTitle')}</h1>
        <div class="field">
          <label for="password" class="label">{t('password')}</label>
          <PasswordInput id="password" inputRef={field} value={password} onInput={setPassword}
            describedBy={message ? 'password-error' : undefined} invalid={!!errorText} autocomplete="current-password" />
          {message && <p id="password-error" class="field-error">{message}</p>}
        </div>
        <button type="submit" class="btn btn-primary btn-block" aria-busy={busy}>
          {busy && <span class="spinner" />}{t('signIn')}
        </button>
      </form>
    </main>
  );
}
