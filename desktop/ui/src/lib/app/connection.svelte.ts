// The start-up connection to the backend and the state the header badge and main area show.
// "no-backend" and "offline" are final for this run of the page; a reload starts over.
import { HealthWait } from '../core/health-wait';
import { loadBackendInfo } from '../core/backend-info';
import { FrontendLog } from '../core/frontend-log';

export type ConnectionState = 'connecting' | 'connected' | 'no-backend' | 'offline';

export const FIRST_LAUNCH_HINT_MS = 4000;
export const TASK_REFRESH_MS = 5000;

/** What the boot sequence starts; the root fills it from the stores that exist. */
export interface BootSteps {
  /** Started in order once connected, none awaited; failures are each store's affair. */
  afterConnect: Array<() => unknown>;
  /** The crash check, run in every outcome. */
  crashWatch?: () => unknown;
  /** Awaited last; a failure reaches the page-wide rejection handler. */
  refreshTasks: () => Promise<unknown>;
}

class ConnectionStore {
  state = $state<ConnectionState>('connecting');
  firstLaunchHint = $state(false);
  #hintTimer: ReturnType<typeof setTimeout> | null = null;

  constructor() {
    this.#armHint();
  }

  #armHint(): void {
    if (this.#hintTimer !== null) return;
    this.#hintTimer = setTimeout(() => {
      this.#hintTimer = null;
      if (this.state === 'connecting') this.firstLaunchHint = true;
    }, FIRST_LAUNCH_HINT_MS);
  }

  #setState(next: ConnectionState): void {
    this.state = next;
    if (next === 'connecting') {
      this.#armHint();
    } else {
      if (this.#hintTimer !== null) clearTimeout(this.#hintTimer);
      this.#hintTimer = null;
      this.firstLaunchHint = false;
    }
  }

  /** Backend info, then the health wait, then every store's start. */
  async boot(steps: BootSteps): Promise<void> {
    this.#setState('connecting');
    try {
      await loadBackendInfo();
    } catch {
      this.#setState('no-backend');
      FrontendLog.log('backend_unreachable', { stage: 'info' }, 'error');
      steps.crashWatch?.();
      return;
    }
    if (!(await HealthWait())) {
      this.#setState('offline');
      FrontendLog.log('backend_unreachable', { stage: 'health' }, 'error');
      steps.crashWatch?.();
      return;
    }
    this.#setState('connected');
    for (const start of steps.afterConnect) start();
    await steps.refreshTasks();
  }

  /** Refreshes the tasks every 5 s while connected, failures ignored; returns the stop function. */
  startTaskRefresh(refresh: () => Promise<unknown>): () => void {
    const timer = setInterval(() => {
      if (this.state === 'connected') refresh().catch(() => {});
    }, TASK_REFRESH_MS);
    return () => clearInterval(timer);
  }
}

export const Connection = new ConnectionStore();
