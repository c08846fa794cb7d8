// Asks the desktop program's updater for a newer release, installs it with progress and
// relaunches. The user starts every check; nothing here runs by itself.
import { invoke } from '../bridge';
import { FrontendLog } from '../core/frontend-log';
import { desktopMode } from '../core/mode';
import type { DownloadEvent, Update } from './updater-plugin';

export type UpdaterPhase = 'idle' | 'checking' | 'available' | 'uptodate' | 'downloading' | 'ready' | 'error';

export const DESKTOP_ONLY = 'In-app updates are only available in the desktop app.';

function message(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  return typeof reason === 'string' ? reason : String(reason);
}

class Updater {
  phase = $state<UpdaterPhase>('idle');
  currentVersion = $state('');
  newVersion = $state('');
  notes = $state('');
  error = $state('');
  progress = $state<number | null>(null);
  readonly supported: boolean = desktopMode;
  #pending: Update | null = null;

  /** Reads the program's version once; a failure leaves it unknown. */
  async init(): Promise<void> {
    if (this.currentVersion) return;
    try {
      this.currentVersion = await invoke<string>('plugin:app|version');
    } catch {
      // the page says "Keep the app up to date." instead
    }
  }

  async check(): Promise<void> {
    if (!this.supported) {
      this.phase = 'error';
      this.error = DESKTOP_ONLY;
      return;
    }
    this.phase = 'checking';
    this.error = '';
    try {
      const plugin = await import('./updater-plugin');
      const update = await plugin.check();
      if (update) {
        this.#pending = update;
        this.newVersion = update.version;
        this.notes = update.body ?? '';
        this.phase = 'available';
        FrontendLog.log('update_available', { version: update.version });
      } else {
        this.#pending = null;
        this.phase = 'uptodate';
        FrontendLog.log('update_check_uptodate');
      }
    } catch (reason) {
      this.phase = 'error';
      this.error = `Couldn't check for updates: ${message(reason)}`;
      FrontendLog.logError('update_check_failed');
    }
  }

  async downloadAndInstall(): Promise<void> {
    const update = this.#pending;
    if (!update) return;
    this.phase = 'downloading';
    this.progress = 0;
    this.error = '';
    let total = 0;
    let received = 0;
    const onEvent = (event: DownloadEvent) => {
      if (event.event === 'Started') {
        total = event.data?.contentLength ?? 0;
      } else if (event.event === 'Progress') {
        received += event.data.chunkLength;
        this.progress = total > 0 ? Math.min(100, Math.round((received / total) * 100)) : null;
      } else if (event.event === 'Finished') {
        this.progress = 100;
      }
    };
    try {
      await update.downloadAndInstall(onEvent);
      this.phase = 'ready';
      FrontendLog.log('update_installed', { version: this.newVersion });
      // Logged lines go out before this run ends.
      await FrontendLog.flush();
      const plugin = await import('./updater-plugin');
      await plugin.relaunch();
    } catch (reason) {
      this.phase = 'error';
      this.error = `Update failed: ${message(reason)}`;
      FrontendLog.logError('update_install_failed');
    }
  }
}

export const UpdaterStore = new Updater();
