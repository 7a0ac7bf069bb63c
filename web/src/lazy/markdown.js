// Shared texts are Markdown; the HTML made from them keeps only a small set of tags and attributes.
import { marked } from 'marked';
import DOMPurify from 'dompurify';

export const ALLOWED_TAGS = ['p', 'br', 'strong', 'em', 'u', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'ul', 'ol', 'li',
  'blockquote', 'code', 'pre', 'a', 'img'];
export const ALLOWED_ATTR = ['href', 'src', 'alt', 'title', 'class'];

export function renderMarkdown(text) {
  const html = marked.parse(String(text ?? ''), { async: false, gfm: true, breaks: true });
  return DOMPurify.sanitize(html, { ALLOWED_TAGS, ALLOWED_ATTR, ALLOW_DATA_ATTR: false, ALLOW_ARIA_ATTR: false });
}
