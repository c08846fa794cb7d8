// The captured-notes panel's data: loaded while the panel is open, deleted one by one or all
// together. Failed calls change nothing; a deletion reloads the list whether it worked or not.
import { BackendClient } from '../core/backend-client';
import { ConfirmDialogStore } from '../core/confirm.svelte';
import { startPolling } from '../core/time';

export const NOTES_POLL_MS = 4000;

export interface Note {
  id: string;
  at?: string;
  label?: string | null;
  category?: string | null;
  text?: string;
  raw?: boolean;
}

/** "{n} note" or "{n} notes"; nothing without notes. */
export function notesCountText(n: number): string {
  if (n === 0) return '';
  return `${n} ${n === 1 ? 'note' : 'notes'}`;
}

export function noteBadge(note: Note): string {
  return note.label || note.category || 'Note';
}

export class NotesPanelState {
  // In the stored order, oldest first; `newestFirst` is what the panel shows.
  notes = $state.raw<Note[]>([]);
  #stop: (() => void) | null = null;

  get newestFirst(): Note[] {
    return [...this.notes].reverse();
  }

  /** Loads at once and then every few seconds, until `close`. */
  open(): void {
    this.#stop ??= startPolling(() => this.load(), NOTES_POLL_MS);
  }

  close(): void {
    this.#stop?.();
    this.#stop = null;
  }

  async load(): Promise<void> {
    try {
      const answer = await BackendClient<{ notes?: Note[] }>('/notes', { silent: true });
      this.notes = answer?.notes ?? [];
    } catch {
      // the panel keeps the notes it shows
    }
  }

  async remove(id: string): Promise<void> {
    try {
      await BackendClient(`/notes/${encodeURIComponent(id)}`, { method: 'DELETE' });
    } catch {
      // the reload shows what is left
    }
    await this.load();
  }

  /** Asks first: every note goes for good. */
  clearAll(): void {
    const n = this.notes.length;
    if (n === 0) return;
    ConfirmDialogStore.ask(
      `Delete all ${n} captured ${n === 1 ? 'note' : 'notes'}?`,
      "Every captured note is removed for good. This can't be undone.",
      async () => {
        try {
          await BackendClient('/notes', { method: 'DELETE' });
        } catch {
          // the reload shows what is left
        }
        await this.load();
      },
      'Clear all',
    );
  }
}
