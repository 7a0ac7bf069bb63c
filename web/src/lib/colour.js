// Colour mode: light, dark, or following the system. The page shell applies the stored
// choice before first paint; this keeps it current afterwards.

let media = null;
let listener = null;

function set(mode) {
  const dark = mode === 'dark' || (mode === 'system' && matchMedia('(prefers-color-scheme: dark)').matches);
  const root = document.documentElement;
  root.dataset.theme = dark ? 'dark' : 'light';
  root.style.colorScheme = dark ? 'dark' : 'light';
}

export function applyColorMode(mode) {
  set(mode);
  if (media && listener) media.removeEventListener('change', listener);
  media = null;
  if (mode === 'system') {
    media = matchMedia('(prefers-color-scheme: dark)');
    listener = () => set('system');
    media.addEventListener('change', listener);
  }
}
