// The first-run wizard's steps: choose a model, install and start the local engine, download the
// model, check that it answers, then optionally fetch the speech model and load the language model.
// One instance per showing of the wizard; the engine work is EngineStore's.
import { PanelStore } from '../core/panel.svelte';
import { BackendClient } from '../core/backend-client';
import { errorMessage, sleep } from '../core/time';
import { EngineStore, SuggestedModels } from '../engine/engine-store.svelte';
import { SettingsStore } from '../settings/settings-store.svelte';
import { OnboardingStore, SaveNotice } from './onboarding-store.svelte';

export type Step = 'welcome' | 'model' | 'install' | 'download' | 'verify' | 'done' | 'error';

export interface Recommendation {
  recommended: string;
  options?: string[];
  ram_bytes: number | null;
}

export const DEFAULT_MODEL = 'llama3.2:3b';
export const SPEECH_MODEL = 'small.en';
export const SPEECH_ENGINE = 'whisper';
/** The size of the speech model above, for its progress figure. */
export const SPEECH_MODEL_MB = 466;
export const WARM_POLL_MS = 700;
/** A speech-model download with no end in sight stops here so the buttons come back. */
export const WARM_LIMIT_MS = 30 * 60_000;

export const WARM_TIMEOUT_TEXT = 'the transcription model download did not finish in time';
export const WARM_LOST_TEXT = 'the transcription model download stopped before it finished';

/** A tag without a version means its ":latest". */
export function normaliseTag(tag: string): string {
  const t = tag.trim();
  return t.includes(':') ? t : `${t}:latest`;
}

export function labelOf(tag: string): string {
  return SuggestedModels.find((m) => m.tag === tag)?.label ?? tag;
}

export function warmUpPercentOf(downloadedMb: number | null): number | null {
  if (downloadedMb === null) return null;
  return Math.min(99, Math.round((downloadedMb / SPEECH_MODEL_MB) * 100));
}

export function memoryGb(bytes: number): number {
  return Math.round(bytes / 2 ** 30);
}

export class WizardState {
  step = $state<Step>('welcome');
  recommendation = $state<Recommendation | null>(null);
  model = $state('');
  errorText = $state('');
  latency = $state<number | null>(null);
  busy = $state(false);
  searchText = $state('');
  searchShown = $state(false);
  warmUp = $state<'idle' | 'loading'>('idle');
  downloaded = $state<number | null>(null);
  warmUpError = $state('');
  warmUpPercent = $derived(warmUpPercentOf(this.downloaded));

  async setUp(): Promise<void> {
    this.step = 'model';
    this.recommendation = await EngineStore.recommend();
    this.model = this.recommendation?.recommended || DEFAULT_MODEL;
  }

  /**
   * The user brings their own key: the provider page asks which service it is for, and the save
   * notice waits until they are done with the settings.
   */
  async useHostedProvider(): Promise<void> {
    SettingsStore.providerPending = true;
    SaveNotice.holdWhileSettingsOpen();
    await OnboardingStore.skip();
    SettingsStore.category = 'provider';
    PanelStore.show('settings');
  }

  async downloadAndSetUp(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      await this.#setUpModel(this.model.trim());
    } finally {
      this.busy = false;
    }
  }

  async #setUpModel(model: string): Promise<void> {
    const E = EngineStore;
    this.errorText = '';
    await E.refreshStatus();
    if (!E.installed) {
      this.step = 'install';
      if (!(await E.ensureInstalled())) return this.#fail(E.installError || "couldn't set up the local AI engine");
    }
    if (!(await E.ensureStarted())) return this.#fail(E.startError || "the local AI engine didn't start");
    try {
      await E.selectModel(model);
    } catch (e) {
      return this.#fail(errorMessage(e));
    }
    const wanted = normaliseTag(model);
    if (!(E.status?.models ?? []).some((m) => normaliseTag(m) === wanted)) {
      this.step = 'download';
      if (!(await E.startPull(model))) {
        if (E.pullCancelled) {
          this.step = 'model';
          return;
        }
        return this.#fail(E.pullError || "the download didn't finish — check your internet connection and try again");
      }
    }
    this.step = 'verify';
    try {
      const a = await BackendClient<{ ok?: unknown; ms?: unknown; error?: unknown } | null>('/config/llm/test', {
        method: 'POST',
      });
      if (a?.ok !== true) return this.#fail(a?.error ? String(a.error) : "the model didn't respond to a test prompt");
      this.latency = typeof a.ms === 'number' ? a.ms : null;
      this.step = 'done';
    } catch (e) {
      this.#fail(errorMessage(e));
    }
  }

  #fail(text: string): void {
    this.errorText = text;
    this.step = 'error';
  }

  tryAgain(): void {
    this.step = 'model';
  }

  back(): void {
    if (!this.busy) this.step = 'welcome';
  }

  async search(): Promise<void> {
    if (!this.searchText.trim() || EngineStore.searching) return;
    await EngineStore.search(this.searchText);
  }

  async finish(): Promise<void> {
    await SettingsStore.load();
    await OnboardingStore.complete();
  }

  async loadNow(): Promise<void> {
    if (this.warmUp === 'loading') return;
    this.warmUp = 'loading';
    this.warmUpError = '';
    this.downloaded = null;
    // Keeps the language model in memory for the first recording; nothing waits for it.
    void BackendClient('/engine/warm', { method: 'POST', silent: true }).catch(() => {});
    try {
      await BackendClient('/models/download', { method: 'POST', body: { model: SPEECH_MODEL, engine: SPEECH_ENGINE } });
      await this.#speechModelReady();
      await this.finish();
    } catch (e) {
      this.warmUpError = errorMessage(e);
      this.warmUp = 'idle';
    }
  }

  async #speechModelReady(): Promise<void> {
    const query = new URLSearchParams({ model: SPEECH_MODEL, engine: SPEECH_ENGINE });
    const deadline = Date.now() + WARM_LIMIT_MS;
    for (;;) {
      await sleep(WARM_POLL_MS);
      if (Date.now() >= deadline) throw new Error(WARM_TIMEOUT_TEXT);
      const a = await BackendClient<Record<string, unknown> | null>(`/models/download/status?${query}`, { silent: true });
      this.downloaded = typeof a?.downloaded_mb === 'number' ? a.downloaded_mb : null;
      if (a?.error) throw new Error(String(a.error));
      if (a?.cached === true || a?.status === 'done') return;
      // The download was running when it was started: "idle" means the backend lost it (a restart).
      if (a?.status === 'idle') throw new Error(WARM_LOST_TEXT);
    }
  }
}
