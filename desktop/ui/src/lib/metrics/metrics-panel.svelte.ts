// The Activity panel's data and figures: the backend's runtime metrics and the session list,
// refreshed while the panel is open, and a short history of the application's memory in MiB.
import { BackendClient } from '../core/backend-client';
import { formatBytes, formatDuration } from '../core/format';
import { startPolling } from '../core/time';

export const METRICS_POLL_MS = 3000;
/** Six minutes of samples at one every 3 s. */
export const HISTORY_LIMIT = 120;
const MIB = 1024 * 1024;

export interface Metrics {
  memory?: {
    source?: string;
    metric?: string;
    backend?: { total_bytes?: number | null } | null;
    peak_rss_bytes?: number | null;
    ui?: { name?: string | null; bytes?: number | null } | null;
    system_total_bytes?: number | null;
    system_used_bytes?: number | null;
    system_percent?: number | null;
    mlx?: { active_bytes?: number | null; cache_bytes?: number | null } | null;
  };
  disk?: {
    output_dir?: string;
    output_dir_bytes?: number | null;
    models_bytes?: number | null;
    app_bundle_bytes?: number | null;
    app_total_bytes?: number | null;
    total_bytes?: number | null;
    free_bytes?: number | null;
    percent?: number | null;
  };
  engine?: {
    memory_bytes?: number | null;
    self_bytes?: number | null;
    children_bytes?: number | null;
    models_bytes?: number | null;
  };
}

export interface SessionSummary {
  meta?: { duration_seconds?: number | null; words_total?: number | null } | null;
}

function num(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

/** The backend's, the interface's and the engine's memory figures, each null when not known. */
export function memoryParts(m: Metrics | null): { backend: number | null; ui: number | null; engine: number | null } {
  const memory = m?.memory;
  return {
    backend: num(memory?.backend?.total_bytes) ?? num(memory?.peak_rss_bytes),
    ui: num(memory?.ui?.bytes),
    engine: num(m?.engine?.memory_bytes),
  };
}

/** The sum of the figures present; null when none is. */
export function appTotalBytes(m: Metrics | null): number | null {
  const present = Object.values(memoryParts(m)).filter((v): v is number => v !== null);
  return present.length === 0 ? null : present.reduce((a, b) => a + b, 0);
}

/** The history with this answer's total appended in MiB (when above 0), at most the last 120. */
export function appendSample(history: readonly number[], m: Metrics): number[] {
  const sample = appTotalBytes(m) ?? 0;
  if (sample <= 0) return [...history];
  return [...history, sample / MIB].slice(-HISTORY_LIMIT);
}

/** What "App total" measures. */
export function totalKind(m: Metrics | null): string {
  if (m?.memory?.metric === 'phys_footprint') return 'footprint';
  if (m?.memory?.source === 'resource') return 'peak RSS';
  return 'RSS';
}

/**
 * Polyline points of the history in a 320 by 48 box: x evenly from 4 to 316, the lowest sample at
 * y 44 and the highest at y 4 (a flat history spans 1); empty below two samples.
 */
export function sparklinePoints(history: readonly number[]): string {
  if (history.length < 2) return '';
  const low = Math.min(...history);
  const range = Math.max(...history) - low || 1;
  const stepX = 312 / (history.length - 1);
  return history
    .map((v, i) => `${(4 + i * stepX).toFixed(1)},${(44 - ((v - low) / range) * 40).toFixed(1)}`)
    .join(' ');
}

/** A bar's fill, clamped to 0..100, and its colour role. */
export function barFill(percent: number | null | undefined): { width: number; tone: 'destructive' | 'warning' | 'primary' } {
  const width = Math.min(100, Math.max(0, num(percent) ?? 0));
  return { width, tone: width >= 90 ? 'destructive' : width >= 75 ? 'warning' : 'primary' };
}

/** The usage rows from the sessions and the number of tasks on the board. */
export function usageRows(sessions: readonly SessionSummary[], tasks: number): Array<[string, string]> {
  const count = sessions.length;
  const seconds = sessions.reduce((sum, s) => sum + (num(s.meta?.duration_seconds) ?? 0), 0);
  const words = sessions.reduce((sum, s) => sum + (num(s.meta?.words_total) ?? 0), 0);
  return [
    ['Sessions recorded', String(count)],
    ['Meeting time captured', seconds > 0 ? formatDuration(seconds) : '—'],
    ['Avg session length', seconds > 0 && count > 0 ? formatDuration(seconds / count) : '—'],
    ['Words transcribed', words.toLocaleString()],
    ['Tasks per session', count > 0 ? (tasks / count).toFixed(1) : '—'],
    ['Tasks per hour of audio', seconds > 0 ? (tasks / (seconds / 3600)).toFixed(1) : '—'],
    // typed up at about 40 words a minute
    ['Est. time saved', words > 0 ? formatDuration((words / 40) * 60) : '—'],
  ];
}

/** The memory rows under "App total", each [label, value]. */
export function memoryRows(m: Metrics | null): Array<[string, string]> {
  const parts = memoryParts(m);
  const name = m?.memory?.ui?.name;
  const rows: Array<[string, string]> = [
    ['Backend', formatBytes(parts.backend)],
    [name ? `UI process (${name})` : 'UI process', formatBytes(parts.ui)],
  ];
  const engine = m?.engine;
  if (engine) {
    rows.push(['Local AI engine', parts.engine === null ? '— (idle)' : formatBytes(parts.engine)]);
    rows.push(['· model in memory', formatBytes(num(engine.children_bytes))]);
    rows.push(['· engine process', formatBytes(num(engine.self_bytes))]);
  }
  const mlx = m?.memory?.mlx;
  if (mlx) {
    rows.push(['STT engine, in use (MLX)', formatBytes(num(mlx.active_bytes))]);
    rows.push(['STT engine, cached (MLX)', formatBytes(num(mlx.cache_bytes))]);
  }
  return rows;
}

export function systemMemoryText(m: Metrics | null): string {
  const memory = m?.memory;
  const total = num(memory?.system_total_bytes);
  if (total === null) return 'n/a';
  return `${formatBytes(num(memory?.system_used_bytes))} / ${formatBytes(total)} (${num(memory?.system_percent) ?? 0}%)`;
}

export function volumeText(m: Metrics | null): string {
  const total = num(m?.disk?.total_bytes);
  if (total === null) return 'n/a';
  return `${formatBytes(num(m?.disk?.free_bytes))} free of ${formatBytes(total)}`;
}

/** "App footprint" and the disk rows under it. */
export function diskRows(m: Metrics | null): { footprint: string; rows: Array<[string, string]> } {
  const disk = m?.disk;
  const engine = m?.engine;
  const footprint = (num(disk?.app_total_bytes) ?? 0) + (num(engine?.models_bytes) ?? 0);
  const rows: Array<[string, string]> = [
    ['Saved data', formatBytes(num(disk?.output_dir_bytes))],
    ['Speech models', formatBytes(num(disk?.models_bytes))],
  ];
  if (engine) rows.push(['AI models (downloaded)', formatBytes(num(engine.models_bytes))]);
  const bundle = num(disk?.app_bundle_bytes);
  // Not measured when run from a build folder rather than an installed copy.
  rows.push(['App install', bundle === null ? 'not installed' : formatBytes(bundle)]);
  return { footprint: formatBytes(footprint), rows };
}

export class MetricsPanelState {
  metrics = $state.raw<Metrics | null>(null);
  sessions = $state.raw<SessionSummary[]>([]);
  history = $state.raw<number[]>([]);
  #stop: (() => void) | null = null;

  /** Starts with an empty history, refreshes at once and then every few seconds, until `close`. */
  open(): void {
    if (this.#stop) return;
    this.history = [];
    this.#stop = startPolling(() => this.refresh(), METRICS_POLL_MS);
  }

  close(): void {
    this.#stop?.();
    this.#stop = null;
  }

  async refresh(): Promise<void> {
    try {
      const m = await BackendClient<Metrics>('/metrics', { silent: true });
      if (m) {
        this.metrics = m;
        this.history = appendSample(this.history, m);
      }
    } catch {
      // the panel keeps the figures it shows
    }
    try {
      const answer = await BackendClient<{ sessions?: SessionSummary[] }>('/sessions', { silent: true });
      this.sessions = answer?.sessions ?? [];
    } catch {
      // as above
    }
  }
}
