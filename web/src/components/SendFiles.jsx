import { useApp } from '../lib/context.js';
import { formatSize } from '../lib/format.js';
import { totalSize } from '../lib/bundle.js';
import { Icon } from './icons.jsx';

// The files chosen for a send: one file as a chip, several as a list under their count and total.
// While they go, each row shows how much of its file has been sent (fileSent, bytes per file).
export function SendFiles({ entries, fileSent, busy, onRemove, onClear }) {
  const { t } = useApp();
  if (entries.length === 0) return null;
  if (entries.length === 1) {
    const { file } = entries[0];
    return (
      <div class="chip">
        <Icon name="file" size={18} />
        <span class="chip-name">{file.name}</span>
        <span class="mono muted">{formatSize(file.size)}</span>
        <button type="button" class="icon-btn" aria-label={t('removeFile')} title={t('removeFile')}
          disabled={busy} onClick={onClear}>
          <Icon name="close" size={18} />
        </button>
      </div>
    );
  }
  return (
    <div class="send-files">
      <div class="send-files-head">
        <span class="chip-name">{t('bundleSummary', { n: entries.length, size: formatSize(totalSize(entries)) })}</span>
        <button type="button" class="btn btn-quiet btn-small" disabled={busy} onClick={onClear}>{t('bundleClear')}</button>
      </div>
      <ul class="send-files-list">
        {entries.map(({ file, path }, i) => {
          const percent = fileSent ? (file.size > 0 ? Math.floor(((fileSent[i] || 0) / file.size) * 100) : 100) : null;
          return (
            <li key={`${i}:${path}`} class="send-file">
              <span class="send-file-path">{path}</span>
              <span class="mono muted">{percent === null ? formatSize(file.size) : `${percent}%`}</span>
              {percent === null ? (
                <button type="button" class="icon-btn" aria-label={t('bundleRemove', { name: path })}
                  title={t('bundleRemove', { name: path })} disabled={busy} onClick={() => onRemove(i)}>
                  <Icon name="close" size={18} />
                </button>
              ) : (
                <div class="progress send-file-progress" aria-hidden="true">
                  <div class="progress-fill" style={{ width: `${percent}%` }} />
                </div>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}
