// Every request of the application: same site, JSON unless a form is sent, a very long
// time-out (uploads of big files may take days on slow links), the bearer token when one
// is stored. A 401 removes the token and sends the browser to the sign-in view.

import { storage, KEYS } from './storage.js';

export const REQUEST_TIMEOUT_MS = 3e8;

let unauthorizedHandler = () => {};
export function onUnauthorized(fn) { unauthorizedHandler = fn; }

// Resolves with { status, data, error }: data is the parsed JSON reply (or null), error the
// transport's text when no reply arrived. Never rejects.
export function request(method, url, { json, form, onUploadProgress } = {}) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open(method, url);
    xhr.timeout = REQUEST_TIMEOUT_MS;
    const token = storage.get(KEYS.token);
    if (token) xhr.setRequestHeader('Authorization', `Bearer ${token}`);
    let body = null;
    if (form) {
      body = form;
    } else {
      xhr.setRequestHeader('Content-Type', 'application/json');
      if (json !== undefined) body = JSON.stringify(json);
    }
    if (onUploadProgress) xhr.upload.onprogress = (e) => onUploadProgress(e.loaded, e.total);
    xhr.onload = () => {
      let data = null;
      try { data = JSON.parse(xhr.responseText); } catch { /* not JSON */ }
      if (xhr.status === 401) {
        storage.remove(KEYS.token);
        unauthorizedHandler();
      }
      resolve({ status: xhr.status, data, error: data ? '' : `HTTP ${xhr.status}` });
    };
    xhr.onerror = () => resolve({ status: 0, data: null, error: 'Network Error' });
    xhr.ontimeout = () => resolve({ status: 0, data: null, error: 'Timeout' });
    xhr.onabort = () => resolve({ status: 0, data: null, error: 'Aborted' });
    xhr.send(body);
  });
}

export const isOk = (res) => res?.data?.code === 200;

// The text to show for a failed reply: its message, else its detail, else the transport's text.
export function failureText(res) {
  const d = res?.data;
  if (d && typeof d.message === 'string' && d.message && d.message !== 'ok') return d.message;
  if (d && d.detail != null && typeof d.detail !== 'object') return String(d.detail);
  return res?.error || (d?.message ?? '');
}
