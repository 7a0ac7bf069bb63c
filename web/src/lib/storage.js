// Browser storage kept across visits. Every access is guarded: private modes may refuse storage.

export const KEYS = { config: 'config', notify: 'notify', token: 'token', locale: 'locale', colorMode: 'colorMode', sent: 'sent' };

export const storage = {
  get(key) {
    try { return localStorage.getItem(key); } catch { return null; }
  },
  set(key, value) {
    try { localStorage.setItem(key, value); } catch { /* storage refused: the value lives for this page only */ }
  },
  remove(key) {
    try { localStorage.removeItem(key); } catch { /* nothing stored */ }
  },
  getJson(key) {
    try { return JSON.parse(this.get(key) || 'null'); } catch { return null; }
  },
};
