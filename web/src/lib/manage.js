// The sender's hold on a share: the manage token its creation handed out, which only this browser keeps
// (in the sent list, never in a link). These requests stay out of the common request layer: a 401 here
// means the share has ended, not that the administrator must sign in again, and the administrator's token
// must not travel with them.
//
// A wrong or dead token counts as a miss on the address's limiter, which then locks pickups from this
// address for a while; so a share is only asked about while it can still answer: not once it has ended,
// nor in the last seconds before its time runs out by the server's clock.

export const POLL_MS = 25000;
// While the page is hidden nothing is asked, unless pickup alerts are on: then rarely.
export const HIDDEN_POLL_MS = 120000;
// Ended shares stay in the list this long, so the sender sees what became of them.
export const ENDED_KEEP_MS = 86400000;
const EXPIRY_MARGIN_MS = 5000;
const MS_PER = { minute: 60000, hour: 3600000, day: 86400000 };

async function call(method, token, json) {
  try {
    const headers = { Authorization: `Bearer ${token}` };
    if (json !== undefined) headers['Content-Type'] = 'application/json';
    const res = await fetch('/share/manage/', {
      method, headers, cache: 'no-store', body: json === undefined ? undefined : JSON.stringify(json),
    });
    let data = null;
    try { data = await res.json(); } catch { /* not JSON */ }
    const serverNow = Date.parse(res.headers.get('Date') || '');
    return { status: res.status, data, error: data ? '' : `HTTP ${res.status}`, at: Date.now(), serverNow };
  } catch (err) {
    return { status: 0, data: null, error: String(err?.message || err), at: Date.now() };
  }
}

export const fetchStatus = (token) => call('GET', token);
export const changeExpiry = (token, style, value) => call('PATCH', token, { expire_style: style, expire_value: value });
export const revokeShare = (token) => call('DELETE', token);

// The record as the server's status tells it, with the server's instants moved to this browser's clock
// (the reply's Date header gives the offset, to the second).
export function withStatus(record, res) {
  const s = res.data.detail;
  const offset = Number.isFinite(res.serverNow) ? res.serverNow - res.at : 0;
  const expires = s.expires_at ? Date.parse(s.expires_at) : NaN;
  return {
    ...record,
    expiresAt: Number.isFinite(expires) ? expires - offset : null,
    pickups: s.pickups_left ?? null,
    pickupCount: Number(s.pickup_count) || 0,
    lastPickupAt: s.pickups?.length ? Date.parse(s.pickups[s.pickups.length - 1]) - offset : record.lastPickupAt ?? null,
  };
}

// When the share runs out by time, on this browser's clock (null: never). A share of pickups that was
// never asked about keeps a day from its send, as the server gives it.
export function endsAt(record) {
  if (record.expiresAt != null) return record.expiresAt;
  return record.pickups != null && record.date ? record.date + MS_PER.day : null;
}

// A 401 for a share whose time is (about) up means it expired; otherwise it was ended elsewhere
// (revoked in another tab, deleted by the administrator).
export function withEnd(record, how, now) {
  const timeUp = endsAt(record) != null && now >= endsAt(record) - 60000;
  return { ...record, ended: how === 'revoked' ? 'revoked' : (timeUp ? 'expired' : 'gone'), endedAt: now };
}

// live | usedUp | expired | revoked | gone
export function stateOf(record, now) {
  if (record.ended === 'revoked' || record.ended === 'gone') return record.ended;
  if (record.ended === 'expired' || (endsAt(record) != null && now >= endsAt(record))) return 'expired';
  if (record.pickups === 0) return 'usedUp';
  return 'live';
}

// Asked about on the next round: managed, still open to pickups, and not about to run out.
export function needsPoll(record, now) {
  return !!record.manageToken && stateOf(record, now) === 'live' &&
    (endsAt(record) == null || now < endsAt(record) - EXPIRY_MARGIN_MS);
}

// When the record stops being shown: a day after it ended (none while it is live).
export function endOf(record) {
  if (record.ended) return (record.endedAt || 0) + ENDED_KEEP_MS;
  if (record.manageToken) return endsAt(record) == null ? null : endsAt(record) + ENDED_KEEP_MS;
  return record.expiresAt;
}

// What Extend offers, from the site's styles and its longest life (ceilingMs). A time choice moves the
// end that much later than it is now, sent in the finest time unit the site offers and rounded up, since
// the server counts from now; it leaves pickups unlimited within that time. A pickups choice adds to the
// pickups left (the share then keeps a day from now, as at creation), so a share with unlimited pickups is
// offered only more time.
export function extendChoices(styles, record, now, ceilingMs) {
  // A share kept forever has nothing to gain.
  if (endsAt(record) == null) return [];
  const offered = new Set(styles);
  const unit = ['minute', 'hour', 'day'].find((u) => offered.has(u));
  const choices = [];
  if (unit) {
    const from = Math.max(now, endsAt(record));
    for (const [key, add] of [['hour', MS_PER.hour], ['day', MS_PER.day]]) {
      if (add < MS_PER[unit]) continue;
      const value = Math.ceil((from + add - now) / MS_PER[unit]);
      if (value * MS_PER[unit] <= ceilingMs) choices.push({ key: `plus_${key}`, style: unit, value });
    }
  }
  if (offered.has('count') && record.pickups != null) {
    for (const n of [1, 5]) choices.push({ key: 'plus_pickups', n, style: 'count', value: record.pickups + n });
  }
  return choices;
}
