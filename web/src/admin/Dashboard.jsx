import { useEffect, useRef, useState } from 'preact/hooks';
import { useApp } from '../lib/context.js';
import { request, isOk, failureText } from '../lib/api.js';
import { toast } from '../lib/toasts.js';
import { formatBytes, uptimeParts } from '../lib/format.js';
import { useViewTitle } from '../components/Shell.jsx';

export function Dashboard() {
  const { t, locale } = useApp();
  const heading = useRef(null);
  const [stats, setStats] = useState(null);
  useViewTitle(t('dashboard'), heading);
  useEffect(() => {
    request('GET', '/admin/dashboard').then((res) => {
      if (isOk(res)) setStats(res.data.detail);
      else if (res.status !== 401) toast('error', failureText(res, locale));
    });
  }, []);
  const card = (label, figure, sub) => (
    <div class="stat card">
      <div class="stat-label muted">{label}</div>
      <div class="stat-figure mono">{figure}</div>
      {sub && <div class="muted mono">{sub}</div>}
    </div>
  );
  const up = stats ? uptimeParts(Number(stats.sysUptime), Date.now()) : null;
  return (
    <div class="view view-wide">
      <h1 ref={heading} tabIndex={-1} class="view-title">{t('dashboard')}</h1>
      <div class="stats" aria-busy={!stats}>
        {card(t('statShares'), stats ? stats.totalFiles : '–')}
        {card(t('statStorage'), stats ? formatBytes(stats.storageUsed) : '–')}
        {card(t('statToday'), stats ? stats.todayCount : '–', stats && formatBytes(stats.todaySize))}
        {card(t('statYesterday'), stats ? stats.yesterdayCount : '–', stats && formatBytes(stats.yesterdaySize))}
      </div>
      {up && <p class="uptime">{t('runningFor', up)}</p>}
    </div>
  );
}
