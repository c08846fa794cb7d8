// Whether the first-run setup is still to do (the backend remembers it), and the one-time notice,
// right after the setup ends, that meetings are not kept unless saving is switched on.
import { PanelStore } from '../core/panel.svelte';
import { BackendClient } from '../core/backend-client';

export const SAVE_NOTICE_KEY = 'cv_save_notice_seen';

class OnboardingState {
  needed = $state(false);
  loaded = $state(false);

  async load(): Promise<void> {
    try {
      const a = await BackendClient<{ completed?: unknown } | null>('/config/onboarding', { silent: true });
      this.needed = a?.completed !== true;
    } catch {
      // a broken backend never traps the user in the wizard
      this.needed = false;
    }
    this.loaded = true;
  }

  async complete(): Promise<void> {
    try {
      await BackendClient('/config/onboarding/complete', { method: 'POST' });
    } catch {
      // hidden for this run all the same; the wizard comes back at the next start
    }
    this.needed = false;
  }

  skip(): Promise<void> {
    return this.complete();
  }
}

export const OnboardingStore = new OnboardingState();

// Blocked storage must not break the page: the notice may then come again at a later start.
function noticeSeen(): boolean {
  try {
    return localStorage.getItem(SAVE_NOTICE_KEY) !== null;
  } catch {
    return false;
  }
}

function markNoticeSeen(): void {
  try {
    localStorage.setItem(SAVE_NOTICE_KEY, '1');
  } catch {
    // see noticeSeen
  }
}

interface SavingFlags {
  saveTranscripts: boolean;
  saveRecordings: boolean;
}

class SaveNoticeState {
  open = $state(false);
  /** Onboarding sent the user to Settings: the notice waits until they leave it. */
  #held = $state(false);
  #settings: SavingFlags | null = null;
  #previousNeeded: boolean | null = null;
  /** Not over the page the user was sent to, and not once they switched saving on meanwhile. */
  shown = $derived(
    this.open &&
      !(this.#held && PanelStore.current === 'settings') &&
      !(this.#settings?.saveTranscripts || this.#settings?.saveRecordings),
  );

  holdWhileSettingsOpen(): void {
    this.#held = true;
  }

  /**
   * Fed by the root with the onboarding store's values whenever they change: the end of an
   * onboarding shown in this run gives the notice its one chance, taken only when nothing is saved.
   */
  observe(needed: boolean, loaded: boolean): void {
    const justEnded = this.#previousNeeded === true && !needed && loaded;
    this.#previousNeeded = needed;
    if (!justEnded || noticeSeen()) return;
    // Marked before the check, so that a user who saves already never gets it later either.
    markNoticeSeen();
    void this.#openUnlessSaving();
  }

  async #openUnlessSaving(): Promise<void> {
    const { SettingsStore } = await import('../settings/settings-store.svelte');
    await SettingsStore.load();
    this.#settings = SettingsStore;
    if (!SettingsStore.saveTranscripts && !SettingsStore.saveRecordings) this.open = true;
  }

  close(): void {
    this.open = false;
    this.#held = false;
  }

  async openSettings(): Promise<void> {
    const { SettingsStore } = await import('../settings/settings-store.svelte');
    SettingsStore.category = 'storage';
    PanelStore.show('settings');
    this.close();
  }
}

export const SaveNotice = new SaveNoticeState();
