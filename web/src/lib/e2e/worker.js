// The end-to-end work that needs WebAssembly: Argon2id and a running SHA-256. It runs in a worker of
// its own, loaded from its own file: the page's policy lets no WebAssembly compile, and Argon2id's
// second of work would freeze the page besides.
import { argon2id, createSHA256 } from 'hash-wasm';

const hashers = new Map();

const ops = {
  async argon2({ password, salt, ops: iterations, mem }) {
    return argon2id({ password, salt, parallelism: 1, iterations, memorySize: mem, hashLength: 32, outputType: 'binary' });
  },
  async shaStart({ id }) {
    const h = await createSHA256();
    h.init();
    hashers.set(id, h);
  },
  async shaAdd({ id, bytes }) { hashers.get(id).update(bytes); },
  async shaEnd({ id }) {
    const hex = hashers.get(id).digest('hex');
    hashers.delete(id);
    return hex;
  },
};

// Messages are handled one after another, so a hash sees its pieces in the order they were sent.
let queue = Promise.resolve();
self.onmessage = ({ data }) => {
  queue = queue.then(async () => {
    try {
      self.postMessage({ call: data.call, value: await ops[data.op](data) });
    } catch (err) {
      self.postMessage({ call: data.call, error: String(err?.message || err) });
    }
  });
};
