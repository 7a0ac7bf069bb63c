import { useEffect, useState } from 'preact/hooks';
import { useApp } from '../lib/context.js';
import { formatSize } from '../lib/format.js';
import { previewKind } from '../lib/preview-kind.js';
import { Icon } from './icons.jsx';
import { Qr } from './Qr.jsx';

// A received share of several files: its label and totals, "Download all" for the zip, and each file
// with its size, its own download and, where the page can show it, a preview. open(url) starts a
// download and answers false when the browser blocked the window; Preview is the page's file preview.
export function BundleFiles({ record, open, Preview }) {
  const { t } = useApp();
  const [qr, setQr] = useState(false);
  // The link to offer by hand when the browser blocked a download window: the zip's or a file's.
  const [blocked, setBlocked] = useState('');
  const [previewing, setPreviewing] = useState(-1);
  useEffect(() => { setQr(false); setBlocked(''); setPreviewing(-1); }, [record]);
  const zipUrl = location.origin + record.link;
  const filesSize = record.files.reduce((sum, f) => sum + (Number(f.size) || 0), 0);
  const download = (url) => setBlocked(open(url) ? '' : url);
  return (
    <div class="file-result">
      <div class="file-meta">
        <Icon name="file" />
        <div>
          <div class="file-name">{record.name}</div>
          <div class="muted mono">{t('bundleSummary', { n: record.files.length, size: formatSize(filesSize) })}</div>
        </div>
      </div>
      <div class="actions">
        <button type="button" class="btn btn-primary" onClick={() => download(zipUrl)}>
          <Icon name="download" />{t('bundleDownloadAll')}
        </button>
        <button type="button" class="btn btn-secondary" aria-expanded={qr} onClick={() => setQr(!qr)}>
          <Icon name="qr" />{t('qr')}
        </button>
      </div>
      {blocked && <p><a href={blocked} target="_blank" rel="noopener">{t('openDownload')}</a></p>}
      {qr && <Qr text={zipUrl} label={t('qrOf', { code: record.code })} />}
      <h2 class="bundle-title" id="bundle-files-title">{t('bundleFiles')}</h2>
      <ul class="bundle-list" aria-labelledby="bundle-files-title">
        {record.files.map((f, i) => {
          const url = location.origin + f.text;
          const name = f.path.slice(f.path.lastIndexOf('/') + 1);
          const kind = previewKind(name, f.size);
          return (
            <li key={f.text} class="bundle-file">
              <div class="bundle-row">
                <span class="bundle-path">{f.path}</span>
                <span class="mono muted">{formatSize(f.size)}</span>
                <span class="row-actions">
                  <button type="button" class="btn btn-secondary btn-small" aria-label={t('bundleDownloadOf', { name: f.path })}
                    onClick={() => download(url)}>
                    <Icon name="download" size={18} />{t('download')}
                  </button>
                  {kind && (
                    <button type="button" class="btn btn-quiet btn-small" aria-expanded={previewing === i}
                      aria-label={t('bundlePreviewOf', { name: f.path })} onClick={() => setPreviewing(previewing === i ? -1 : i)}>
                      {t('preview')}
                    </button>
                  )}
                </span>
              </div>
              {previewing === i && kind && <Preview url={url} name={name} kind={kind} />}
            </li>
          );
        })}
      </ul>
    </div>
  );
}
