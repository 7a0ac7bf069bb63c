// Checks made in the browser before a send, so a refusal shows before any byte is posted.
// Each answers null (pass) or { key, params } naming a message of the locale tables.

import { formatMB } from './format.js';

const SECONDS_PER = { minute: 60, hour: 3600, day: 86400 };

export function guestRefusal(config, hasToken) {
  return Number(config?.openUpload) === 0 && !hasToken ? { key: 'guestClosed', params: {} } : null;
}

export function sizeRefusal(config, file) {
  const limit = Number(config?.uploadSize) || 0;
  if (file && limit > 0 && file.size > limit) return { key: 'tooLarge', params: { size: `${formatMB(limit)} MB` } };
  return null;
}

// Seconds the chosen life lasts, or null for styles the ceiling does not apply to.
export function lifeSeconds(style, value) {
  return style in SECONDS_PER ? (Number(value) || 0) * SECONDS_PER[style] : null;
}

// The server reads a ceiling of 0 as 7 days.
export const DEFAULT_CEILING = 7 * 86400;
export const lifeCeiling = (config) => Number(config?.max_save_seconds) || DEFAULT_CEILING;

export function expiryRefusal(config, style, value) {
  const max = lifeCeiling(config);
  const life = lifeSeconds(style, value);
  if (life === null || life <= max) return null;
  return { key: 'tooLong', params: { days: Math.floor(max / 86400) } };
}

export function valueRefusal(style, value) {
  if (style === 'forever') return null;
  const n = Number(value);
  return value === '' || !Number.isInteger(n) || n < 1 ? { key: 'valueMin', params: {} } : null;
}

// The first refusal for a send, in the order the user should hear about them.
export function sendRefusal({ config, hasToken, file, style, value }) {
  return guestRefusal(config, hasToken) || sizeRefusal(config, file) ||
    valueRefusal(style, value) || expiryRefusal(config, style, value);
}
