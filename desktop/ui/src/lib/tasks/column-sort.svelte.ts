// The sort direction of each board column, remembered in the web view's local storage.
import type { SortDirection, TaskStatus } from './task';

export const COLUMN_SORT_KEY = 'taskboard.columnSort.v1';

function loadMap(): Record<string, SortDirection> {
  let raw: string | null = null;
  try {
    raw = localStorage.getItem(COLUMN_SORT_KEY);
  } catch {
    return {};
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw ?? '{}');
  } catch {
    return {};
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
  const map: Record<string, SortDirection> = {};
  for (const [status, value] of Object.entries(parsed)) {
    if (value === 'newest' || value === 'oldest') map[status] = value;
  }
  return map;
}

class ColumnSortState {
  map = $state<Record<string, SortDirection>>(loadMap());

  direction(status: TaskStatus): SortDirection {
    return this.map[status] ?? 'newest';
  }

  /** Flips the column and writes the whole map; a refused write only loses persistence. */
  toggle(status: TaskStatus): void {
    this.map[status] = this.direction(status) === 'newest' ? 'oldest' : 'newest';
    try {
      localStorage.setItem(COLUMN_SORT_KEY, JSON.stringify(this.map));
    } catch {
      // the direction still applies until the page reloads
    }
  }
}

export const ColumnSortStore = new ColumnSortState();
