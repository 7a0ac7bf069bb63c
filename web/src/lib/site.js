// The site's own texts as visitors see them. A fresh install carries stand-in texts that ask the
// operator to write real ones; until they are replaced, visitors see the product's name, no notice
// and no footer text instead of those requests.

export const PRODUCT_NAME = 'quillet';

const STAND_INS = {
  name: '请自己起一个网站名',
  notify_content: '请填写欢迎语',
  explain: '请填写提示内容',
};

// The page shell's title as the server filled it, read before any view retitles the page.
const shellTitle = typeof document === 'undefined' ? '' : document.title;

const own = (config, key) => {
  const value = String(config?.[key] ?? '').trim();
  return value && value !== STAND_INS[key] ? value : '';
};

export function siteName(config, fallback = shellTitle) {
  const name = config?.name !== undefined ? own(config, 'name') : own({ name: fallback }, 'name');
  return name || PRODUCT_NAME;
}

export const siteExplain = (config) => own(config, 'explain');

// The notice to show, or null when there is none or it is the stand-in.
export function siteNotice(config) {
  const title = String(config?.notify_title ?? '').trim();
  const content = own(config, 'notify_content');
  return title && content ? { title, content } : null;
}
