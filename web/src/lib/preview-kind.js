// Which received files can be shown before downloading, told by the name's extension. SVG and HTML
// are never among them: they can carry scripts.

export const PREVIEW_LIMIT = 25 * 1024 * 1024;
export const TEXT_PREVIEW_LIMIT = 1024 * 1024;

const KINDS = {
  png: ['image', 'image/png'], jpg: ['image', 'image/jpeg'], jpeg: ['image', 'image/jpeg'], gif: ['image', 'image/gif'],
  webp: ['image', 'image/webp'], avif: ['image', 'image/avif'],
  mp4: ['video', 'video/mp4'], m4v: ['video', 'video/mp4'], webm: ['video', 'video/webm'], ogv: ['video', 'video/ogg'],
  mp3: ['audio', 'audio/mpeg'], m4a: ['audio', 'audio/mp4'], ogg: ['audio', 'audio/ogg'], oga: ['audio', 'audio/ogg'],
  opus: ['audio', 'audio/ogg'], wav: ['audio', 'audio/wav'], flac: ['audio', 'audio/flac'],
  pdf: ['pdf', 'application/pdf'],
  txt: ['text', 'text/plain'], md: ['text', 'text/plain'], log: ['text', 'text/plain'], csv: ['text', 'text/plain'],
  json: ['text', 'text/plain'], yaml: ['text', 'text/plain'], yml: ['text', 'text/plain'], ini: ['text', 'text/plain'],
};

// { kind, type, limit } for a file that can be previewed at this size, else null; the preview fetches
// at most `limit` bytes of it.
export function previewKind(name, size) {
  const ext = String(name ?? '').toLowerCase().match(/\.([a-z0-9]+)$/)?.[1];
  const found = ext && KINDS[ext];
  if (!found) return null;
  const [kind, type] = found;
  const limit = kind === 'text' ? TEXT_PREVIEW_LIMIT : PREVIEW_LIMIT;
  if (Number(size) > limit) return null;
  return { kind, type, limit };
}
