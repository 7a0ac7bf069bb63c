// Keeps the sent list's managed shares up to date on every view, and tells the sender of pickups. Apart
// from the Send view, which loads on first use, since the first view is Pick up.
import { useEffect, useRef } from 'preact/hooks';
import { toast } from './toasts.js';
import { storage } from './storage.js';
import { POLL_MS, HIDDEN_POLL_MS, fetchStatus, withStatus, withEnd, needsPoll } from './manage.js';

// Whether the sender asked to hear of pickups; the browser's own permission is asked for on that click only.
export const ALERTS_KEY = 'pickupAlerts';
export const alertsOn = () => storage.get(ALERTS_KEY) === '1' && typeof Notification !== 'undefined' &&
  Notification.permission === 'granted';

function announcePickup(record, t) {
  const title = t('manage_pickedUpNote', { code: record.code });
  toast('info', title);
  if (!alertsOn()) return;
  try {
    // The tag folds the same pickup told by two open tabs into one notification.
    new Notification(title, { body: record.name || '', tag: `${record.code}-${record.pickupCount}` });
  } catch { /* some browsers only notify from a service worker */ }
}

// Keeps the managed shares of the sent list up to date while the page is open: one GET per share that
// can still change, every POLL_MS while the page is visible, at once when it comes back into view.
export function useSentPoll(sent, setSent, t) {
  const latest = useRef({ sent, t });
  latest.current = { sent, t };
  useEffect(() => {
    let timer = 0;
    let busy = false;
    let stopped = false;
    let last = 0;
    const schedule = () => {
      clearTimeout(timer);
      const delay = document.hidden ? (alertsOn() ? HIDDEN_POLL_MS : null) : POLL_MS;
      if (delay !== null) timer = setTimeout(round, delay);
    };
    const round = async () => {
      if (busy) return;
      busy = true;
      last = Date.now();
      const due = latest.current.sent.filter((r) => needsPoll(r, last));
      const replies = await Promise.all(due.map((r) => fetchStatus(r.manageToken)));
      busy = false;
      if (stopped) return;
      const now = Date.now();
      // Keyed by the record asked about: one changed meanwhile (extended, forgotten) keeps its own state.
      const updates = new Map();
      due.forEach((r, i) => {
        const res = replies[i];
        if (res.status === 200 && res.data?.code === 200) updates.set(r, withStatus(r, res));
        else if (res.status === 401) updates.set(r, withEnd(r, 'gone', now));
        // Anything else (offline, a limiter's 429) is asked again next round.
      });
      if (updates.size) {
        setSent((list) => list.map((r) => updates.get(r) ?? r));
        for (const [before, after] of updates) {
          if ((after.pickupCount ?? 0) > (before.pickupCount ?? 0)) announcePickup(after, latest.current.t);
        }
      }
      schedule();
    };
    const onVisibility = () => {
      if (!document.hidden && Date.now() - last >= POLL_MS) round();
      else schedule();
    };
    document.addEventListener('visibilitychange', onVisibility);
    round();
    return () => {
      stopped = true;
      clearTimeout(timer);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, []);
}

