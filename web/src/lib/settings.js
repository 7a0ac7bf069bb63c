// Conversions between stored settings and the number + unit pairs of the settings form.

export const SIZE_UNITS = { KB: 1024, MB: 1048576, GB: 1073741824 };
export const TIME_UNITS = { seconds: 1, minutes: 60, hours: 3600, days: 86400 };
export const WEEK_SECONDS = 7 * 86400;

// Largest unit the value reaches, rounded to a whole number.
export function sizeToForm(bytes) {
  const n = Number(bytes) || 0;
  const unit = n >= SIZE_UNITS.GB ? 'GB' : n >= SIZE_UNITS.MB ? 'MB' : 'KB';
  return { value: Math.round(n / SIZE_UNITS[unit]), unit };
}

export const sizeFromForm = (value, unit) => Math.round(Number(value) * SIZE_UNITS[unit]);

// Largest unit that divides the value; 0 (no ceiling set) shows as the server's 7 days.
export function secondsToForm(seconds) {
  const n = Math.trunc(Number(seconds) || 0);
  if (n === 0) return { value: 7, unit: 'days' };
  for (const unit of ['days', 'hours', 'minutes']) {
    if (n % TIME_UNITS[unit] === 0) return { value: n / TIME_UNITS[unit], unit };
  }
  return { value: n, unit: 'seconds' };
}

export function secondsFromForm(value, unit) {
  const n = Number(value) || 0;
  return n === 0 ? WEEK_SECONDS : Math.round(n * TIME_UNITS[unit]);
}

// The chosen styles in their listed order, the default one moved to the front.
export function orderStyles(all, chosen, defaultStyle) {
  const picked = all.filter((s) => chosen.includes(s));
  if (!picked.includes(defaultStyle)) return picked;
  return [defaultStyle, ...picked.filter((s) => s !== defaultStyle)];
}

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;

function isIpv6(text) {
  const halves = text.split('::');
  if (halves.length > 2) return false;
  const groups = (part) => (part === '' ? [] : part.split(':'));
  const parts = halves.flatMap(groups);
  let count = parts.length;
  // A trailing IPv4 form ("::ffff:10.0.0.1") stands for two groups.
  if (parts.length && parts[parts.length - 1].includes('.')) {
    if (!IPV4.test(parts.pop())) return false;
    count += 1;
  }
  if (!parts.every((g) => /^[0-9a-f]{1,4}$/i.test(g))) return false;
  return halves.length === 2 ? count < 8 : count === 8;
}

// True for an address or a CIDR range, IPv4 or IPv6: what a trusted-proxy entry may be.
export function isAddressOrRange(entry) {
  const [address, bits, extra] = String(entry).trim().split('/');
  if (extra !== undefined) return false;
  const v4 = IPV4.test(address);
  if (!v4 && !isIpv6(address)) return false;
  if (bits === undefined) return true;
  return /^\d{1,3}$/.test(bits) && Number(bits) <= (v4 ? 32 : 128);
}

// The first thing wrong with the form's values before they are sent, as { field, key, params },
// or null: an empty site name, or a trusted-proxy entry that is no address or range.
export function settingsProblem(values) {
  if (!String(values.name ?? '').trim()) return { field: 'name', key: 'nameEmpty', params: {} };
  const proxies = Array.isArray(values.trusted_proxies) ? values.trusted_proxies : [];
  const wrong = proxies.find((p) => String(p).trim() && !isAddressOrRange(p));
  if (wrong !== undefined) return { field: 'trusted_proxies', key: 'proxyInvalid', params: { entry: String(wrong).trim() } };
  return null;
}
