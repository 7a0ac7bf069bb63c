// Every request of the application: same site, JSON unless a form is sent, a very long
// time-out (uploads of big files may take days on slow links), the bearer token when one
// is stored. A 401 removes the token and sends the browser to the sign-in view.

import { storage, KEYS } from './storage.js';
import { serverText, translate } from './i18n.js';

export const REQUEST_TIMEOUT_MS = 3e8;

let unauthorizedHandler = () => {};
export function onUnauthorized(fn) { unauthorizedHandler = fn; }

// Resolves with { status, data, error, header(name), at }: data is the parsed JSON reply (or null),
// error the transport's text when no reply arrived, at the time the reply arrived. Never rejects.
// body sends a ready-made body with its own contentType; onRequest receives the XMLHttpRequest so
// that the caller can abort it.
export function request(method, url, { json, form, body: rawBody, contentType, onUploadProgress, onRequest } = {}) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open(method, url);
    xhr.timeout = REQUEST_TIMEOUT_MS;
    const token = storage.get(KEYS.token);
    if (token) xhr.setRequestHeader('Authorization', `Bearer ${token}`);
    let body = null;
    if (form) {
      body = form;
    } else if (rawBody !== undefined) {
      body = rawBody;
      xhr.setRequestHeader('Content-Type', contentType);
    } else {
      xhr.setRequestHeader('Content-Type', 'application/json');
      if (json !== undefined) body = JSON.stringify(json);
    }
    if (onUploadProgress) xhr.upload.onprogress = (e) => onUploadProgress(e.loaded, e.total);
    xhr.onload = () => {
      let data = null;
      try { data = JSON.parse(xhr.responseText); } catch { /* not JSON */ }
      // A share that asks for its password or its words is no sign-in matter.
      if (xhr.status === 401 && !data?.detail?.password_required && !data?.detail?.e2e) {
        storage.remove(KEYS.token);
        unauthorizedHandler();
      }
      resolve({
        status: xhr.status, data, error: data ? '' : `HTTP ${xhr.status}`,
        header: (name) => xhr.getResponseHeader(name), at: Date.now(),
      });
    };
    const noReply = (error) => () => resolve({ status: 0, data: null, error, aborted: error === 'Aborted', header: () => null, at: Date.now() });
    xhr.onerror = noReply('Network Error');
    xhr.ontimeout = noReply('Timeout');
    xhr.onabort = noReply('Aborted');
    onRequest?.(xhr);
    xhr.send(body);
  });
}

export const isOk = (res) => res?.data?.code === 200;

// What the page says when no reply came: the transport's own words mean nothing to a reader.
const TRANSPORT_KEYS = { 'Network Error': 'networkError', Timeout: 'timeoutError' };

// The text to show for a failed reply: its message, else its detail, else the transport's failure in
// words; the server's fixed texts come in the page's language.
export function failureText(res, locale) {
  if (res?.status === 0 && TRANSPORT_KEYS[res.error]) return translate(locale, TRANSPORT_KEYS[res.error]);
  const d = res?.data;
  let text;
  if (d && typeof d.message === 'string' && d.message && d.message !== 'ok') text = d.message;
  else if (d && d.detail != null && typeof d.detail !== 'object') text = String(d.detail);
  else text = res?.error || (d?.message ?? '');
  return serverText(locale, text);
}
