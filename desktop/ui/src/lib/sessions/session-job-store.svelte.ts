// The long jobs on saved sessions (re-transcription, speaker separation). One store for the whole
// interface, so a job keeps running and keeps its outcome while the library panel is closed.
import { JobPoller } from '../core/job-poller';
import { errorMessage } from '../core/time';

export type SessionJobKind = 'retranscribe' | 'diarize';

export interface SessionJobEntry {
  kind: SessionJobKind;
  /** -1 while unknown, else 0..1. */
  progress: number;
  message: string;
  status: 'running' | 'done' | 'error';
  result: any;
  error: string;
}

export interface RunOptions {
  timeoutMs: number;
  runningLabel: string;
  progressLabel: (percent: number) => string;
}

class SessionJobState {
  entries = $state<Record<string, SessionJobEntry>>({});

  get(sessionId: string | null | undefined): SessionJobEntry | undefined {
    if (!sessionId) return undefined;
    return this.entries[sessionId];
  }

  busy(sessionId: string | null | undefined): boolean {
    return this.get(sessionId)?.status === 'running';
  }

  clear(sessionId: string): void {
    delete this.entries[sessionId];
  }

  /** Starts the job unless one runs for the session; resolves to the session's entry when it ends. */
  async run(
    sessionId: string,
    kind: SessionJobKind,
    path: string,
    body: unknown,
    options: RunOptions,
  ): Promise<SessionJobEntry> {
    const running = this.get(sessionId);
    if (running?.status === 'running') return running;
    this.entries[sessionId] = {
      kind,
      progress: -1,
      message: options.runningLabel,
      status: 'running',
      result: null,
      error: '',
    };
    const entry = this.entries[sessionId];
    try {
      const result = await JobPoller(path, body, {
        timeoutMs: options.timeoutMs,
        onProgress: (p) => {
          entry.progress = p;
          entry.message = options.progressLabel(Math.round(p * 100));
        },
      });
      entry.progress = 1;
      entry.result = result;
      entry.status = 'done';
    } catch (e) {
      entry.error = errorMessage(e);
      entry.status = 'error';
    }
    return entry;
  }
}

export const SessionJobStore = new SessionJobState();
