// Toast queue shared by every view and the request layer. At most two are visible; a repeat of a
// visible toast replaces it instead of stacking. Toasts never carry errors that belong to one field:
// those show inline at the field.

export const MAX_TOASTS = 2;

let items = [];
let nextId = 1;
const listeners = new Set();
const emit = () => listeners.forEach((fn) => fn(items));

export function subscribeToasts(fn) {
  listeners.add(fn);
  fn(items);
  return () => listeners.delete(fn);
}

// kind: success | info | error. Every kind leaves by itself (errors stay longer); see Toasts.jsx.
export function toast(kind, text, title = '') {
  const id = nextId++;
  const rest = items.filter((t) => !(t.kind === kind && t.text === text && t.title === title));
  items = [...rest, { id, kind, text, title }].slice(-MAX_TOASTS);
  emit();
  return id;
}

export function dismissToast(id) {
  items = items.filter((t) => t.id !== id);
  emit();
}

// A new view makes every earlier toast obsolete: its errors and its news belong to the view left.
export function clearToasts() {
  if (items.length === 0) return;
  items = [];
  emit();
}

// A success makes earlier error toasts obsolete.
export function clearErrorToasts() {
  if (!items.some((t) => t.kind === 'error')) return;
  items = items.filter((t) => t.kind !== 'error');
  emit();
}
