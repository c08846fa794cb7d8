// The interface's own events, batched into the backend's diagnostics log. When the backend
// cannot take a batch, desktop mode hands the lines to the shell's fallback file instead.
import { invoke } from '../bridge';
import { BackendClient, onBackendCallFailed } from './backend-client';
import { desktopMode } from './mode';
import { utcNowIso } from './time';

export type LogLevel = 'debug' | 'info' | 'warn' | 'error';

export interface LogEntry {
  event: string;
  level: LogLevel;
  fields: Record<string, unknown>;
}

export const LOG_FLUSH_DELAY_MS = 3000;
export const LOG_BATCH_SIZE = 50;
export const LOG_FIELD_CUT = 2000;

function cutFields(fields: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(fields)) {
    if (typeof value === 'string' && value.length > LOG_FIELD_CUT) {
      // Count code points so a cut never splits a surrogate pair.
      const points = Array.from(value);
      out[key] = points.length > LOG_FIELD_CUT ? points.slice(0, LOG_FIELD_CUT).join('') + '…' : value;
    } else {
      out[key] = value;
    }
  }
  return out;
}

class FrontendLogQueue {
  #queue: LogEntry[] = [];
  #timer: ReturnType<typeof setTimeout> | null = null;
  #handlersInstalled = false;

  /** Queues one event; a full batch is sent at once, otherwise within the flush delay. */
  log(event: string, fields: Record<string, unknown> = {}, level: LogLevel = 'info'): void {
    this.#queue.push({ event, level, fields: cutFields(fields) });
    if (this.#queue.length >= LOG_BATCH_SIZE) {
      void this.flush();
    } else if (this.#timer === null) {
      this.#timer = setTimeout(() => void this.flush(), LOG_FLUSH_DELAY_MS);
    }
  }

  logError(event: string, fields: Record<string, unknown> = {}): void {
    this.log(event, fields, 'error');
  }

  /** Sends everything queued. Never fails; what cannot be delivered is dropped. */
  async flush(): Promise<void> {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
    if (this.#queue.length === 0) return;
    const batch = this.#queue;
    this.#queue = [];
    try {
      await BackendClient('/diagnostics/log', { method: 'POST', body: { entries: batch } });
    } catch {
      if (!desktopMode) return;
      for (const entry of batch) {
        const line = JSON.stringify({
          ts: utcNowIso(),
          level: entry.level,
          source: 'frontend',
          event: entry.event,
          fields: entry.fields,
        });
        try {
          await invoke('append_frontend_log', { line });
        } catch {
          return;
        }
      }
    }
  }

  /** Page-wide listeners for uncaught errors, unhandled rejections and the page being hidden. */
  installGlobalErrorHandlers(): void {
    if (this.#handlersInstalled) return;
    this.#handlersInstalled = true;
    window.addEventListener('error', (e: ErrorEvent) => {
      const err = e.error;
      const fields: Record<string, unknown> = {
        error: (err instanceof Error ? err.message : e.message) || 'unknown',
      };
      if (e.filename) fields.file = `${e.filename}:${e.lineno}:${e.colno}`;
      if (err instanceof Error) fields.stack = err.stack;
      this.logError('window_error', fields);
    });
    window.addEventListener('unhandledrejection', (e: PromiseRejectionEvent) => {
      const reason = e.reason;
      this.logError('unhandled_rejection', {
        error: typeof reason?.message === 'string' ? reason.message : String(reason),
        stack: typeof reason?.stack === 'string' ? reason.stack : undefined,
      });
    });
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden') void this.flush();
    });
  }

  /** Entries waiting to be sent (for tests and the diagnostics view). */
  get queued(): number {
    return this.#queue.length;
  }
}

export const FrontendLog = new FrontendLogQueue();

// The log feed itself goes through the client: a dead backend must not make it feed itself.
onBackendCallFailed(({ path, method, error }) => {
  if (!path.startsWith('/diagnostics/log')) FrontendLog.log('backend_call_failed', { path, method, error }, 'warn');
});
