// Toast queue shared by every view and the request layer; at most three are visible.

let items = [];
let nextId = 1;
const listeners = new Set();
const emit = () => listeners.forEach((fn) => fn(items));

export function subscribeToasts(fn) {
  listeners.add(fn);
  fn(items);
  return () => listeners.delete(fn);
}

// kind: success | info | error | notice. Errors and the site notice stay until closed.
export function toast(kind, text, title = '') {
  const id = nextId++;
  items = [...items, { id, kind, text, title }].slice(-3);
  emit();
  return id;
}

export function dismissToast(id) {
  items = items.filter((t) => t.id !== id);
  emit();
}
