import { useEffect, useRef, useState } from 'preact/hooks';
import { Icon } from './icons.jsx';
import { useApp } from '../lib/context.js';
import { siteName, siteExplain } from '../lib/site.js';

// Language and appearance as two radio groups.
export function DisplayOptions() {
  const { t, locale, setLocale, colorMode, setColorMode } = useApp();
  return (
    <div class="display-options">
      <fieldset>
        <legend>{t('language')}</legend>
        {[['zh-CN', '中文'], ['en-US', 'English']].map(([value, label]) => (
          <label class="radio" key={value}>
            <input type="radio" name="locale" value={value} checked={locale === value}
              onChange={() => setLocale(value)} />
            <span lang={value}>{label}</span>
          </label>
        ))}
      </fieldset>
      <fieldset>
        <legend>{t('appearance')}</legend>
        {['light', 'dark', 'system'].map((value) => (
          <label class="radio" key={value}>
            <input type="radio" name="colorMode" value={value} checked={colorMode === value}
              onChange={() => setColorMode(value)} />
            <span>{t(value)}</span>
          </label>
        ))}
      </fieldset>
    </div>
  );
}

// The "Aa" button and its popover; closes on Esc and on a click outside.
export function DisplayButton({ class: cls = '' }) {
  const { t } = useApp();
  const [open, setOpen] = useState(false);
  const box = useRef(null);
  const button = useRef(null);
  useEffect(() => {
    if (!open) return undefined;
    const onKey = (e) => { if (e.key === 'Escape') { setOpen(false); button.current?.focus(); } };
    const onClick = (e) => { if (!box.current?.contains(e.target)) setOpen(false); };
    document.addEventListener('keydown', onKey);
    document.addEventListener('mousedown', onClick);
    box.current?.querySelector('input:checked')?.focus();
    return () => { document.removeEventListener('keydown', onKey); document.removeEventListener('mousedown', onClick); };
  }, [open]);
  return (
    <div class={`popover-wrap ${cls}`} ref={box}>
      <button type="button" ref={button} class="btn btn-quiet aa" aria-expanded={open} aria-controls="display-popover"
        aria-label={t('display')} title={t('display')} onClick={() => setOpen(!open)}>Aa</button>
      {open && <div class="popover" id="display-popover" role="group" aria-label={t('display')}><DisplayOptions /></div>}
    </div>
  );
}

export function Header({ path }) {
  const { t, config } = useApp();
  const tab = (href, label, active) => (
    <a href={`#${href}`} class={`tab ${active ? 'tab-active' : ''}`} aria-current={active ? 'page' : undefined}>{label}</a>
  );
  return (
    <header class="public-header">
      <div class="site-name">{siteName(config)}</div>
      <nav class="tabs" aria-label={t('pickUp') + ' / ' + t('send')}>
        {tab('/', t('pickUp'), path !== '/send')}
        {tab('/send', t('send'), path === '/send')}
      </nav>
      <DisplayButton />
    </header>
  );
}

export function Footer() {
  const { t, config } = useApp();
  return (
    <footer class="public-footer">
      {siteExplain(config) && <p class="muted">{siteExplain(config)}</p>}
      {Number(config.show_admin_address) === 1 && <a href="#/admin">{t('admin')}</a>}
    </footer>
  );
}

// Sets the document title and moves focus to the view's heading when the view opens.
export function useViewTitle(title, headingRef) {
  const { config } = useApp();
  useEffect(() => {
    document.title = `${title} · ${siteName(config)}`;
  }, [title, config.name]);
  useEffect(() => {
    const active = document.activeElement;
    if (!active || active === document.body || active.closest('header, nav, .admin-nav')) headingRef.current?.focus();
  }, []);
}

// The site notice: a banner in the page flow, so it never covers a control; remembered once dismissed.
export function NoticeBanner({ notice, onDismiss }) {
  const { t } = useApp();
  return (
    <section class="notice banner" aria-label={notice.title}>
      <div class="banner-body"><strong class="banner-title">{notice.title}</strong><span>{notice.content}</span></div>
      <button type="button" class="icon-btn" aria-label={t('close')} title={t('close')} onClick={onDismiss}>
        <Icon name="close" size={18} />
      </button>
    </section>
  );
}
