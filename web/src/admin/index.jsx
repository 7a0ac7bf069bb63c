import { useEffect, useRef, useState } from 'preact/hooks';
import { useApp } from '../lib/context.js';
import { siteName } from '../lib/site.js';
import { storage, KEYS } from '../lib/storage.js';
import { navigate } from '../lib/route.js';
import { Icon } from '../components/icons.jsx';
import { DisplayButton, DisplayOptions } from '../components/Shell.jsx';
import { Login } from './Login.jsx';
import { Dashboard } from './Dashboard.jsx';
import { Shares } from './Shares.jsx';
import { Settings } from './Settings.jsx';
import { Folder } from './Folder.jsx';

const PAGES = [
  ['/admin/dashboard', 'dashboard', 'dashboard'],
  ['/admin/files', 'shares', 'list'],
  ['/admin/folder', 'folder', 'folder'],
  ['/admin/settings', 'settings', 'settings'],
];

function signOut() {
  storage.remove(KEYS.token);
  navigate('/login');
}

function MoreMenu() {
  const { t } = useApp();
  const [open, setOpen] = useState(false);
  const box = useRef(null);
  useEffect(() => {
    if (!open) return undefined;
    const onKey = (e) => { if (e.key === 'Escape') setOpen(false); };
    const onClick = (e) => { if (!box.current?.contains(e.target)) setOpen(false); };
    document.addEventListener('keydown', onKey);
    document.addEventListener('mousedown', onClick);
    return () => { document.removeEventListener('keydown', onKey); document.removeEventListener('mousedown', onClick); };
  }, [open]);
  return (
    <div class="popover-wrap" ref={box}>
      <button type="button" class="icon-btn" aria-expanded={open} aria-label={t('more')} title={t('more')}
        onClick={() => setOpen(!open)}><Icon name="more" /></button>
      {open && (
        <div class="popover popover-menu">
          <DisplayOptions />
          <a class="menu-item" href="#/"><Icon name="back" />{t('backToSite')}</a>
          <button type="button" class="menu-item" onClick={signOut}><Icon name="logout" />{t('signOut')}</button>
        </div>
      )}
    </div>
  );
}

function AdminFrame({ path, children }) {
  const { t, config } = useApp();
  const link = ([href, key, icon]) => (
    <a key={href} href={`#${href}`} class={`nav-item ${path === href ? 'nav-active' : ''}`}
      aria-current={path === href ? 'page' : undefined}><Icon name={icon} />{t(key)}</a>
  );
  return (
    <div class="admin">
      <aside class="admin-side">
        <div class="site-name">{siteName(config)}</div>
        <nav class="admin-nav" aria-label={t('adminMenu')}>{PAGES.map(link)}</nav>
        <div class="side-foot">
          <a class="nav-item" href="#/"><Icon name="back" />{t('backToSite')}</a>
          <DisplayButton class="side-aa" />
          <button type="button" class="nav-item" onClick={signOut}><Icon name="logout" />{t('signOut')}</button>
        </div>
      </aside>
      <header class="admin-top">
        <div class="site-name">{siteName(config)}</div>
        <MoreMenu />
      </header>
      <main id="main" tabIndex={-1} class="admin-main">{children}</main>
      <nav class="admin-tabs" aria-label={t('adminMenu')}>{PAGES.map(link)}</nav>
    </div>
  );
}

export default function AdminApp({ path }) {
  const hasToken = !!storage.get(KEYS.token);
  useEffect(() => {
    if (path !== '/login' && !hasToken) navigate('/login');
  }, [path, hasToken]);
  if (path === '/login') return <Login />;
  if (!hasToken) return null;
  let page = <Dashboard />;
  if (path === '/admin/files') page = <Shares />;
  else if (path === '/admin/settings') page = <Settings />;
  else if (path === '/admin/folder') page = <Folder />;
  return <AdminFrame path={path}>{page}</AdminFrame>;
}
