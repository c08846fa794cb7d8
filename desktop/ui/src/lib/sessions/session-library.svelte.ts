// The state of one open session library: the list, the selection and its transcript, and the
// housekeeping actions. A new instance per opened panel; only the list survives, in a module cache.
import { BackendClient } from '../core/backend-client';
import { ConfirmDialogStore } from '../core/confirm.svelte';
import { countOf } from '../core/format';
import { errorMessage } from '../core/time';
import { SessionPlayerStore } from './player-store.svelte';
import {
  displayName,
  parseTranscript,
  rowLabels,
  separatedSpeakers,
  stampSeconds,
  startTimeText,
  statsLine,
  type SessionRecord,
  type StorageRecord,
  type TranscriptLine,
} from './session-format';

interface ListAnswer {
  sessions?: SessionRecord[];
  storage?: StorageRecord | null;
}

const cache: { sessions: SessionRecord[]; storage: StorageRecord | null } = { sessions: [], storage: null };

const path = (id: string) => `/sessions/${encodeURIComponent(id)}`;

export class SessionLibraryState {
  sessions = $state.raw<SessionRecord[]>(cache.sessions);
  storage = $state.raw<StorageRecord | null>(cache.storage);
  selectedId = $state<string | null>(null);
  heading = $state('Select a session');
  stats = $state('');
  lines = $state.raw<TranscriptLine[]>([]);
  transcriptMessage = $state('');
  names = $state<Record<string, string>>({});
  suggestions = $state.raw<Record<string, { name: string; confidence: number }>>({});
  collapsed = $state<Set<string>>(new Set());
  ticked = $state<Set<string>>(new Set());
  mergeAudioOnCombine = $state(false);
  renamingId = $state<string | null>(null);
  draft = $state('');
  combining = $state(false);
  splitting = $state(false);
  mergingAudio = $state(false);
  savingNames = $state(false);
  rowError = $state('');
  combineError = $state('');
  splitMessage = $state('');
  mergeError = $state('');
  /** Counts selections (and returns to none), so side sections can reset even on the same session. */
  selections = $state(0);
  #loads = 0;
  #lists = 0;

  selected = $derived(this.sessions.find((s) => s.id === this.selectedId) ?? null);
  /** Each row's text, worked out over the whole list (a shared minute shows its seconds). */
  rowNames = $derived(rowLabels(this.sessions, new Date()));
  /** The transcript's "Speaker N" labels, in order of first appearance. */
  speakerLabels = $derived(separatedSpeakers(this.lines));

  async reload(): Promise<void> {
    // Reloads overlap (a change heard while one is out): only the latest asked may set the list.
    const ask = ++this.#lists;
    let answer: ListAnswer | null;
    try {
      answer = await BackendClient<ListAnswer>('/sessions');
    } catch {
      return; // the list stays
    }
    if (ask !== this.#lists) return;
    this.sessions = answer?.sessions ?? [];
    this.storage = answer?.storage ?? null;
    cache.sessions = this.sessions;
    cache.storage = this.storage;
  }

  async select(id: string): Promise<void> {
    const load = ++this.#loads;
    this.selections += 1;
    this.selectedId = id;
    const session = this.sessions.find((s) => s.id === id) ?? null;
    this.heading = session ? startTimeText(session) : id;
    this.stats = statsLine(session?.meta);
    this.splitMessage = '';
    this.names = { ...(session?.meta?.speaker_names ?? {}) };
    this.suggestions = { ...(session?.meta?.speaker_suggestions ?? {}) };
    this.lines = [];
    this.transcriptMessage = '';
    if (session?.audio?.length) void SessionPlayerStore.load(session, this.heading);
    if (!session?.transcript) {
      this.transcriptMessage = 'No transcript was saved for this session.';
      return;
    }
    try {
      const answer = await BackendClient<{ text?: string }>(`${path(id)}/transcript`);
      if (load !== this.#loads) return;
      this.lines = parseTranscript(answer?.text ?? '');
      if (this.lines.length === 0) this.transcriptMessage = '(empty transcript)';
    } catch (e) {
      if (load !== this.#loads) return;
      this.transcriptMessage = `Couldn't load transcript: ${errorMessage(e)}`;
    }
  }

  #deselect(): void {
    this.#loads += 1;
    this.selections += 1;
    this.selectedId = null;
    this.heading = 'Select a session';
    this.stats = '';
    this.lines = [];
    this.transcriptMessage = '';
    this.splitMessage = '';
    this.names = {};
    this.suggestions = {};
  }

  /** Reloads and selects `id` again when it is still the selected session. */
  async reloadKeeping(id: string): Promise<void> {
    await this.reload();
    if (this.selectedId === id) await this.select(id);
  }

  toggleGroup(name: string): void {
    const next = new Set(this.collapsed);
    if (!next.delete(name)) next.add(name);
    this.collapsed = next;
  }

  tick(id: string, on: boolean): void {
    const next = new Set(this.ticked);
    if (on) next.add(id);
    else next.delete(id);
    this.ticked = next;
  }

  startRename(session: SessionRecord): void {
    this.renamingId = session.id;
    this.draft = session.label ?? '';
  }

  cancelRename(): void {
    this.renamingId = null;
  }

  async saveRename(): Promise<void> {
    const id = this.renamingId;
    if (!id) return;
    const label = this.draft.trim();
    this.renamingId = null;
    try {
      const answer = await BackendClient<{ label?: string | null }>(`${path(id)}/label`, {
        method: 'POST',
        body: { label },
      });
      this.rowError = '';
      const next = answer?.label ?? null;
      this.sessions = this.sessions.map((s) => (s.id === id ? { ...s, label: next } : s));
      cache.sessions = this.sessions;
      const session = this.sessions.find((s) => s.id === id);
      if (session && this.selectedId === id) this.heading = displayName(session);
      if (session) SessionPlayerStore.retitle(id, displayName(session));
    } catch (e) {
      this.rowError = `Couldn't rename session: ${errorMessage(e)}`;
    }
  }

  askTrash(session: SessionRecord): void {
    const n = session.audio?.length ?? 0;
    const parts = [session.transcript ? 'the transcript' : '', n > 0 ? countOf(n, 'recording file') : ''].filter(Boolean);
    const what = parts.length > 0 ? parts.join(' and ') : 'the session';
    ConfirmDialogStore.ask(
      'Move this session to Trash?',
      `Moves ${what} from ${startTimeText(session)} to the Trash. You can restore it, or it's removed for good after the retention period. Extracted tasks and notes are kept.`,
      () => this.trash(session.id),
      'Move to Trash',
    );
  }

  async trash(id: string): Promise<void> {
    try {
      await BackendClient(path(id), { method: 'DELETE' });
      this.rowError = '';
      this.tick(id, false);
      if (this.selectedId === id) this.#deselect();
      if (SessionPlayerStore.sessionId === id) SessionPlayerStore.clear();
    } catch (e) {
      this.rowError = `Couldn't delete: ${errorMessage(e)}`;
    }
    await this.reload();
  }

  askCombine(): void {
    if (this.combining || this.ticked.size < 2) return;
    const ids = [...this.ticked].sort();
    const merge = this.mergeAudioOnCombine;
    const audio = merge
      ? "each track's audio is concatenated into a single file per track. "
      : 'recordings are kept (re-numbered as blocks of the combined session). ';
    ConfirmDialogStore.ask(
      `Combine ${ids.length} sessions?`,
      'Merges them into the earliest session: transcripts are appended in order and ' +
        audio +
        "Use this when one meeting was split by an accidental stop/restart. Any existing summary is cleared so you can re-summarize the full transcript. This can't be undone.",
      () => this.combine(ids, merge),
      'Combine',
    );
  }

  async combine(ids: string[], mergeAudio: boolean): Promise<void> {
    if (this.combining) return;
    this.combining = true;
    try {
      const answer = await BackendClient<{ id: string }>('/sessions/combine', {
        method: 'POST',
        body: { session_ids: ids, merge_audio: mergeAudio },
      });
      this.combineError = '';
      this.ticked = new Set();
      this.mergeAudioOnCombine = false;
      await this.reload();
      if (answer?.id) await this.select(answer.id);
    } catch (e) {
      this.combineError = `Couldn't combine: ${errorMessage(e)}`;
      await this.reload();
    } finally {
      this.combining = false;
    }
  }

  askSplit(line: TranscriptLine): void {
    const id = this.selectedId;
    if (!id || !line.at || this.splitting) return;
    const at = line.at;
    ConfirmDialogStore.ask(
      'Split into two sessions here?',
      `Everything from ${at} onward becomes a NEW session, so two meetings recorded as one are separated. The transcript and audio are both cut at this point; the summary is cleared (re-summarize each half if you want).`,
      () => this.split(id, stampSeconds(at)),
      'Split here',
    );
  }

  async split(id: string, atSeconds: number): Promise<void> {
    if (this.splitting) return;
    this.splitting = true;
    try {
      const answer = await BackendClient<{ audio_split?: boolean }>(`${path(id)}/split`, {
        method: 'POST',
        body: { at_seconds: atSeconds },
      });
      await this.reloadKeeping(id);
      const audio = answer?.audio_split === false ? ' (transcript only — audio left on the first)' : '';
      if (this.selectedId === id)
        this.splitMessage = `Split into two sessions${audio}. The second half is now its own saved session.`;
    } catch (e) {
      if (this.selectedId === id) this.splitMessage = `Couldn't split: ${errorMessage(e)}`;
    } finally {
      this.splitting = false;
    }
  }

  async mergeAudio(): Promise<void> {
    const id = this.selectedId;
    if (!id || this.mergingAudio) return;
    this.mergingAudio = true;
    this.mergeError = '';
    try {
      await BackendClient(`${path(id)}/merge-audio`, { method: 'POST' });
      await this.reloadKeeping(id);
    } catch (e) {
      this.mergeError = `Couldn't merge audio: ${errorMessage(e)}`;
    } finally {
      this.mergingAudio = false;
    }
  }

  async saveNames(): Promise<void> {
    const id = this.selectedId;
    if (!id || this.savingNames) return;
    this.savingNames = true;
    try {
      await BackendClient(`${path(id)}/speakers`, { method: 'POST', body: { names: { ...this.names } } });
      await this.reload();
    } catch {
      // ignored: the typed names stay in the fields
    } finally {
      this.savingNames = false;
    }
  }

  /** Hands the selected session's recordings to the player bar. */
  play(): void {
    const session = this.selected;
    if (session?.audio?.length) void SessionPlayerStore.load(session, this.heading);
  }
}

/** The open library, for the side sections that work on its selection (null while closed). */
export const ActiveLibrary = $state<{ current: SessionLibraryState | null }>({ current: null });
