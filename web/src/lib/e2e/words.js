// Words to a password: the normalised text both clients feed to Argon2id, four words drawn from the
// list, and a rough hint of how strong a passphrase of the sender's own is.

// NFKC (full-width letters from an IME become plain ones, and the other spaces U+0020), the letters A
// to Z lowered and no other, every run of ASCII white space or of "-" (links join the words with it) one
// space, the ends trimmed: what the command-line client does with the same text.
export function normaliseWords(text) {
  return String(text ?? '').normalize('NFKC').replace(/[A-Z]/g, (c) => c.toLowerCase())
    .replace(/[ \t\n\r\f\v-]+/g, ' ').replace(/^ | $/g, '');
}

export const parseWordList = (text) => text.split('\n').map((w) => w.trim()).filter(Boolean);

// A uniform index below n: 32-bit draws above the largest multiple of n are drawn again, so no index
// comes up more often than another.
export function uniformIndex(n, random = (buf) => crypto.getRandomValues(buf)) {
  const limit = Math.floor(0x100000000 / n) * n;
  const buf = new Uint32Array(1);
  for (;;) {
    random(buf);
    if (buf[0] < limit) return buf[0] % n;
  }
}

export function drawWords(list, count = 4, random) {
  return Array.from({ length: count }, () => list[uniformIndex(list.length, random)]);
}

// Bits a guesser must cover, roughly: a word of the list counts its 11 bits, anything else its
// characters at the size of the alphabet they come from. Only a hint for the sender; four drawn
// words give 44 bits, which is where "good" starts.
export function passphraseBits(text, list) {
  const words = new Set(list);
  let bits = 0;
  for (const part of normaliseWords(text).split(' ').filter(Boolean)) {
    if (words.has(part)) { bits += Math.log2(list.length); continue; }
    // A word of letters alone is likely in some dictionary: about 17 bits, however long.
    if (/^[a-z]+$/.test(part)) { bits += Math.min(17, part.length * 2); continue; }
    let alphabet = 0;
    if (/[a-z]/.test(part)) alphabet += 26;
    if (/[0-9]/.test(part)) alphabet += 10;
    if (/[^a-z0-9]/.test(part)) alphabet += 33;
    // Repeated characters add little: count the distinct ones in full and the rest at one bit.
    const distinct = new Set(part).size;
    bits += distinct * Math.log2(alphabet) + (part.length - distinct);
  }
  return Math.floor(bits);
}

export function strength(text, list) {
  const bits = passphraseBits(text, list);
  if (bits >= 44) return 'strong';
  if (bits >= 30) return 'fair';
  return 'weak';
}
