// Saving a decrypted file as it arrives, through the download worker (download-sw.js), where the
// browser offers service workers; elsewhere the caller keeps the file in memory.

// eslint-disable-next-line no-undef
const SW_URL = typeof __E2E_SW__ === 'string' ? __E2E_SW__ : '';

export const canStream = () => !!SW_URL && window.isSecureContext && 'serviceWorker' in navigator && typeof ReadableStream === 'function';

let registration = null;
async function activeWorker() {
  if (!registration) registration = navigator.serviceWorker.register(SW_URL, { scope: '/assets/' });
  const reg = await registration;
  const sw = reg.active || reg.waiting || reg.installing;
  if (sw.state !== 'activated') {
    await new Promise((resolve) => {
      const seen = () => { if (sw.state === 'activated') { sw.removeEventListener('statechange', seen); resolve(); } };
      sw.addEventListener('statechange', seen);
      seen();
    });
  }
  return sw;
}

// A sink ({ write, close, abort }) whose bytes go to a download named `name` of `size` bytes. write()
// waits until the download takes more, so the page holds a few pieces at most.
export async function streamSink(name, size) {
  const sw = await activeWorker();
  const id = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
  const channel = new MessageChannel();
  // Pieces the download has asked for and not yet got; flush() waits while there are none.
  let credit = 0;
  let wake = null;
  let cancelled = false;
  channel.port1.onmessage = ({ data }) => {
    if (data === 'cancelled') cancelled = true;
    else credit += 1;
    const w = wake;
    wake = null;
    w?.();
  };
  sw.postMessage({ id, name, size, port: channel.port2 }, [channel.port2]);
  const frame = document.createElement('iframe');
  frame.hidden = true;
  frame.src = `/assets/e2e-download/${id}`;
  document.body.appendChild(frame);
  const pending = [];
  const done = () => setTimeout(() => frame.remove(), 60000);
  return {
    write(bytes) { if (bytes.length) pending.push(bytes); },
    async flush() {
      while (pending.length) {
        while (credit === 0 && !cancelled) await new Promise((resolve) => { wake = resolve; });
        if (cancelled) throw new Error('download cancelled');
        credit -= 1;
        const piece = pending.shift();
        channel.port1.postMessage(piece, [piece.buffer]);
      }
    },
    close() { channel.port1.postMessage('end'); done(); return { streamed: true }; },
    abort() { channel.port1.postMessage('abort'); done(); },
  };
}
