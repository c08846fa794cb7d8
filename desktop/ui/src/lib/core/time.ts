// Small timing helpers shared by the services that wait or poll.
import { plainBackendError } from './backend-gone.svelte';

/** Resolves after `ms` milliseconds (driven by the page's timers, so fake timers control it). */
export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** UTC time in ISO-8601 with milliseconds and a trailing "Z", the shape of every log line. */
export function utcNowIso(): string {
  return new Date().toISOString();
}

/** The message of any thrown value. */
export function errorMessage(e: unknown): string {
  if (e instanceof Error) return plainBackendError(e.message);
  if (typeof e === 'string') return plainBackendError(e);
  return String(e);
}

/**
 * Runs `step` at once and again `everyMs` after each run has ended (a failed run included),
 * until the returned function is called; a run still under way then starts no further one.
 */
export function startPolling(step: () => unknown, everyMs: number): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const run = async () => {
    timer = null;
    try {
      await step();
    } catch {
      // the next run tries again
    }
    if (!stopped) timer = setTimeout(() => void run(), everyMs);
  };
  void run();
  return () => {
    stopped = true;
    if (timer !== null) clearTimeout(timer);
  };
}
