// Pure texts of the record bar and the header badge.
import type { RecorderStatus } from './recorder-store.svelte';

/** Whole minutes (not capped at 59), a colon and two-digit seconds, both rounded down. */
export function minSec(seconds: number | null | undefined): string {
  const total = Math.max(0, Math.floor(Number.isFinite(seconds) ? (seconds as number) : 0));
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
}

/** A source's level (0..1, signal strength) as a meter's 0..100: square-rooted so speech fills a fair part. */
export function levelPercent(level: number): number {
  const v = Number.isFinite(level) ? Math.min(1, Math.max(0, level)) : 0;
  return Math.round(Math.sqrt(v) * 100);
}

export interface MessageLine {
  text: string;
  /** Destructive and wrapping, instead of muted and cut to one line. */
  error: boolean;
}

/** The bar's one message: the recorder's error, the model preparation, the note, the warning. */
export function messageLine(status: RecorderStatus, note: string, noteIsError: boolean): MessageLine {
  if (status.state === 'error') {
    // The backend names the log it wrote the details to; without that, no path is guessed.
    const log = typeof status.error_log === 'string' && status.error_log ? ` — details in ${status.error_log}` : '';
    return { text: `${status.error || 'unknown error'}${log}`, error: true };
  }
  if (status.state === 'starting') {
    const loading = status.loading_seconds ?? 0;
    const elapsed = loading ? ` · ${minSec(loading)}` : '';
    const model = `Preparing model "${status.model ?? ''}"`;
    const text =
      typeof status.download_mb === 'number'
        ? `${model} — ${status.download_mb} MB on disk${elapsed} (one-time download)`
        : `${model} — first run downloads it${elapsed}`;
    return { text, error: false };
  }
  if (note) return { text: note, error: noteIsError };
  if (status.warning) return { text: String(status.warning), error: false };
  return { text: '', error: false };
}
