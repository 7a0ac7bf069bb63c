// Pickup codes: normalising typed input, reading a code from the address, telling files from texts.

// NFKC turns full-width digits from input methods into ASCII; anything but A-Z and 0-9 is dropped.
export function normaliseCode(text) {
  return String(text ?? '').normalize('NFKC').toUpperCase().replace(/[^A-Z0-9]/g, '').slice(0, 5);
}

// "#/?code=48213" or a plain "?code=48213" (the form text QR codes carry).
export function codeFromAddress(hash, search) {
  const q = String(hash ?? '').split('?')[1];
  const fromHash = q ? new URLSearchParams(q).get('code') : null;
  const fromSearch = new URLSearchParams(String(search ?? '')).get('code');
  return normaliseCode(fromHash || fromSearch || '');
}

// The words an end-to-end link carries in its fragment ("#/?code=48213&k=apple-river-stone-cloud"),
// "" when it carries none.
export function wordsFromAddress(hash) {
  const q = String(hash ?? '').split('?')[1];
  return (q ? new URLSearchParams(q).get('k') : null) || '';
}

export const pickupLink = (origin, code) => `${origin}/#/?code=${code}`;

// An end-to-end share's link with its words (normalised), joined by "-" and percent-encoded.
export const e2eLink = (origin, code, words) => `${pickupLink(origin, code)}&k=${encodeURIComponent(words.replace(/ /g, '-'))}`;

export function isFileShare(detail) {
  return String(detail?.text ?? '').startsWith('/share/download') || detail?.name !== 'Text';
}

// What the QR code of a retrieved share encodes.
export function retrievedQrTarget(origin, record) {
  return record.isFile ? origin + record.link : `${origin}?code=${record.code}`;
}
