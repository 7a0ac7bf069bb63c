import { test } from 'node:test';
import assert from 'node:assert/strict';
import { droppedEntries, needsChunks } from '../../src/lib/bundle.js';
import { CHUNK_SIZE } from '../../src/lib/chunks.js';

// A stand-in for the browser's file and folder entries. A folder hands its entries out in batches of
// `batch`, as Chromium gives at most 100 per read, and then an empty batch.
const fileEntry = (name, size = 1) => ({ isFile: true, name, file: (ok) => ok({ name, size }) });
function folderEntry(name, children, batch = 2) {
  return {
    isFile: false, name,
    createReader() {
      let at = 0;
      return { readEntries: (ok) => { const out = children.slice(at, at + batch); at += batch; setTimeout(() => ok(out)); } };
    },
  };
}
const drop = (roots, files = []) => ({
  items: roots.map((root) => ({ kind: 'file', webkitGetAsEntry: () => root })),
  files,
});

test('a dropped folder gives every file under it with its path, each folder read to its end', async () => {
  const tree = folderEntry('trip', [
    fileEntry('notes.txt'),
    folderEntry('photos', [fileEntry('b.jpg'), fileEntry('a.jpg'), folderEntry('empty', []), fileEntry('c.jpg')]),
    fileEntry('0-first.md'),
  ]);
  const got = await droppedEntries(drop([tree, fileEntry('loose.pdf')]));
  assert.deepEqual(got.map((e) => e.path), [
    'trip/0-first.md', 'trip/notes.txt', 'trip/photos/a.jpg', 'trip/photos/b.jpg', 'trip/photos/c.jpg', 'loose.pdf',
  ]);
  assert.equal(got[2].file.name, 'a.jpg');
});

test('a drop without entries gives its plain files under their names', async () => {
  const files = [{ name: 'a.txt', size: 1 }, { name: 'b.txt', size: 2, webkitRelativePath: '' }];
  const noEntries = { items: files.map(() => ({ kind: 'file', webkitGetAsEntry: () => null })), files };
  assert.deepEqual((await droppedEntries(noEntries)).map((e) => e.path), ['a.txt', 'b.txt']);
  assert.deepEqual((await droppedEntries({ files })).map((e) => e.path), ['a.txt', 'b.txt']);
  assert.deepEqual(await droppedEntries(drop([folderEntry('empty', [])])), []);
});

test('pieces are used only with chunked sends on and a file larger than one piece', () => {
  const of = (...sizes) => sizes.map((size, i) => ({ file: { size }, path: `f${i}` }));
  const cases = [
    [of(1, CHUNK_SIZE), true, false],
    [of(1, CHUNK_SIZE + 1), true, true],
    [of(1, CHUNK_SIZE + 1), false, false],
    [of(0, 0), true, false],
  ];
  for (const [entries, on, want] of cases) assert.equal(needsChunks(entries, on), want, JSON.stringify([entries, on]));
});
