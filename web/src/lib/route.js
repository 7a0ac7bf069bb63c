// Hash addresses: "#/send", "#/admin/files", "#/?code=48213".

import { useEffect, useState } from 'preact/hooks';

export function parseHash(hash) {
  const raw = String(hash || '').replace(/^#/, '') || '/';
  const [path, query = ''] = raw.split('?');
  return { path: path || '/', query: new URLSearchParams(query) };
}

export function navigate(path) {
  if (location.hash !== `#${path}`) location.hash = `#${path}`;
}

export function useRoute() {
  const [route, setRoute] = useState(() => parseHash(location.hash));
  useEffect(() => {
    const update = () => setRoute(parseHash(location.hash));
    addEventListener('hashchange', update);
    return () => removeEventListener('hashchange', update);
  }, []);
  return route;
}
