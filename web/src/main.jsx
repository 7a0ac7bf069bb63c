import { render } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { AppContext } from './lib/context.js';
import { pickLocale, translate } from './lib/i18n.js';
import { storage, KEYS } from './lib/storage.js';
import { request, isOk, onUnauthorized } from './lib/api.js';
import { clearToasts } from './lib/toasts.js';
import { liveSent } from './lib/sent.js';
import { useRoute, navigate } from './lib/route.js';
import { Toasts } from './components/Toasts.jsx';
import { Header, Footer, NoticeBanner } from './components/Shell.jsx';
import { Retrieve } from './views/Retrieve.jsx';
import { useSentPoll } from './lib/sent-poll.js';
import { applyColorMode } from './lib/colour.js';
import { markSignInNote } from './lib/session.js';
import { siteNotice } from './lib/site.js';
import { whenSettled } from './lib/idle.js';

// The administrator's views load on first use.
function useAdminModule(wanted) {
  const [mod, setMod] = useState(null);
  useEffect(() => {
    if (wanted && !mod) import('./admin/index.jsx').then((m) => setMod(() => m.default));
  }, [wanted]);
  return mod;
}

// The Send view loads when it is opened, or once the first view has settled, so the first view
// carries only Pick up.
const loadSend = () => import('./views/Send.jsx');
function useSendView(wanted) {
  const [view, setView] = useState(null);
  useEffect(() => {
    if (view) return undefined;
    let live = true;
    const load = () => loadSend().then((m) => { if (live) setView(() => m.Send); });
    if (wanted) {
      load();
      return () => { live = false; };
    }
    const cancel = whenSettled(load);
    return () => { live = false; cancel(); };
  }, [wanted]);
  return view;
}

function currentPath() {
  return (location.hash.replace(/^#/, '').split('?')[0]) || '/';
}

onUnauthorized(() => {
  if (currentPath() !== '/login') {
    markSignInNote();
    navigate('/login');
  }
});

function App() {
  const route = useRoute();
  const [locale, setLocaleState] = useState(() => pickLocale(storage.get(KEYS.locale), navigator.language));
  const [colorMode, setColorModeState] = useState(() => storage.get(KEYS.colorMode) || 'system');
  const [config, setConfig] = useState(() => storage.getJson(KEYS.config) || {});
  const [sent, setSentState] = useState(() => liveSent(storage.getJson(KEYS.sent), Date.now()));
  const [notice, setNotice] = useState(null);
  const [retrieved, setRetrieved] = useState([]);

  const t = useMemo(() => (key, params) => translate(locale, key, params), [locale]);

  useEffect(() => {
    document.documentElement.lang = locale;
  }, [locale]);

  useEffect(() => applyColorMode(colorMode), [colorMode]);

  // The sent list is kept across visits; another tab's sends show up here too.
  const setSent = (update) => setSentState((old) => {
    const next = typeof update === 'function' ? update(old) : update;
    storage.set(KEYS.sent, JSON.stringify(next));
    return next;
  });
  useSentPoll(sent, setSent, t);
  useEffect(() => {
    const onStorage = (e) => { if (e.key === KEYS.sent) setSentState(liveSent(storage.getJson(KEYS.sent), Date.now())); };
    addEventListener('storage', onStorage);
    return () => removeEventListener('storage', onStorage);
  }, []);

  // Toasts of the view left behind mean nothing on the next one.
  useEffect(() => clearToasts(), [route.path]);

  // Public settings at start and after the administrator saved new ones; the site notice is shown
  // once per distinct text.
  const loadConfig = () => request('POST', '/').then((res) => {
    if (!isOk(res) || !res.data.detail) return;
    const detail = res.data.detail;
    storage.set(KEYS.config, JSON.stringify(detail));
    setConfig(detail);
    const shown = siteNotice(detail);
    if (shown && storage.get(KEYS.notify) !== shown.title + shown.content) setNotice(shown);
  });
  useEffect(() => { loadConfig(); }, []);

  const ctx = useMemo(() => ({
    t, locale, colorMode, config, reloadConfig: loadConfig, sent, setSent, retrieved, setRetrieved, route,
    setLocale: (l) => { storage.set(KEYS.locale, l); document.documentElement.lang = l; setLocaleState(l); },
    setColorMode: (m) => { storage.set(KEYS.colorMode, m); applyColorMode(m); setColorModeState(m); },
  }), [t, locale, colorMode, config, sent, retrieved, route]);

  const path = route.path;
  const isAdmin = path === '/login' || path.startsWith('/admin');
  const AdminApp = useAdminModule(isAdmin);
  const Send = useSendView(path === '/send');
  useEffect(() => {
    if (path === '/admin' || path === '/admin/') navigate('/admin/dashboard');
  }, [path]);

  return (
    <AppContext.Provider value={ctx}>
      <a class="skip-link" href="#main" onClick={(e) => { e.preventDefault(); document.getElementById('main')?.focus(); }}>
        {t('skip')}
      </a>
      {isAdmin ? (
        AdminApp ? <AdminApp path={path} /> : <div class="page-loading" aria-busy="true">{t('loading')}</div>
      ) : (
        <div class="public">
          <Header path={path} />
          {notice && (
            <NoticeBanner notice={notice} onDismiss={() => {
              storage.set(KEYS.notify, notice.title + notice.content);
              setNotice(null);
            }} />
          )}
          <main id="main" tabIndex={-1} class="public-main">
            {path !== '/send' ? <Retrieve />
              : Send ? <Send /> : <div class="page-loading" aria-busy="true">{t('loading')}</div>}
          </main>
          <Footer />
        </div>
      )}
      <Toasts />
    </AppContext.Provider>
  );
}

render(<App />, document.getElementById('app'));
