// The start-up connection to the backend and the state the header badge and main area show.
// "no-backend" and "offline" are final for this run of the page; a reload starts over.
import { ChangeWatch } from '../core/change-watch';
import { HealthWait } from '../core/health-wait';
import { loadBackendInfo } from '../core/backend-info';
import { FrontendLog } from '../core/frontend-log';

export type ConnectionState = 'connecting' | 'connected' | 'no-backend' | 'offline';

export const FIRST_LAUNCH_HINT_MS = 4000;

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

  /** Backend info, then the health wait, then the change watch, then every store's start. */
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
    // The count of changes first: a change after it reaches the stores loading now.
    await ChangeWatch.start();
    for (const start of steps.afterConnect) start();
    await steps.refreshTasks();
  }

  /**
   * Refreshes the tasks each time the backend says they changed, while connected, failures
   * ignored; changes during a refresh bring one more refresh after it. Returns the stop function.
   */
  followTaskChanges(refresh: () => Promise<unknown>): () => void {
    let running = false;
    let again = false;
    const run = (): void => {
      if (this.state !== 'connected') return;
      if (running) {
        again = true;
        return;
      }
      running = true;
      void refresh()
        .catch(() => {})
        .finally(() => {
          running = false;
          if (again) {
            again = false;
            run();
          }
        });
    };
    return ChangeWatch.on('tasks', run);
  }
}

export const Connection = new ConnectionStore();
