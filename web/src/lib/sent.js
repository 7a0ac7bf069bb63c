// The shares sent from this browser, kept in local storage: what the send's reply and the sender's own
// choice tell (code, name, size, when it ends), and the share's manage token, through which
// components/SentStatus.jsx keeps its state up to date.

import { pickupLink } from './pickup.js';
import { endOf } from './manage.js';

const MS_PER = { minute: 60000, hour: 3600000, day: 86400000 };
export const SENT_LIMIT = 50;

// style/value are the expiry the sender chose; now is the send's time in milliseconds.
export function sentRecord({ code, name, size, style, value, now, origin, isText = false, manageToken = null }) {
  const n = Math.max(1, parseInt(value, 10) || 1);
  return {
    code, name, size, date: now, link: pickupLink(origin, code), isText,
    expiresAt: style in MS_PER ? now + n * MS_PER[style] : null,
    pickups: style === 'count' ? n : null,
    manageToken, pickupCount: 0,
  };
}

// Well-formed records that have not yet run out (managed ones a day longer, to show how they ended),
// newest first, at most SENT_LIMIT.
export function liveSent(list, now) {
  if (!Array.isArray(list)) return [];
  return list
    .filter((r) => r && typeof r.code === 'string' && typeof r.link === 'string' && (endOf(r) == null || endOf(r) > now))
    .slice(0, SENT_LIMIT);
}

export const addSent = (list, record) => [record, ...list.filter((r) => r.code !== record.code)].slice(0, SENT_LIMIT);
export const forgetSent = (list, code) => list.filter((r) => r.code !== code);
