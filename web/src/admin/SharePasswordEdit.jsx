// The administrator's side of share passwords: the marks in the share list and the part of the edit dialog
// that sets, changes or removes a password and lifts a lock.
import { useApp } from '../lib/context.js';

export const isLocked = (share, now = Date.now()) =>
  !!share.password_locked_until && Date.parse(share.password_locked_until) > now;

export function PasswordMarks({ share }) {
  const { t } = useApp();
  return (
    <>
      {/* An end-to-end share is opened by its words, which the server keeps as a password-like check. */}
      {share.password && !share.e2e && <span class="badge">{t('passwordBadge')}</span>}
      {isLocked(share) && <span class="badge">{t('lockedBadge')}</span>}
    </>
  );
}

// The members of the update that `edit` asks for: { password } to set or remove one, { unlock } to lift a lock.
export function passwordChange(edit) {
  const change = {};
  if (edit.remove) change.password = '';
  else if (edit.password) change.password = edit.password;
  if (edit.unlock) change.unlock = true;
  return change;
}

export function PasswordEditFields({ share, edit, onChange }) {
  const { t } = useApp();
  const set = (key, value) => onChange({ ...edit, [key]: value });
  // An end-to-end share takes no password; its words do that work, and wrong ones lock it as wrong
  // passwords do.
  if (share.e2e) {
    return isLocked(share) && (
      <label class="check">
        <input type="checkbox" checked={edit.unlock} onChange={(e) => set('unlock', e.currentTarget.checked)} />
        {t('liftLock')}
      </label>
    );
  }
  return (
    <>
      <div class="field">
        <label for="edit-password" class="label">{t('fieldNewPassword')}</label>
        <input id="edit-password" class="input" type="password" autocomplete="new-password" value={edit.password}
          disabled={edit.remove} aria-describedby="edit-password-hint" onInput={(e) => set('password', e.currentTarget.value)} />
        <p class="hint" id="edit-password-hint">{t('newPasswordHint')}</p>
      </div>
      {share.password && (
        <label class="check">
          <input type="checkbox" checked={edit.remove} onChange={(e) => set('remove', e.currentTarget.checked)} />
          {t('removePassword')}
        </label>
      )}
      {isLocked(share) && (
        <label class="check">
          <input type="checkbox" checked={edit.unlock} onChange={(e) => set('unlock', e.currentTarget.checked)} />
          {t('liftLock')}
        </label>
      )}
    </>
  );
}
