// Figures as the panels write them: byte sizes, durations and local date-times.

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** Steps of 1024, one decimal below 10 above "B" ("1.5 KB", "20 KB", "900 B"); "—" when missing. */
export function formatBytes(bytes: number | null | undefined): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return '—';
  let value = Math.max(0, bytes);
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = unit > 0 && value < 10 ? value.toFixed(1) : String(Math.round(value));
  return `${digits} ${BYTE_UNITS[unit]}`;
}

/** "59s" below a minute; else rounded minutes as "2m" or "2h 30m". */
export function formatDuration(seconds: number): string {
  if (seconds < 60) return `${Math.round(seconds)}s`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes}m`;
  return `${Math.floor(minutes / 60)}h ${minutes % 60}m`;
}

/** The platform's local date and time of an ISO date-time, or null when it cannot be read. */
export function localDateTime(iso: string | null | undefined): string | null {
  if (!iso) return null;
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? null : date.toLocaleString();
}

/** "1 file", "2 files": the count with its noun, singular only for exactly one. */
export function countOf(count: number, one: string, many = `${one}s`): string {
  return `${count} ${count === 1 ? one : many}`;
}

/** A shortcut chord as this platform's keyboard labels it: ⌘ on a Mac, Ctrl elsewhere. */
export function displayChord(chord: string, mac = /Mac/.test(navigator.userAgent)): string {
  return chord.replaceAll('CommandOrControl', mac ? '⌘' : 'Ctrl');
}
