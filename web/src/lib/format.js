// Size, time and duration formatting shared by the views. Pure functions: no DOM, no locale state.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
export const MIB = 1024 * 1024;

// Largest unit in which the value is still above 1, two decimals, 1024 per step; bytes are whole.
export function formatBytes(bytes) {
  const n = Number(bytes) || 0;
  let unit = 0;
  while (unit < UNITS.length - 1 && n / 1024 ** (unit + 1) > 1) unit++;
  if (unit === 0) return `${n} B`;
  return `${(n / 1024 ** unit).toFixed(2)} ${UNITS[unit]}`;
}

// Limits and share sizes are shown in MB with two decimals.
export function formatMB(bytes) {
  return ((Number(bytes) || 0) / MIB).toFixed(2);
}

// "5.0 of 12.0 MB": both figures in the unit of the total, one decimal.
export function formatTransfer(sent, total) {
  const unit = total >= MIB ? 'MB' : 'KB';
  const div = unit === 'MB' ? MIB : 1024;
  return { sent: (sent / div).toFixed(1), total: (total / div).toFixed(1), unit };
}

// Whole days and the whole hours left over since startMs.
export function uptimeParts(startMs, nowMs) {
  const elapsed = Math.max(0, nowMs - Number(startMs || 0));
  const hoursTotal = Math.floor(elapsed / 3600000);
  return { days: Math.floor(hoursTotal / 24), hours: hoursTotal % 24 };
}

const pad = (n, w = 2) => String(n).padStart(w, '0');

// Year-month-day hour:minute:second in the browser's zone.
export function formatDateTime(value) {
  const d = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(d.getTime())) return '';
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

export function formatClock(value) {
  const d = value instanceof Date ? value : new Date(value);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// Value for an <input type="datetime-local">, in the browser's zone.
export function toLocalInputValue(value) {
  if (!value) return '';
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return '';
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// The server reads an edited expiry as "YYYY-MM-DD HH:MM:SS" in UTC; turn the local
// datetime-local value into that instant. Empty or unreadable input gives "" (keep the stored value).
export function localInputToUtcText(inputValue) {
  if (!inputValue) return '';
  const d = new Date(inputValue);
  if (Number.isNaN(d.getTime())) return '';
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ` +
    `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
}

// Sizes on the public views: whole bytes, else one decimal ("297 B", "12.0 MB").
export function formatSize(bytes) {
  const n = Number(bytes) || 0;
  let unit = 0;
  while (unit < UNITS.length - 1 && n >= 1024 ** (unit + 1)) unit++;
  return unit === 0 ? `${n} B` : `${(n / 1024 ** unit).toFixed(1)} ${UNITS[unit]}`;
}

const MONTHS_EN = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// A short day and time in the browser's zone: "15 Dec 17:40" or "12月15日 17:40".
export function formatShortDateTime(value, locale) {
  const d = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(d.getTime())) return '';
  const clock = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  return locale === 'zh-CN' ? `${d.getMonth() + 1}月${d.getDate()}日 ${clock}` : `${d.getDate()} ${MONTHS_EN[d.getMonth()]} ${clock}`;
}

// "1:05" for 65 seconds; "1:02:05" once an hour is reached.
export function formatDuration(seconds) {
  const s = Math.max(0, Math.round(Number(seconds) || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${pad(m)}:${pad(s % 60)}` : `${m}:${pad(s % 60)}`;
}
