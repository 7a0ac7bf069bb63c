// Words to keys in the browser: Argon2id in the worker, HKDF with WebCrypto. Also the running
// SHA-256 a chunked upload announces before it starts.
import { keysFromRoot, parseHeader } from './format.js';
import { normaliseWords } from './words.js';

// The worker's address is written in by the build (its file is named by its content).
// eslint-disable-next-line no-undef
const WORKER_URL = typeof __E2E_WORKER__ === 'string' ? __E2E_WORKER__ : '';

let worker = null;
let calls = 0;
const waiting = new Map();

function call(op, args, transfer = []) {
  if (!worker) {
    worker = new Worker(WORKER_URL, { type: 'module' });
    worker.onmessage = ({ data }) => {
      const w = waiting.get(data.call);
      waiting.delete(data.call);
      if (data.error) w?.reject(new Error(data.error)); else w?.resolve(data.value);
    };
    worker.onerror = (e) => {
      for (const w of waiting.values()) w.reject(new Error(e.message || 'worker failed'));
      waiting.clear();
    };
  }
  const id = ++calls;
  return new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject });
    worker.postMessage({ call: id, op, ...args }, transfer);
  });
}

export async function deriveKeys(words, header) {
  const { ops, mem, salt } = parseHeader(header);
  const root = await call('argon2', { password: normaliseWords(words), salt, ops, mem });
  return keysFromRoot(root);
}

// A SHA-256 fed piece by piece; add() hands its bytes to the worker.
export async function sha256Stream() {
  const id = `h${++calls}`;
  await call('shaStart', { id });
  return {
    add: (bytes) => call('shaAdd', { id, bytes }, [bytes.buffer]),
    end: () => call('shaEnd', { id }),
  };
}
