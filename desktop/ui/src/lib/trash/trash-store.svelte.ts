// The trashed sessions and what can be done with them: restore, and delete for good (one, or all
// after a question). Failures end in `error`.
import { BackendClient } from '../core/backend-client';
import { ConfirmDialogStore } from '../core/confirm.svelte';
import { localDateTime } from '../core/format';
import { errorMessage } from '../core/time';

export interface TrashedSession {
  id: string;
  started_at?: string | null;
  transcript?: unknown;
  audio?: Array<{ track: string }>;
  deleted_at?: string | null;
  label?: string | null;
  meeting?: string | null;
  /** The manifest: its `label`, and the meeting its summary names. */
  meta?: { label?: unknown; summary?: { meeting?: unknown } | null } | null;
}

const text = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');

const DEFAULT_RETENTION_DAYS = 30;

function sessionPath(id: string): string {
  return encodeURIComponent(id);
}

/** "never" for 0, else "{n} day" or "{n} days". */
export function retentionText(days: number): string {
  if (days === 0) return 'never';
  return `${days} ${days === 1 ? 'day' : 'days'}`;
}

/** The card's first line: the local start time, else the id. */
export function trashedStartText(session: TrashedSession): string {
  return localDateTime(session.started_at) ?? session.id;
}

/** The card's first line: the session's name, as the library shows it; else its start time. */
export function trashedTitle(session: TrashedSession): string {
  const meta = session.meta;
  return (
    text(session.label) || text(meta?.label) || text(session.meeting) || text(meta?.summary?.meeting) || trashedStartText(session)
  );
}

/** The card's second line: when a name heads the card, the start time; what is kept; when it was deleted. */
export function trashedContentText(session: TrashedSession): string {
  const parts: string[] = [];
  if (session.transcript) parts.push('transcript');
  const n = session.audio?.length ?? 0;
  if (n > 0) parts.push(`${n} ${n === 1 ? 'recording' : 'recordings'}`);
  let text = parts.length > 0 ? parts.join(' · ') : 'empty';
  const start = trashedStartText(session);
  if (trashedTitle(session) !== start) text = `${start} · ${text}`;
  if (session.deleted_at) text += ` · deleted ${localDateTime(session.deleted_at) ?? session.deleted_at}`;
  return text;
}

export class TrashStoreState {
  sessions = $state.raw<TrashedSession[]>([]);
  retentionDays = $state(DEFAULT_RETENTION_DAYS);
  error = $state('');

  async load(): Promise<void> {
    try {
      const answer = await BackendClient<{ trash?: TrashedSession[]; retention_days?: number }>('/sessions/trash');
      this.sessions = answer?.trash ?? [];
      this.retentionDays = typeof answer?.retention_days === 'number' ? answer.retention_days : DEFAULT_RETENTION_DAYS;
      this.error = '';
    } catch (e) {
      this.error = `Couldn't load trashed sessions: ${errorMessage(e)}`;
    }
  }

  async restore(id: string): Promise<void> {
    try {
      await BackendClient(`/sessions/${sessionPath(id)}/restore`, { method: 'POST' });
    } catch (e) {
      this.error = `Couldn't restore session: ${errorMessage(e)}`;
      return;
    }
    await this.load();
  }

  purge(session: TrashedSession): void {
    ConfirmDialogStore.ask(
      'Delete this session permanently?',
      "This removes the transcript and recordings for good. This can't be undone.",
      () => this.#deleteThenLoad(`/sessions/trash/${sessionPath(session.id)}`, "Couldn't delete session"),
      'Delete permanently',
    );
  }

  /** Asks, then deletes every trashed session; with none there is nothing to ask. */
  empty(): void {
    const n = this.sessions.length;
    if (n === 0) return;
    ConfirmDialogStore.ask(
      `Permanently delete all ${n} trashed session${n > 1 ? 's' : ''}?`,
      "This removes their transcripts and recordings for good. This can't be undone.",
      () => this.#deleteThenLoad('/sessions/trash', "Couldn't empty trashed sessions"),
      'Delete all',
    );
  }

  // The list is reloaded either way; a failure's text outlasts that reload, which clears `error`.
  async #deleteThenLoad(path: string, failure: string): Promise<void> {
    let failed = '';
    try {
      await BackendClient(path, { method: 'DELETE' });
    } catch (e) {
      failed = `${failure}: ${errorMessage(e)}`;
    }
    await this.load();
    if (failed) this.error = failed;
  }
}

export const TrashStore = new TrashStoreState();
