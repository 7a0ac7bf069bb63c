// A share's password: the sender's optional field, and the receiver's prompt after a code that needs one.
// The password lives in the component's state only: never in the address, the history or storage.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useApp } from '../lib/context.js';
import { Icon } from './icons.jsx';

function PasswordBox({ id, value, onInput, describedBy, invalid, inputRef, disabled }) {
  const { t } = useApp();
  const [shown, setShown] = useState(false);
  return (
    <div class="password">
      <input id={id} ref={inputRef} class="input" type={shown ? 'text' : 'password'} value={value}
        autocomplete="off" spellcheck={false} aria-describedby={describedBy} aria-invalid={invalid ? 'true' : undefined}
        disabled={disabled} onInput={(e) => onInput(e.currentTarget.value)} />
      <button type="button" class="icon-btn" aria-pressed={shown} aria-label={t(shown ? 'hidePassword' : 'showPassword')}
        title={t(shown ? 'hidePassword' : 'showPassword')} onClick={() => setShown(!shown)}>
        <Icon name={shown ? 'eyeOff' : 'eye'} />
      </button>
    </div>
  );
}

// The sender's field; the note says when the site wants a password on every share, and how long it must be.
export function SharePasswordField({ value, onInput, disabled }) {
  const { t, config } = useApp();
  const required = Number(config.require_password) === 1;
  const min = Math.max(1, Number(config.min_password_length) || 1);
  return (
    <div class="field share-password">
      <label for="share-password-set" class="label">{t(required ? 'sharePassword' : 'sharePasswordOptional')}</label>
      <PasswordBox id="share-password-set" value={value} onInput={onInput} disabled={disabled}
        describedBy="share-password-note" />
      <p id="share-password-note" class="hint">
        {required ? `${t('sharePasswordRequired')} · ` : ''}{t('sharePasswordMin', { n: min })}
      </p>
    </div>
  );
}

// Asked once a code turns out to need a password; `error` is the last refusal, in the page's language.
export function SharePasswordPrompt({ code, busy, error, onSubmit }) {
  const { t } = useApp();
  const [password, setPassword] = useState('');
  const field = useRef(null);
  useEffect(() => { field.current?.focus(); }, [code]);
  return (
    <form class="card password-prompt" noValidate onSubmit={(e) => { e.preventDefault(); if (password) onSubmit(password); }}>
      <label for="share-password-ask" class="label">{t('sharePasswordAsk', { code })}</label>
      <PasswordBox id="share-password-ask" inputRef={field} value={password} onInput={setPassword}
        describedBy={error ? 'share-password-error' : undefined} invalid={!!error} />
      {error && <p id="share-password-error" class="field-error" role="alert">{error}</p>}
      <button type="submit" class="btn btn-primary btn-block" disabled={busy || !password}>{t('sharePasswordOpen')}</button>
    </form>
  );
}
