// What the library's side column does with the selected session beyond the library itself: the
// re-transcription and speaker-separation blocks, the summary and the Ask thread. Each state
// object belongs to one mounted view and reads the current selection through `current`, so an
// answer that arrives after the user moved on only touches the session it was for.
import { tick } from 'svelte';
import { BackendClient } from '../core/backend-client';
import { ConfirmDialogStore } from '../core/confirm.svelte';
import { JobPoller } from '../core/job-poller';
import { errorMessage } from '../core/time';
import { EngineStore } from '../engine/engine-store.svelte';
import { idDate, parseTranscript, separatedSpeakers, turnsText, type SessionRecord } from './session-format';
import { SessionJobStore, type SessionJobKind } from './session-job-store.svelte';
import { ActiveLibrary } from './session-library.svelte';

export type CurrentSession = () => SessionRecord | null | undefined;
export type Reload = () => Promise<unknown>;

// A failed list reload leaves the list as it was; the action itself succeeded.
async function quietly(reload: Reload): Promise<void> {
  try {
    await reload();
  } catch {
    // nothing to show
  }
}

export const JOB_TIMEOUT_MS = 3_600_000;
export const LLM_TIMEOUT_MS = 300_000;
export const MAX_SPEAKERS = 20;

export interface SpeechEngine {
  id: string;
  label: string;
  available: boolean;
  default_model: string;
  models: string[];
}

export interface SummaryRecord {
  text: string;
  created_at?: string | null;
  model?: string | null;
  auto?: boolean;
}

export interface AskEntry {
  question: string;
  answer: string;
  scope: 'session' | 'all';
  sessions_searched?: number | null;
  sessions_read?: string[];
  created_at?: string;
}

const SPEAKER_LABEL = /^Speaker \d+$/;

/** The "People on this call" field as the route takes it: 0..20, anything else 0. */
export function clampSpeakers(value: unknown): number {
  const n = typeof value === 'number' ? value : Number.parseInt(String(value ?? ''), 10);
  if (!Number.isFinite(n)) return 0;
  return Math.min(MAX_SPEAKERS, Math.max(0, Math.trunc(n)));
}

/** The preferred engine: parakeet when available, else the first available, else the first. */
export function defaultEngine(engines: SpeechEngine[]): SpeechEngine | undefined {
  return engines.find((e) => e.id === 'parakeet' && e.available) ?? engines.find((e) => e.available) ?? engines[0];
}

function count(value: unknown): number {
  if (Array.isArray(value)) return value.length;
  if (value && typeof value === 'object') return Object.keys(value).length;
  return 0;
}

export function retranscribeResultText(result: any): string {
  return `Re-transcribed — ${turnsText(result?.turns ?? 0)}. Summary cleared; re-summarize if you want one.`;
}

export function diarizeResultText(result: any): string {
  const n = Number(result?.speakers ?? 0);
  const known = count(result?.suggestions);
  return (
    `Found ${n} speaker${n === 1 ? '' : 's'}` +
    (known > 0 ? `, recognized ${known} from past sessions` : '') +
    '. ' +
    (result?.method === 'retranscribe' ? 'Transcript regenerated; ' : '') +
    're-summarize if you want an updated summary.'
  );
}

export function failureText(kind: SessionJobKind, error: string): string {
  return kind === 'retranscribe' ? `Couldn't re-transcribe: ${error}` : `Couldn't separate speakers: ${error}`;
}

/** The start time text of a session known only by its id. */
export function idStartText(id: string): string {
  return idDate(id)?.toLocaleString() ?? id;
}

function asSummary(value: unknown): SummaryRecord | null {
  if (!value || typeof value !== 'object') return null;
  const text = (value as { text?: unknown }).text;
  return typeof text === 'string' ? (value as SummaryRecord) : null;
}

function asThread(value: unknown): AskEntry[] {
  if (!Array.isArray(value)) return [];
  return value.filter((e): e is AskEntry => !!e && typeof e === 'object' && typeof e.question === 'string');
}

/** "Generated 3/1/2025, 9:00:00 AM · model", or empty when neither time nor model is known. */
export function generatedLine(summary: SummaryRecord | null): string {
  if (!summary || (!summary.created_at && !summary.model)) return '';
  let line = summary.auto ? 'Auto-generated' : 'Generated';
  if (summary.created_at) {
    const date = new Date(summary.created_at);
    line += ` ${Number.isNaN(date.getTime()) ? summary.created_at : date.toLocaleString()}`;
  }
  if (summary.model) line += ` · ${summary.model}`;
  return line;
}

/** The scope note after an all-sessions question, with the read sessions for its tooltip. */
export function scopeNote(entry: AskEntry, startText: (id: string) => string): { text: string; title: string } {
  if (entry.scope !== 'all') return { text: '', title: '' };
  const read = Array.isArray(entry.sessions_read) ? entry.sessions_read : [];
  const searched = typeof entry.sessions_searched === 'number' ? String(entry.sessions_searched) : 'all';
  return {
    text: `· searched ${searched}${read.length ? `, read ${read.length}` : ''} sessions`,
    title: read.map(startText).join(', '),
  };
}

/** A request id the backend accepts (8 to 64 letters, digits and hyphens). */
export function newRequestId(): string {
  // Outside a secure context the platform offers no randomUUID.
  const uuid = globalThis.crypto?.randomUUID;
  if (typeof uuid === 'function') return uuid.call(globalThis.crypto);
  return `ask-${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

/** A part of the side column: it reads the selection and reloads the list through its view. */
class SidePart {
  protected current: CurrentSession;
  protected reload: Reload;

  constructor(current: CurrentSession, reload: Reload) {
    this.current = current;
    this.reload = reload;
  }
}

/**
 * Keeps a section in step with the selection: `select` for each selection made in the open
 * library (or another session), `refresh` when the same session is only listed again. Call while
 * a component is set up.
 */
export function followSelection(
  current: CurrentSession,
  part: { select(s: SessionRecord | null | undefined): void; refresh(s: SessionRecord | null | undefined): void },
): void {
  let last: string | null = null;
  $effect.pre(() => {
    const session = current();
    const key = `${session?.id ?? ''}|${ActiveLibrary.current?.selections ?? 0}`;
    if (key !== last) part.select(session);
    else part.refresh(session);
    last = key;
  });
}

/** The re-transcription and speaker-separation blocks of the Recordings section. */
export class JobBlocksState extends SidePart {
  engines = $state<SpeechEngine[]>([]);
  engineId = $state('whisper');
  model = $state('');
  alsoRetranscribe = $state(false);
  diarizeYou = $state(false);
  people = $state<number | string>(0);
  resultText = $state<Record<SessionJobKind, string>>({ retranscribe: '', diarize: '' });
  #handled = new Set<string>();


  get engine(): SpeechEngine | undefined {
    return this.engines.find((e) => e.id === this.engineId);
  }

  async loadEngines(): Promise<void> {
    let answer: any;
    try {
      answer = await BackendClient('/models/engines', { silent: true });
    } catch {
      return; // the blocks stay hidden
    }
    const list: unknown = Array.isArray(answer) ? answer : answer?.engines;
    if (!Array.isArray(list)) return;
    this.engines = list
      .filter((e) => e && typeof e.id === 'string')
      .map((e) => ({
        id: e.id,
        label: typeof e.label === 'string' ? e.label : e.id,
        available: e.available === true,
        default_model: typeof e.default_model === 'string' ? e.default_model : '',
        models: Array.isArray(e.models) ? e.models.filter((m: unknown) => typeof m === 'string') : [],
      }));
    const chosen = defaultEngine(this.engines);
    if (chosen) {
      this.engineId = chosen.id;
      this.model = chosen.default_model;
    }
  }

  chooseEngine(id: string): void {
    this.engineId = id;
    this.model = this.engine?.default_model ?? '';
  }

  /** The message line of a block for the selected session. */
  messageFor(kind: SessionJobKind): string {
    const entry = SessionJobStore.get(this.current()?.id);
    if (entry?.status === 'running' && entry.kind === kind) return entry.message;
    return this.resultText[kind];
  }

  canRetranscribe(): boolean {
    const id = this.current()?.id;
    return !!id && !SessionJobStore.busy(id) && this.model.trim() !== '' && this.engine?.available === true;
  }

  async retranscribe(): Promise<void> {
    const session = this.current();
    if (!session || !this.canRetranscribe()) return;
    if (await this.#hasSpeakers(session)) {
      ConfirmDialogStore.ask(
        'Re-transcribe this session?',
        'This rebuilds the transcript from the audio and will REMOVE the speaker separation — the speaker labels revert to “You” / “Others”. To re-transcribe AND keep speakers, use “Separate speakers” with “Also re-transcribe” instead.',
        () => this.#startRetranscribe(session.id),
        'Re-transcribe anyway',
      );
      return;
    }
    await this.#startRetranscribe(session.id);
  }

  async #hasSpeakers(session: SessionRecord): Promise<boolean> {
    if (session.transcript) {
      try {
        const answer = await BackendClient<{ text?: string }>(
          `/sessions/${encodeURIComponent(session.id)}/transcript`,
          { silent: true },
        );
        if (typeof answer?.text === 'string') return separatedSpeakers(parseTranscript(answer.text)).length > 0;
      } catch {
        // fall back to the manifest's counts
      }
    }
    return Object.keys(session.meta?.turns?.by_speaker ?? {}).some((label) => SPEAKER_LABEL.test(label));
  }

  #startRetranscribe(id: string): Promise<unknown> {
    this.resultText.retranscribe = '';
    return SessionJobStore.run(
      id,
      'retranscribe',
      `/sessions/${encodeURIComponent(id)}/retranscribe`,
      { engine: this.engineId, model: this.model.trim() },
      {
        timeoutMs: JOB_TIMEOUT_MS,
        runningLabel: 'Re-transcribing… this can take a while on a long session.',
        progressLabel: (p) => `Re-transcribing… ${p}%`,
      },
    );
  }

  async diarize(): Promise<void> {
    const id = this.current()?.id;
    if (!id || SessionJobStore.busy(id)) return;
    this.resultText.diarize = '';
    await SessionJobStore.run(
      id,
      'diarize',
      `/sessions/${encodeURIComponent(id)}/diarize`,
      {
        retranscribe: this.alsoRetranscribe,
        diarize_you: this.diarizeYou,
        num_speakers: clampSpeakers(this.people),
        engine: this.engineId,
        model: this.model.trim(),
      },
      {
        timeoutMs: JOB_TIMEOUT_MS,
        runningLabel: this.alsoRetranscribe
          ? 'Separating speakers (with re-transcription)… can take several minutes.'
          : 'Separating speakers… runs on-device.',
        progressLabel: (p) => `Separating speakers… ${p}% (on-device)`,
      },
    );
  }

  /** Reports a finished job of the selected session once, then forgets it. */
  async handleCompletion(): Promise<void> {
    const id = this.current()?.id;
    const entry = SessionJobStore.get(id);
    if (!id || !entry || entry.status === 'running' || this.#handled.has(id)) return;
    this.#handled.add(id);
    const { kind, status, result, error } = entry;
    try {
      if (status === 'done') {
        await quietly(this.reload);
        this.resultText[kind] = kind === 'retranscribe' ? retranscribeResultText(result) : diarizeResultText(result);
      } else {
        this.resultText[kind] = failureText(kind, error);
      }
    } finally {
      SessionJobStore.clear(id);
      this.#handled.delete(id);
    }
  }
}

/** The Summary section. */
export class SummaryState extends SidePart {
  summary = $state<SummaryRecord | null>(null);
  summarizing = $state(false);
  error = $state('');
  dialogOpen = $state(false);


  /** A new selection: the manifest's summary, no error. */
  select(session: SessionRecord | null | undefined): void {
    this.summary = asSummary(session?.meta?.summary);
    this.error = '';
  }

  /** The same session listed again: its saved summary. */
  refresh(session: SessionRecord | null | undefined): void {
    this.summary = asSummary(session?.meta?.summary);
  }

  async summarize(): Promise<void> {
    const id = this.current()?.id;
    if (!id || this.summarizing) return;
    this.summarizing = true;
    this.error = '';
    try {
      const answer = await JobPoller<{ summary?: unknown }>(`/sessions/${encodeURIComponent(id)}/summarize`, undefined, {
        timeoutMs: LLM_TIMEOUT_MS,
      });
      if (this.current()?.id === id) this.summary = asSummary(answer?.summary) ?? this.summary;
    } catch (e) {
      if (!EngineStore.noteLlmError(e) && this.current()?.id === id) this.error = `Couldn't summarize: ${errorMessage(e)}`;
      return;
    } finally {
      this.summarizing = false;
    }
    await quietly(this.reload);
  }
}

/** The Ask section: the saved thread, the running question and its stop. */
export class AskState extends SidePart {
  thread = $state<AskEntry[]>([]);
  pending = $state<{ question: string; scope: 'session' | 'all' } | null>(null);
  requestId = $state<string | null>(null);
  input = $state('');
  allSessions = $state(false);
  asking = $state(false);
  error = $state('');
  anchor: HTMLElement | null = null;


  select(session: SessionRecord | null | undefined): void {
    this.thread = asThread(session?.meta?.ask);
    this.error = '';
    this.pending = null;
  }

  refresh(session: SessionRecord | null | undefined): void {
    this.thread = asThread(session?.meta?.ask);
  }

  async #scroll(): Promise<void> {
    await tick();
    this.anchor?.scrollIntoView?.({ block: 'nearest' });
  }

  async ask(): Promise<void> {
    const question = this.input.trim();
    const id = this.current()?.id;
    if (!question || !id || this.asking) return;
    const scope = this.allSessions ? 'all' : 'session';
    const requestId = newRequestId();
    this.input = '';
    this.pending = { question, scope };
    this.requestId = requestId;
    this.asking = true;
    this.error = '';
    void this.#scroll();
    try {
      const answer = await JobPoller<{ entry?: AskEntry }>(
        `/sessions/${encodeURIComponent(id)}/ask`,
        { question, scope, request_id: requestId },
        { timeoutMs: LLM_TIMEOUT_MS },
      );
      if (this.requestId !== requestId) return; // stopped: the answer is not wanted
      const entry = answer?.entry;
      // A reload meanwhile may already have brought the saved entry.
      const known = (e: AskEntry) => e.question === entry?.question && e.created_at === entry?.created_at;
      if (this.current()?.id === id && entry && !this.thread.some(known)) {
        this.thread.push(entry);
        void this.#scroll();
      }
      await quietly(this.reload);
    } catch (e) {
      if (this.requestId !== requestId) return;
      if (this.current()?.id === id) {
        if (!EngineStore.noteLlmError(e)) this.error = `Couldn't answer: ${errorMessage(e)}`;
        if (!this.input) this.input = question;
      }
    } finally {
      if (this.requestId === requestId) {
        this.pending = null;
        this.asking = false;
        this.requestId = null;
      }
    }
  }

  stop(): void {
    const requestId = this.requestId;
    if (!requestId) return;
    const question = this.pending?.question ?? '';
    this.requestId = null;
    this.pending = null;
    this.asking = false;
    if (!this.input) this.input = question;
    BackendClient('/sessions/ask/cancel', { method: 'POST', body: { request_id: requestId }, silent: true }).catch(
      () => {},
    );
  }

  clearThread(): void {
    const id = this.current()?.id;
    if (!id) return;
    ConfirmDialogStore.ask(
      'Clear this thread?',
      'Removes all questions and answers saved with this session. The transcript and summary are kept.',
      async () => {
        try {
          await BackendClient(`/sessions/${encodeURIComponent(id)}/ask`, { method: 'DELETE' });
        } catch (e) {
          if (this.current()?.id === id) this.error = `Couldn't answer: ${errorMessage(e)}`;
          return;
        }
        if (this.current()?.id === id) this.thread = [];
        await quietly(this.reload);
      },
      'Clear',
    );
  }
}
