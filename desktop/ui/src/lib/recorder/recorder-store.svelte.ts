// The recorder's state that the settings read: whether a recording runs and the standing
// "record others" consent choice. The live recorder (polling, devices, dialogs) builds on this.
import { BackendClient } from '../core/backend-client';
import { errorMessage } from '../core/time';

export const NOTE_CLEAR_MS = 8000;

export interface RecorderStatus {
  state: 'idle' | 'starting' | 'recording' | 'stopping' | 'error';
  [key: string]: unknown;
}

class RecorderState {
  status = $state<RecorderStatus>({ state: 'idle' });
  consentGiven = $state(false);
  consentDontAsk = $state(false);
  note = $state('');
  noteIsError = $state(false);
  #noteTimer: ReturnType<typeof setTimeout> | null = null;

  /** A recording is starting or running. */
  get active(): boolean {
    return this.status.state === 'starting' || this.status.state === 'recording';
  }

  /** A one-line note that clears itself after 8 s unless a newer one replaced it. */
  showNote(text: string, isError = false): void {
    if (this.#noteTimer !== null) clearTimeout(this.#noteTimer);
    this.note = text;
    this.noteIsError = isError;
    this.#noteTimer = setTimeout(() => {
      this.#noteTimer = null;
      this.note = '';
      this.noteIsError = false;
    }, NOTE_CLEAR_MS);
  }

  async loadConsentPreference(): Promise<void> {
    try {
      const answer = await BackendClient<{ others_dont_ask?: unknown }>('/config/consent', { silent: true });
      this.consentDontAsk = Boolean(answer?.others_dont_ask);
    } catch {
      // keeps the preference it has
    }
  }

  /** Saves the standing consent choice; a refusal puts the old one back. */
  async setConsentDontAsk(value: boolean): Promise<void> {
    const old = this.consentDontAsk;
    this.consentDontAsk = value;
    if (!value) this.consentGiven = false;
    try {
      await BackendClient('/config/consent', { method: 'PUT', body: { others_dont_ask: value } });
    } catch (e) {
      this.consentDontAsk = old;
      this.showNote(`Could not save consent preference: ${errorMessage(e)}`, true);
    }
  }
}

export const RecorderStore = new RecorderState();
