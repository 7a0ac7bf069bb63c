import { useEffect, useRef, useState } from 'preact/hooks';
import { useApp } from '../lib/context.js';
import { failureText } from '../lib/api.js';
import { serverText } from '../lib/i18n.js';
import { toast } from '../lib/toasts.js';
import { storage } from '../lib/storage.js';
import { lifeCeiling } from '../lib/send-rules.js';
import { formatShortDateTime } from '../lib/format.js';
import { changeExpiry, revokeShare, withStatus, withEnd, stateOf, extendChoices, endsAt } from '../lib/manage.js';
import { ALERTS_KEY, alertsOn } from '../lib/sent-poll.js';
import { Dialog } from './Dialog.jsx';

// Re-renders every half minute, so the time left stays true between polls.
function useNow() {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), 30000);
    return () => clearInterval(id);
  }, []);
  return now;
}

// "2 d 3 h", "3 h 20 min", "12 min" (rounded up: a share with seconds left still has a minute).
function timeLeft(t, ms) {
  const minutes = Math.max(1, Math.ceil(ms / 60000));
  const d = Math.floor(minutes / 1440);
  const h = Math.floor((minutes % 1440) / 60);
  const m = minutes % 60;
  if (d) return t(h ? 'manage_leftDays' : 'manage_leftDaysOnly', { d, h });
  if (h) return t(m ? 'manage_leftHours' : 'manage_leftHoursOnly', { h, m });
  return t('manage_leftMinutes', { m });
}

function stateText(t, locale, record, state, now) {
  if (state !== 'live') return t(`manage_state_${state}`);
  const parts = [record.pickupCount ? t('manage_pickedUp', { n: record.pickupCount }) : t('manage_notPickedUp')];
  if (record.pickups != null) parts.push(t('manage_pickupsLeft', { n: record.pickups }));
  const end = endsAt(record);
  parts.push(end != null
    ? t('manage_untilLeft', { until: t('until', { date: formatShortDateTime(end, locale) }), left: timeLeft(t, end - now) })
    : t('expiresIn_forever'));
  return parts.join(' · ');
}

// change(stored) gives the stored record's next state (the row's own copy may carry words for display only).
function useRecordUpdate() {
  const { setSent } = useApp();
  return (record, change) => setSent((list) => list.map((r) => (r.code === record.code && r.date === record.date ? change(r) : r)));
}

function ExtendDialog({ record, onClose }) {
  const { t, locale, config } = useApp();
  const update = useRecordUpdate();
  const [busy, setBusy] = useState(null);
  const [error, setError] = useState('');
  const styles = Array.isArray(config.expireStyle) ? config.expireStyle : ['day'];
  const choices = extendChoices(styles, record, Date.now(), lifeCeiling(config) * 1000);
  const choose = async (choice) => {
    setBusy(choice);
    setError('');
    const res = await changeExpiry(record.manageToken, choice.style, choice.value);
    setBusy(null);
    if (res.status === 200 && res.data?.code === 200) {
      const next = withStatus(record, res);
      update(record, (stored) => withStatus(stored, res));
      toast('success', next.expiresAt != null
        ? t('manage_extended', { date: formatShortDateTime(next.expiresAt, locale) })
        : t('manage_extendedForever'));
      onClose();
    } else if (res.status === 401) {
      update(record, (stored) => withEnd(stored, 'gone', Date.now()));
      onClose();
    } else {
      setError(failureText(res, locale));
    }
  };
  return (
    <Dialog title={t('manage_extendOf', { code: record.code })} onClose={onClose}>
      <p class="muted">{t('manage_extendHint')}</p>
      {choices.length === 0 ? <p>{t('manage_noChoices')}</p> : (
        <div class="actions">
          {choices.map((c) => (
            <button key={c.key + (c.n || '')} type="button" class="btn btn-secondary" disabled={!!busy}
              aria-busy={busy === c} onClick={() => choose(c)}>
              {busy === c && <span class="spinner" />}{t(`manage_${c.key}`, { n: c.n })}
            </button>
          ))}
        </div>
      )}
      {error && <p class="field-error" role="alert">{error}</p>}
    </Dialog>
  );
}

function RevokeDialog({ record, onClose }) {
  const { t, locale } = useApp();
  const update = useRecordUpdate();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const revoke = async () => {
    setBusy(true);
    const res = await revokeShare(record.manageToken);
    setBusy(false);
    if (res.status === 200 && res.data?.code === 200) {
      update(record, (stored) => withEnd(stored, 'revoked', Date.now()));
      toast('success', serverText(locale, res.data.detail));
      onClose();
    } else if (res.status === 401) {
      update(record, (stored) => withEnd(stored, 'gone', Date.now()));
      onClose();
    } else {
      setError(failureText(res, locale));
    }
  };
  return (
    <Dialog title={t('manage_revokeOf', { code: record.code })} onClose={onClose}>
      <p>{t('manage_revokeConfirm', { code: record.code, name: record.name })}</p>
      {error && <p class="field-error" role="alert">{error}</p>}
      <div class="dialog-actions">
        <button type="button" class="btn btn-secondary" data-autofocus onClick={onClose}>{t('cancel')}</button>
        <button type="button" class="btn btn-danger" disabled={busy} aria-busy={busy} onClick={revoke}>
          {busy && <span class="spinner" />}{t('manage_revoke')}
        </button>
      </div>
    </Dialog>
  );
}

// The live state of one sent share and, while it can still be picked up or given more, Extend and Revoke.
export function SentState({ record }) {
  const { t, locale } = useApp();
  const now = useNow();
  const [open, setOpen] = useState(null);
  const state = stateOf(record, now);
  const ended = state === 'expired' || state === 'revoked' || state === 'gone';
  const extendable = !ended && endsAt(record) != null;
  const button = (which, label) => (
    <button type="button" class="btn btn-quiet btn-small"
      aria-label={t(`manage_${which}Of`, { code: record.code })} onClick={() => setOpen(which)}>{label}</button>
  );
  return (
    <>
      <span class={`muted sent-state-text${ended ? ' sent-ended' : ''}`} data-state={state}>{stateText(t, locale, record, state, now)}</span>
      {!ended && (
        <span class="sent-state-actions">
          {extendable && button('extend', t('manage_extend'))}
          {button('revoke', t('manage_revoke'))}
        </span>
      )}
      {open === 'extend' && <ExtendDialog record={record} onClose={() => setOpen(null)} />}
      {open === 'revoke' && <RevokeDialog record={record} onClose={() => setOpen(null)} />}
    </>
  );
}

// Browser notifications of pickups: offered once the list holds a managed share, asked for on this click only.
export function PickupAlerts() {
  const { t, sent } = useApp();
  const [on, setOn] = useState(alertsOn);
  const [permission, setPermission] = useState(() => (typeof Notification === 'undefined' ? 'unsupported' : Notification.permission));
  if (permission === 'unsupported' || !sent.some((r) => r.manageToken && stateOf(r, Date.now()) === 'live')) return null;
  if (permission === 'denied') return <p class="muted sent-alerts">{t('manage_alertsBlocked')}</p>;
  const ask = async () => {
    const answer = await Notification.requestPermission();
    setPermission(answer);
    if (answer === 'granted') { storage.set(ALERTS_KEY, '1'); setOn(true); }
  };
  return (
    <p class="muted sent-alerts">
      {on ? t('manage_alertsOn') : t('manage_alertsHint')}{' '}
      {on ? (
        <button type="button" class="btn btn-quiet btn-small" onClick={() => { storage.remove(ALERTS_KEY); setOn(false); }}>
          {t('manage_alertsStop')}
        </button>
      ) : (
        <button type="button" class="btn btn-secondary btn-small" onClick={ask}>{t('manage_alertsAsk')}</button>
      )}
    </p>
  );
}
