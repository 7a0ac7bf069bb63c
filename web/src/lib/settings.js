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
