// Hands a file decrypted in the page to the browser's downloads as it is decrypted, so a large file
// never has to fit in memory. The page opens /assets/e2e-download/<id> in a hidden frame; this worker
// answers it with a stream that the page feeds through a message port, one piece at a time.

const waiting = new Map();

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('message', (event) => {
  const { id, name, size, port } = event.data || {};
  if (!id || !port) return;
  let controller;
  // Each "more" lets the page send one piece: at most a few pieces wait here.
  const stream = new ReadableStream({
    start(c) { controller = c; },
    pull() { port.postMessage('more'); },
    cancel() { port.postMessage('cancelled'); },
  }, { highWaterMark: 4 });
  port.onmessage = ({ data }) => {
    if (data === 'end') controller.close();
    else if (data === 'abort') controller.error(new Error('the file could not be decrypted'));
    else controller.enqueue(data);
  };
  waiting.set(id, { stream, name, size });
});

self.addEventListener('fetch', (event) => {
  const m = new URL(event.request.url).pathname.match(/\/e2e-download\/([\w-]+)$/);
  if (!m) return;
  const entry = waiting.get(m[1]);
  waiting.delete(m[1]);
  if (!entry) { event.respondWith(new Response('gone', { status: 404 })); return; }
  const headers = {
    'Content-Type': 'application/octet-stream',
    'Content-Disposition': `attachment; filename*=UTF-8''${encodeURIComponent(entry.name)}`,
    'Content-Length': String(entry.size),
    'X-Content-Type-Options': 'nosniff',
  };
  event.respondWith(new Response(entry.stream, { headers }));
});
