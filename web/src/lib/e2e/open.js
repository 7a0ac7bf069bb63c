// Receiving a share end to end: the words prove themselves to the server, the manifest says what the
// share holds, and the sealed file is opened record by record as it downloads. Nothing of a stream is
// given out as complete before its last record opened.
import { crc32 } from '../zip.js';
import { E2EError, StreamOpener, headerFromAnnounced, openManifest, proofOf, streamLayout, streamPlace, fromHex } from './format.js';
import { deriveKeys } from './derive.js';

// Derives the keys from the header the server announced and asks for the share with the proof, through
// the page's request(). Resolves with { res, keys, header }: res is the selection's reply (200, 403 for
// wrong words, …).
export async function proveWords(code, announced, words, request) {
  const header = headerFromAnnounced(announced);
  const keys = await deriveKeys(words, header);
  const res = await request('POST', '/share/select/', { json: { code, proof: proofOf(keys) } });
  return { res, keys, header };
}

export async function shareManifest(keys, header, detail) {
  if (typeof detail?.e2e?.manifest !== 'string') throw new E2EError('badManifest');
  return openManifest(keys, header, detail.e2e.manifest);
}

// Collects a stream's plaintext as a Blob, folding the parts into it every few MiB so that the page's
// own memory holds little; the browser may keep a large Blob on disk. withCrc: also the CRC-32 a zip
// entry needs.
export function blobSink(type = '', withCrc = false) {
  let blob = new Blob([], { type });
  let parts = [];
  let held = 0;
  let crc = 0;
  return {
    write(bytes) {
      parts.push(bytes);
      held += bytes.length;
      if (withCrc) crc = crc32(bytes, crc);
      if (held >= 16 * 1024 * 1024) { blob = new Blob([blob, ...parts], { type }); parts = []; held = 0; }
    },
    close() { blob = new Blob([blob, ...parts], { type }); parts = []; return { blob, crc }; },
    abort() { parts = []; blob = null; },
  };
}

// Downloads the sealed file at `link` and opens its streams. sinkFor(index, entry) gives where stream
// index + 1 goes ({ write, close, abort }); onProgress(received, total) reports the sealed bytes.
// Resolves with what each sink's close() answered; rejects with an E2EError on any fault, after
// aborting every sink.
export async function openFile({ link, keys, header, manifest, sinkFor, onProgress, signal }) {
  const layout = streamLayout(manifest.files);
  const total = layout.length ? layout[layout.length - 1].end : 0;
  const sinks = manifest.files.map((entry, i) => sinkFor(i, entry));
  const results = [];
  onProgress?.(0, total);
  try {
    const reply = await fetch(link, { signal, credentials: 'same-origin' });
    if (!reply.ok || !reply.body) throw new E2EError('download', `HTTP ${reply.status}`);
    const reader = reply.body.getReader();
    let at = 0;
    let s = 0;
    let opener = layout.length ? new StreamOpener(streamPlace(keys.content, header, 1, fromHex(manifest.files[0].prefix))) : null;
    const endStream = async () => {
      sinks[s].write(await opener.finish());
      await sinks[s].flush?.();
      results.push(await sinks[s].close());
      s += 1;
      opener = s < layout.length ? new StreamOpener(streamPlace(keys.content, header, s + 1, fromHex(manifest.files[s].prefix))) : null;
    };
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      let bytes = value;
      while (bytes.length > 0) {
        if (!opener) throw new E2EError('afterLast');
        const take = Math.min(bytes.length, layout[s].end - at);
        for (const plain of await opener.add(bytes.subarray(0, take))) sinks[s].write(plain);
        await sinks[s].flush?.();
        at += take;
        bytes = bytes.subarray(take);
        if (at === layout[s].end) await endStream();
      }
      onProgress?.(at, total);
    }
    // Every stream is at least one record long, so a file cut short leaves a stream whose last record
    // never came.
    if (opener) throw new E2EError('cutShort');
    return results;
  } catch (err) {
    for (const sink of sinks) sink.abort();
    throw err instanceof E2EError || err?.name === 'AbortError' ? err : new E2EError('download', String(err?.message || err));
  }
}
