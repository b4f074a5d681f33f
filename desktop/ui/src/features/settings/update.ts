import type { KestHost } from '../../shared/client/host';
import { DownloadProgress } from './rules/progress';

export interface UpdateCheck {
  available: boolean;
  version?: string;
  notes?: string;
  current: string;
}

export async function checkForUpdate(host: KestHost | null): Promise<UpdateCheck> {
  let current = '0.1.0';
  if (!host) return { available: false, current };
  try {
    current = await host.appVersion();
  } catch {
    current = '0.1.0';
  }
  try {
    const u = await host.updaterCheck();
    if (u && u.available) return { available: true, version: u.version, notes: u.notes ?? '', current };
  } catch {
    // counts as no update
  }
  return { available: false, current };
}

// Downloads and installs the update, reporting whole percentages, then restarts the application.
// False when there is no update to install.
export async function installUpdate(host: KestHost, onPercent: (pct: number) => void): Promise<boolean> {
  const u = await host.updaterCheck();
  if (!u || !u.available) return false;
  const progress = new DownloadProgress();
  let started = false;
  let seen = 0;
  // The shell reports the bytes so far and the total; turned into start and chunk events.
  const off = host.onUpdaterProgress((downloaded, total) => {
    if (!started) {
      started = true;
      const p = progress.feed({ event: 'Started', data: { contentLength: total } });
      if (p !== null) onPercent(p);
    }
    const chunk = downloaded - seen;
    seen = downloaded;
    const p = progress.feed({ event: 'Progress', data: { chunkLength: chunk } });
    if (p !== null) onPercent(p);
  });
  try {
    await host.updaterInstall();
  } finally {
    off();
  }
  await host.relaunch();
  return true;
}
