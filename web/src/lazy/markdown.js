// Shared texts are Markdown; the HTML made from them keeps only a small set of tags and attributes.
// Images from other sites are held back until the reader asks for them: loading one would tell that
// site the reader's address and the time they read the text. The page's own policy lets no image
// from another site in; the text is then shown in a frame whose policy lets in the sites of this
// text's images alone.
import { marked } from 'marked';
import DOMPurify from 'dompurify';

export const ALLOWED_TAGS = ['p', 'br', 'strong', 'em', 'u', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'ul', 'ol', 'li',
  'blockquote', 'code', 'pre', 'a', 'img', 'table', 'thead', 'tbody', 'tr', 'th', 'td'];
export const ALLOWED_ATTR = ['href', 'src', 'alt', 'title', 'class', 'align'];

// Same-origin paths and data: URLs load at once; anything else is remote.
export function isRemoteImage(src, pageUrl) {
  try {
    const url = new URL(src, pageUrl);
    if (url.protocol === 'data:') return false;
    return url.origin !== new URL(pageUrl).origin;
  } catch {
    return true;
  }
}

// The view's own title is the page's one h1: a text's headings sit one level below it.
marked.use({
  renderer: {
    heading({ tokens, depth }) {
      const level = Math.min(depth + 1, 6);
      return `<h${level}>${this.parser.parseInline(tokens)}</h${level}>\n`;
    },
  },
});

let loadRemote = false;
let held = 0;
let origins = new Set();
DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.nodeName !== 'IMG') return;
  const src = node.getAttribute('src');
  if (!src || !isRemoteImage(src, location.href)) return;
  if (loadRemote) {
    try { origins.add(new URL(src, location.href).origin); } catch { /* not a URL: it loads nothing */ }
    return;
  }
  node.removeAttribute('src');
  node.setAttribute('class', 'remote-image');
  held++;
});

// { html, held, origins }: held counts the remote images left out (none when remoteImages is true);
// origins lists the sites the remote images come from (only when remoteImages is true).
export function renderMarkdown(text, { remoteImages = false } = {}) {
  const source = marked.parse(String(text ?? ''), { async: false, gfm: true, breaks: true });
  loadRemote = remoteImages;
  held = 0;
  origins = new Set();
  const html = DOMPurify.sanitize(source, { ALLOWED_TAGS, ALLOWED_ATTR, ALLOW_DATA_ATTR: false, ALLOW_ARIA_ATTR: false });
  return { html, held, origins: [...origins] };
}
