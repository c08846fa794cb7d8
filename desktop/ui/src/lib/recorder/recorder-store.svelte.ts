// The interface's one view of the backend's live recorder: starts and stops recordings, follows
// the live transcript by polling with an event cursor while a recording runs (at rest it asks
// only when the backend says the recorder's state changed), chooses the sources, runs the consent
// and permission steps before the other side is captured, and raises notes and desktop notifications.
import { invoke, listen } from '../bridge';
import { BackendClient } from '../core/backend-client';
import { ChangeWatch } from '../core/change-watch';
import { FrontendLog } from '../core/frontend-log';
import { followJob } from '../core/job-poller';
import { desktopMode } from '../core/mode';
import { errorMessage } from '../core/time';
import { TaskStore } from '../tasks/task-store.svelte';
import { audioUnavailableText, extractionText, keptText, type KeptSession } from './plain-text';

export const NOTE_CLEAR_MS = 8000;
export const POLL_ACTIVE_MS = 300;
/** A stopping recorder, and a running one after many failed polls. */
export const POLL_SLOW_MS = 1000;
/** After this many failed polls in a row the chain slows down. */
export const POLL_FAILURES_FAST = 20;
export const BACKGROUND_FIRST_MS = 5000;
export const BACKGROUND_EVERY_MS = 10_000;
export const BACKGROUND_CHECKS = 6;
/** How long the stop's extraction job is followed. */
export const FINALIZE_WAIT_MS = 15 * 60_000;
const EXTRACTING = 'extracting action items…';

export type RecorderState = 'idle' | 'starting' | 'recording' | 'stopping' | 'error';

export interface LiveLine {
  at?: string;
  ts?: number;
  speaker?: string | null;
  text?: string;
  final?: boolean;
  seq?: number;
}

interface StatusFields {
  state: RecorderState;
  error?: string | null;
  /** The absolute path of the log holding the error's details (error state only). */
  error_log?: string;
  model?: string;
  seconds?: number;
  ev?: number;
  warning?: string | null;
  system_audio_error?: { kind?: string; message?: string } | null;
  mic_error?: { kind?: string; message?: string; detail?: string } | null;
  levels?: Record<string, number>;
  suppressed_lines?: number;
  mic_muted?: boolean;
  session_id?: string;
  system_device?: string | number | null;
  loading_seconds?: number;
  download_mb?: number;
  llm?: { reachable?: boolean; error?: string | null };
}

export interface RecorderStatus extends StatusFields {
  lines: LiveLine[];
  [key: string]: unknown;
}

/** The stop's answer: the saved session, and the extraction outcome or its running job. */
interface StopAnswer {
  transcript_path?: string | null;
  warning?: string | null;
  status?: string;
  job_id?: string;
  extraction?: string;
  [key: string]: unknown;
}

interface StatusAnswer extends Partial<StatusFields> {
  lines?: LiveLine[];
  reset?: boolean;
  events?: Array<{ ev?: number; type?: string; line?: LiveLine; seq?: number }>;
  alerts?: Array<{ kind?: string; note_id?: string; text?: string }>;
}

export interface AudioDevice {
  id: number | string;
  name: string;
  channels?: number;
  default?: boolean;
  virtual?: boolean;
}

const LOOPBACK_NAME = /blackhole|loopback|soundflower|virtual/i;

/** The shell's read time-out of a forwarded request: the backend is still working on it. */
export function isBackendReadFailure(e: unknown): boolean {
  return /backend read failed/i.test(errorMessage(e));
}

function asNumber(text: string): number | null {
  if (text.trim() === '') return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

/** Raises a desktop notification through the shell; every failure is ignored. */
/** Local "HH:MM". */
function clockText(at: Date): string {
  return `${String(at.getHours()).padStart(2, '0')}:${String(at.getMinutes()).padStart(2, '0')}`;
}

export async function notifyDesktop(title: string, body: string): Promise<void> {
  if (!desktopMode) return;
  try {
    let granted = (await invoke<boolean>('plugin:notification|is_permission_granted')) === true;
    if (!granted) granted = (await invoke<string>('plugin:notification|request_permission')) === 'granted';
    if (!granted) return;
    await invoke('plugin:notification|notify', { options: { title, body } });
  } catch {
    // a notification is a courtesy
  }
}

// The backend's message ends with what it knows of the loss, in parentheses; without one, the
// usual cause.
function micLossReason(message: string | undefined): string {
  return /\(([^()]+)\)\s*$/.exec(message ?? '')?.[1] ?? 'another app may be using it';
}

function lineOrder(a: LiveLine, b: LiveLine): number {
  return (a.ts ?? 0) - (b.ts ?? 0) || (a.seq ?? 0) - (b.seq ?? 0);
}

class RecorderStoreState {
  // Replaced whole per answer: the strip keys its rows by seq and never needs deep proxies.
  status = $state.raw<RecorderStatus>({ state: 'idle', seconds: 0, lines: [] });
  note = $state('');
  noteIsError = $state(false);
  transcriptOpen = $state(false);
  devices = $state.raw<AudioDevice[]>([]);
  devicesOk = $state(true);
  deviceError = $state('');
  selectedDevice = $state('default');
  othersNative = $state(false);
  othersLoopbacks = $state.raw<AudioDevice[]>([]);
  captureOthers = $state(false);
  selectedSystemDevice = $state('');
  consentOpen = $state(false);
  consentGiven = $state(false);
  consentDontAsk = $state(false);
  othersBusy = $state(false);
  permissionPrompt = $state<'' | 'mic' | 'system'>('');
  micMuted = $state(false);
  micBusy = $state(false);
  quickBusy = $state<'' | 'summary' | 'question'>('');
  busy = $state(false);

  #pollTimer: ReturnType<typeof setTimeout> | null = null;
  #statusText = '';
  #noteTimer: ReturnType<typeof setTimeout> | null = null;
  #failures = 0;
  #cursor = 0;
  #lines = new Map<number, LiveLine>();
  /** The same lines in the strip's order (by time, then seq), kept in order as lines come. */
  #ordered: LiveLine[] = [];
  #sessionId: string | undefined = undefined;
  #micLostSession: string | null = null;
  /** The recording last seen running, and when. */
  #liveSeen: { id: string; at: Date } | null = null;
  #pendingStart = false;
  #initialized = false;
  // The user set the switch in this run: the saved choice, read late, does not override it.
  #captureChosen = false;

  get active(): boolean {
    return this.status.state === 'starting' || this.status.state === 'recording';
  }

  get realDevices(): AudioDevice[] {
    return this.devices.filter((d) => !d.virtual);
  }

  get needsLoopbackPicker(): boolean {
    return this.captureOthers && !this.othersNative && this.othersLoopbacks.length > 0;
  }

  get othersNote(): string {
    if (!this.captureOthers) return '';
    if (!this.othersNative && this.othersLoopbacks.length === 0) {
      return 'Call audio needs the native helper (macOS 13+) or BlackHole. Heads up: recording other participants may require their consent.';
    }
    return 'Recording other participants — this may require their consent depending on your location.';
  }

  /** Once, when the backend connects. */
  async init(): Promise<void> {
    if (this.#initialized) return;
    this.#initialized = true;
    // A recording started elsewhere (the calendar, another window) or ended by the backend.
    ChangeWatch.on('recording', () => void this.poll());
    if (desktopMode) {
      // A restarted backend knows nothing of the recording the dead one was making.
      listen('backend-restored', () => this.#recordingLost()).catch(() => {});
    }
    void this.loadConsentPreference();
    void this.#loadCaptureOthers();
    await Promise.all([this.loadDevices(), this.poll()]);
  }

  setNote(text: string, { isError = false, autoClear = false }: { isError?: boolean; autoClear?: boolean } = {}): void {
    this.note = text;
    this.noteIsError = isError;
    if (this.#noteTimer !== null) clearTimeout(this.#noteTimer);
    this.#noteTimer = null;
    if (autoClear && text) {
      this.#noteTimer = setTimeout(() => {
        this.#noteTimer = null;
        // a newer note is never cleared by an older timer
        if (this.note === text) {
          this.note = '';
          this.noteIsError = false;
        }
      }, NOTE_CLEAR_MS);
    }
  }

  async poll(): Promise<void> {
    try {
      const answer = await BackendClient<StatusAnswer>(`/recording/status?since_ev=${this.#cursor}`, { silent: true });
      this.#failures = 0;
      if (answer) this.applyStatus(answer);
    } catch {
      this.#failures += 1;
    }
    this.#scheduleNextPoll();
  }

  /** The one poll timer, armed only while a recording starts, runs or stops. */
  #scheduleNextPoll(): void {
    if (this.#pollTimer !== null) clearTimeout(this.#pollTimer);
    this.#pollTimer = null;
    if (!this.active && this.status.state !== 'stopping') return;
    const fast = this.active && this.#failures <= POLL_FAILURES_FAST;
    this.#pollTimer = setTimeout(() => {
      this.#pollTimer = null;
      void this.poll();
    }, fast ? POLL_ACTIVE_MS : POLL_SLOW_MS);
  }

  /** Starts the polling of a recording unless a poll is already armed. */
  startPolling(): void {
    if (this.#pollTimer === null) this.#scheduleNextPoll();
  }

  /** Every status-shaped answer (polls, start, stop, mute, source changes) comes through here. */
  applyStatus(answer: StatusAnswer): void {
    const wasActive = this.active;
    const hadSystemError = !!this.status.system_audio_error;
    let cursorReset = false;
    let linesChanged = false;
    if ('session_id' in answer && answer.session_id !== this.#sessionId) {
      this.#sessionId = answer.session_id;
      if (this.#lines.size > 0) linesChanged = true;
      this.#lines.clear();
      this.#ordered = [];
      if (!answer.lines && !answer.reset) {
        this.#cursor = 0;
        cursorReset = true;
      }
    }
    if (Array.isArray(answer.lines)) {
      this.#lines.clear();
      for (const line of answer.lines) this.#lines.set(typeof line.seq === 'number' ? line.seq : this.#lines.size, line);
      // a snapshot is sorted once; events after it are put in their place
      this.#ordered = [...this.#lines.values()].sort(lineOrder);
      linesChanged = true;
    } else {
      for (const event of answer.events ?? []) {
        if (event.type === 'retract') {
          if (typeof event.seq === 'number' && this.#lines.has(event.seq)) {
            this.#unplace(this.#lines.get(event.seq)!);
            this.#lines.delete(event.seq);
            linesChanged = true;
          }
        } else if (event.line && typeof event.line.seq === 'number') {
          const old = this.#lines.get(event.line.seq);
          if (old) this.#unplace(old);
          this.#lines.set(event.line.seq, event.line);
          this.#place(event.line);
          linesChanged = true;
        }
      }
    }
    if (typeof answer.ev === 'number' && !cursorReset) this.#cursor = answer.ev;
    // unchanged lines keep the same array, so the strip has nothing to redo
    const lines = linesChanged ? [...this.#ordered] : this.status.lines;
    const { events: _events, reset: _reset, alerts, ...rest } = answer;
    const next = { ...(rest as RecorderStatus), state: (rest.state ?? this.status.state) as RecorderState, lines };
    // A poll that brings nothing new changes nothing on the page.
    const { lines: _lines, ...fields } = next;
    const text = JSON.stringify(fields);
    const before = this.status.lines;
    if (text !== this.#statusText || lines.length !== before.length || lines.some((l, i) => l !== before[i])) {
      this.#statusText = text;
      this.status = next;
    }
    if (typeof answer.mic_muted === 'boolean') this.micMuted = answer.mic_muted;

    const systemError = answer.system_audio_error;
    if (systemError && !hadSystemError) {
      this.captureOthers = false;
      if (systemError.kind === 'screen_recording_permission') {
        this.permissionPrompt = 'system';
        FrontendLog.log('system_audio_permission_denied');
      } else {
        FrontendLog.log('system_audio_lost', { kind: systemError.kind });
        void notifyDesktop('Recording issue', 'Lost call audio (Others) — recording your microphone only.');
      }
    }
    if (answer.mic_error) {
      const session = answer.session_id ?? this.#sessionId ?? '';
      if (answer.state === 'recording' && this.#micLostSession !== session) {
        this.#micLostSession = session;
        FrontendLog.log('recording_mic_unavailable_ui');
        void notifyDesktop('Recording issue', `Lost the microphone — ${micLossReason(answer.mic_error.message)}. Reconnecting…`);
      }
    } else {
      this.#micLostSession = null;
    }
    if (alerts && alerts.length > 0) this.#handleAlerts(alerts);
    this.#followLiveSession(answer);
    if (wasActive && !this.active) {
      this.consentGiven = false;
      this.micMuted = false;
    }
  }

  #place(line: LiveLine): void {
    const list = this.#ordered;
    let lo = 0;
    let hi = list.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (lineOrder(list[mid], line) <= 0) lo = mid + 1;
      else hi = mid;
    }
    list.splice(lo, 0, line);
  }

  #unplace(line: LiveLine): void {
    const list = this.#ordered;
    // new lines come last: look from the end
    const i = list.lastIndexOf(line);
    if (i !== -1) list.splice(i, 1);
  }

  /**
   * A stop keeps the recorder's session id; a backend that came back from a crash or a kill
   * knows none, or another one. Such a recording ended without its stop: say so, and keep saying it.
   */
  #followLiveSession(answer: StatusAnswer): void {
    const id = answer.session_id ?? null;
    if (this.active && id) {
      this.#liveSeen = { id, at: new Date() };
      return;
    }
    const seen = this.#liveSeen;
    if (!seen || this.active || this.status.state === 'stopping') return;
    if (id === seen.id) {
      this.#liveSeen = null;
      return;
    }
    this.#recordingLost();
  }

  #recordingLost(): void {
    const seen = this.#liveSeen;
    if (!seen) return;
    this.#liveSeen = null;
    FrontendLog.log('recording_interrupted_shown');
    const note = `Recording stopped: the app's background service quit at ${clockText(seen.at)}.`;
    this.setNote(note, { isError: true });
    void this.#sayWhatWasKept(seen.id, note);
  }

  /** The library of the backend that is back tells what the lost recording left. */
  async #sayWhatWasKept(id: string, note: string): Promise<void> {
    let kept: string;
    try {
      const answer = await BackendClient<{ sessions?: KeptSession[] }>('/sessions', { silent: true });
      kept = keptText(answer?.sessions?.find((s) => s.id === id) ?? null);
    } catch {
      return;
    }
    if (this.note === note) this.setNote(`${note} ${kept}`, { isError: true });
  }

  #handleAlerts(alerts: NonNullable<StatusAnswer['alerts']>): void {
    for (const alert of alerts) {
      if (alert.kind !== 'question') continue;
      const text = alert.text ?? '';
      this.setNote(`Question for you: ${text}`, { autoClear: true });
      void notifyDesktop('Question for you', text);
      FrontendLog.log('question_alert_shown');
    }
  }

  /** The Record / Stop button. */
  async toggle(): Promise<void> {
    this.busy = true;
    try {
      const current = await BackendClient<StatusAnswer>('/recording/status');
      if (current?.state === 'starting' || current?.state === 'recording') {
        this.setNote('Finishing transcription…');
        try {
          const stopped = await BackendClient<StopAnswer>('/recording/stop', { method: 'POST' });
          const finalizing = stopped?.status === 'running' && typeof stopped.job_id === 'string' && stopped.job_id;
          this.#stopNote(stopped, finalizing ? EXTRACTING : stopped?.extraction);
          const after = await BackendClient<StatusAnswer>('/recording/status');
          if (after) this.applyStatus(after);
          await TaskStore.refresh();
          if (stopped && finalizing) void this.#followFinalize(stopped, finalizing);
        } catch (e) {
          if (!isBackendReadFailure(e)) throw e;
          FrontendLog.log('recording_stop_finalize_backgrounded');
          this.setNote('Transcript saved · finishing summary in the background…', { autoClear: true });
          this.#watchBackgroundStop();
        }
      } else {
        if (this.captureOthers && !this.consentGiven && !this.consentDontAsk) {
          this.#pendingStart = true;
          this.consentOpen = true;
          return;
        }
        if (!(await this.#preflightMic())) return;
        await this.#startRecording();
      }
    } catch (e) {
      this.setNote(`Recording error: ${errorMessage(e)}`, { isError: true });
    } finally {
      this.busy = false;
    }
  }

  /**
   * The stop's note: "Transcript saved" when it was, then the extraction's state. A warning of
   * the stop (a write failure, utterances left out) makes it an error that stays.
   */
  #stopNote(stopped: StopAnswer | null, extraction: unknown): void {
    const parts: string[] = [];
    if (stopped?.transcript_path) parts.push('Transcript saved');
    if (typeof extraction === 'string' && extraction) parts.push(extractionText(extraction));
    if (parts.length === 1 && parts[0] === EXTRACTING) parts[0] = 'Extracting action items…';
    const warning = typeof stopped?.warning === 'string' ? stopped.warning.trim() : '';
    if (warning) {
      parts.push(warning);
      this.setNote(parts.join(' · '), { isError: true });
    } else {
      this.setNote(parts.join(' · '), { autoClear: true });
    }
  }

  /** Follows the stop's finalize job: its extraction outcome replaces the note, the cards follow. */
  async #followFinalize(stopped: StopAnswer, jobId: string): Promise<void> {
    let extraction: unknown;
    try {
      const done = await followJob<Record<string, unknown>>(jobId, { timeoutMs: FINALIZE_WAIT_MS });
      extraction = done?.extraction;
    } catch (e) {
      extraction = `extraction failed: ${errorMessage(e)}`;
    }
    // A newer note (another recording, a question) is not overwritten.
    if (this.note.toLowerCase().includes(EXTRACTING)) this.#stopNote(stopped, extraction);
    try {
      await TaskStore.refresh();
    } catch {
      // the board refreshes on its own later
    }
  }

  #watchBackgroundStop(): void {
    let checks = 0;
    const check = async () => {
      checks += 1;
      try {
        const answer = await BackendClient<StatusAnswer>('/recording/status', { silent: true });
        if (answer) this.applyStatus(answer);
        await TaskStore.refresh();
      } catch {
        // the next check may find it
      }
      if (checks < BACKGROUND_CHECKS) setTimeout(() => void check(), BACKGROUND_EVERY_MS);
    };
    setTimeout(() => void check(), BACKGROUND_FIRST_MS);
  }

  async #startRecording(): Promise<void> {
    this.busy = true;
    this.setNote('');
    try {
      const device = this.selectedDevice === 'default' ? null : asNumber(this.selectedDevice);
      const answer = await BackendClient<StatusAnswer>('/recording/start', {
        method: 'POST',
        body: { device, system_device: this.#systemDeviceSelection() },
      });
      if (answer) this.applyStatus(answer);
      this.transcriptOpen = true;
      this.startPolling();
    } catch (e) {
      this.setNote(`Recording error: ${errorMessage(e)}`, { isError: true });
    } finally {
      this.busy = false;
    }
  }

  #systemDeviceSelection(): 'system' | number | null {
    if (!this.captureOthers) return null;
    if (this.othersNative) return 'system';
    if (!this.selectedSystemDevice) return null;
    return asNumber(this.selectedSystemDevice);
  }

  async #preflightMic(): Promise<boolean> {
    try {
      const answer = await BackendClient<{ granted?: boolean }>('/recording/preflight_mic', { method: 'POST' });
      if (answer?.granted === false) {
        this.permissionPrompt = 'mic';
        FrontendLog.log('mic_permission_denied');
        return false;
      }
    } catch {
      // an unreachable check never blocks recording
    }
    return true;
  }

  async #preflightSystemAudio(): Promise<boolean> {
    if (!this.othersNative) return true;
    this.othersBusy = true;
    try {
      const answer = await BackendClient<{ granted?: boolean }>('/recording/preflight_system_audio', { method: 'POST' });
      if (answer?.granted === false) {
        this.captureOthers = false;
        this.permissionPrompt = 'system';
        return false;
      }
      return true;
    } catch {
      return true;
    } finally {
      this.othersBusy = false;
    }
  }

  async #enableOthersCapture(): Promise<void> {
    if ((await this.#preflightSystemAudio()) && this.active) await this.#applySystemDevice();
  }

  async #applySystemDevice(): Promise<void> {
    this.othersBusy = true;
    try {
      const answer = await BackendClient<StatusAnswer>('/recording/system_device', {
        method: 'POST',
        body: { system_device: this.#systemDeviceSelection() },
      });
      if (answer) this.applyStatus(answer);
    } catch (e) {
      const device = this.status.system_device;
      this.captureOthers = device !== null && device !== undefined && device !== '';
      this.setNote(`Could not change call-audio capture: ${errorMessage(e)}`, { isError: true, autoClear: true });
    } finally {
      this.othersBusy = false;
    }
  }

  /** The "Record others" switch. */
  async requestCaptureOthers(on: boolean): Promise<void> {
    this.#captureChosen = true;
    if (!on) {
      this.captureOthers = false;
      void this.#saveCaptureOthers();
      if (this.active) await this.#applySystemDevice();
      return;
    }
    if (this.consentDontAsk || this.consentGiven) {
      this.captureOthers = true;
      if (this.consentDontAsk && !this.consentGiven) {
        FrontendLog.log('capture_others_consent', { confirmed: true, standing: true });
      }
      await this.#enableOthersCapture();
      void this.#saveCaptureOthers();
      return;
    }
    this.consentOpen = true;
  }

  // The switch is kept in the backend's settings, as the user left it: a lost call-audio source
  // turns it off for this recording only.
  async #loadCaptureOthers(): Promise<void> {
    try {
      const answer = await BackendClient<{ capture_others?: unknown }>('/config/capture_others', { silent: true });
      if (!this.#captureChosen) this.captureOthers = answer?.capture_others === true;
    } catch {
      // the switch stays off
    }
  }

  async #saveCaptureOthers(): Promise<void> {
    try {
      await BackendClient('/config/capture_others', { method: 'PUT', body: { capture_others: this.captureOthers } });
    } catch {
      // the switch still works for this run; only the next start does not know it
    }
  }

  async consentConfirmed(dontAsk = false): Promise<void> {
    this.consentOpen = false;
    this.consentGiven = true;
    this.captureOthers = true;
    this.#captureChosen = true;
    FrontendLog.log('capture_others_consent', { confirmed: true, dont_ask: dontAsk });
    if (dontAsk) void this.setConsentDontAsk(true);
    try {
      if (this.#pendingStart) {
        this.#pendingStart = false;
        if (!(await this.#preflightMic())) return;
        // a refused system-audio permission still records the microphone
        await this.#preflightSystemAudio();
        await this.#startRecording();
        return;
      }
      await this.#enableOthersCapture();
    } finally {
      // what the switch shows once the steps are done: a refused permission turned it off
      void this.#saveCaptureOthers();
    }
  }

  async consentCancelled(): Promise<void> {
    this.consentOpen = false;
    this.captureOthers = false;
    this.#captureChosen = true;
    void this.#saveCaptureOthers();
    FrontendLog.log('capture_others_consent', { confirmed: false });
    if (!this.#pendingStart) return;
    this.#pendingStart = false;
    if (!(await this.#preflightMic())) return;
    this.setNote("Recording without other participants' audio.", { autoClear: true });
    await this.#startRecording();
    // the start empties the note; the reason for a microphone-only recording stays visible
    if (!this.note) this.setNote("Recording without other participants' audio.", { autoClear: true });
  }

  /** Saves the standing "don't ask again" choice; a refusal puts the old one back. */
  async setConsentDontAsk(value: boolean): Promise<void> {
    const old = this.consentDontAsk;
    this.consentDontAsk = value;
    if (!value) this.consentGiven = false;
    try {
      await BackendClient('/config/consent', { method: 'PUT', body: { others_dont_ask: value } });
    } catch (e) {
      this.consentDontAsk = old;
      this.setNote(`Could not save consent preference: ${errorMessage(e)}`, { isError: true, autoClear: true });
    }
  }

  async loadConsentPreference(): Promise<void> {
    try {
      const answer = await BackendClient<{ others_dont_ask?: unknown }>('/config/consent', { silent: true });
      this.consentDontAsk = Boolean(answer?.others_dont_ask);
    } catch {
      // keeps the preference it has
    }
  }

  async requestMicMute(muted: boolean): Promise<void> {
    if (!this.active || this.micBusy) return;
    this.micBusy = true;
    const old = this.micMuted;
    this.micMuted = muted;
    try {
      const answer = await BackendClient<StatusAnswer>('/recording/mic_muted', { method: 'POST', body: { muted } });
      if (answer) this.applyStatus(answer);
    } catch (e) {
      this.micMuted = old;
      this.setNote(`Could not ${muted ? 'mute' : 'unmute'}: ${errorMessage(e)}`, { isError: true, autoClear: true });
    } finally {
      this.micBusy = false;
    }
  }

  async quickNote(kind: 'summary' | 'question'): Promise<void> {
    if (this.status.state !== 'recording' || this.quickBusy) return;
    this.quickBusy = kind;
    this.setNote(kind === 'summary' ? 'Summarizing the last 5 minutes…' : 'Finding the question…');
    const title = kind === 'question' ? 'Asked of you' : 'Last 5 minutes';
    try {
      const answer = await BackendClient<{ note?: { text?: string } | null; message?: string }>('/recording/quick_note', {
        method: 'POST',
        body: { kind },
      });
      const text = answer?.note?.text ?? '';
      if (text) {
        this.setNote(kind === 'question' ? `Asked of you: ${text}` : text);
        void notifyDesktop(title, text);
      } else {
        const message = answer?.message || 'Nothing found.';
        this.setNote(message, { autoClear: true });
        void notifyDesktop(title, message);
      }
    } catch (e) {
      this.setNote(`Quick note failed: ${errorMessage(e)}`, { isError: true, autoClear: true });
    } finally {
      this.quickBusy = '';
    }
  }

  async loopbackChanged(): Promise<void> {
    if (this.active && this.captureOthers) await this.#applySystemDevice();
  }

  /** Scans the audio devices; true when the scan found an input. */
  async loadDevices(): Promise<boolean> {
    const mic = this.selectedDevice;
    const loopback = this.selectedSystemDevice;
    try {
      const answer = await BackendClient<{ devices?: AudioDevice[] }>('/recording/devices');
      const devices = answer?.devices ?? [];
      if (devices.length === 0) throw new Error('no input devices found');
      this.devices = devices;
      this.devicesOk = true;
      this.deviceError = '';
      this.othersNative = devices.some((d) => d.virtual && d.id === 'system');
      const real = devices.filter((d) => !d.virtual);
      this.othersLoopbacks = real.filter((d) => LOOPBACK_NAME.test(d.name ?? ''));
      if (mic !== 'default' && !real.some((d) => String(d.id) === mic)) {
        const flagged = real.find((d) => d.default);
        this.selectedDevice = flagged ? String(flagged.id) : 'default';
      }
      if (!this.othersLoopbacks.some((d) => String(d.id) === loopback)) {
        this.selectedSystemDevice = this.othersLoopbacks.length > 0 ? String(this.othersLoopbacks[0].id) : '';
      }
      return true;
    } catch (e) {
      this.devices = [];
      this.devicesOk = false;
      this.deviceError = audioUnavailableText(errorMessage(e));
      return false;
    }
  }
}

export const RecorderStore = new RecorderStoreState();
