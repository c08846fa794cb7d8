// The local language-model engine: install, start and restart through the desktop program, model
// pulls, selection, deletion and hub search, and the two banners (engine stopped, model unusable).
import { invoke, listen } from '../bridge';
import { BackendClient } from '../core/backend-client';
import { desktopMode } from '../core/mode';
import { errorMessage, sleep } from '../core/time';

export const INSTALL_POLL_MS = 700;
/** An install with no end in sight stops here so the buttons come back. */
export const INSTALL_LIMIT_MS = 30 * 60_000;
export const START_CHECKS = 60;
export const START_CHECK_MS = 500;
export const PULL_POLL_MS = 600;
export const RESTART_WINDOW_MS = 3_600_000;
export const RESTARTS_PER_WINDOW = 3;

export const SuggestedModels: ReadonlyArray<{ tag: string; label: string }> = [
  { tag: 'llama3.2:1b', label: 'Llama 3.2 · 1B — tiny, fast' },
  { tag: 'llama3.2:3b', label: 'Llama 3.2 · 3B — balanced' },
  { tag: 'llama3.1:8b', label: 'Llama 3.1 · 8B — capable' },
  { tag: 'qwen2.5:0.5b', label: 'Qwen2.5 · 0.5B — tiny' },
  { tag: 'qwen2.5:3b', label: 'Qwen2.5 · 3B — balanced' },
  { tag: 'qwen2.5:7b', label: 'Qwen2.5 · 7B — capable' },
  { tag: 'gemma2:2b', label: 'Gemma 2 · 2B — small' },
  { tag: 'gemma2:9b', label: 'Gemma 2 · 9B — capable' },
  { tag: 'phi3:mini', label: 'Phi-3 Mini — small, strong' },
  { tag: 'mistral:7b', label: 'Mistral · 7B — general' },
];

export interface EngineStatus {
  running: boolean;
  installed: boolean;
  models: string[];
  active_model: string | null;
  [key: string]: unknown;
}

export interface SearchResult {
  id: string;
  downloads: number | null;
  pull: string;
}

/** The explanation inside a "503 …" failure: the JSON body's `detail`, else the text after the code. */
export function unavailableExplanation(message: string): string {
  const rest = message.replace(/^\d+\s*/, '');
  try {
    const parsed = JSON.parse(rest);
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed) && typeof parsed.detail === 'string')
      return parsed.detail;
  } catch {
    // not JSON: the text as it is
  }
  return rest;
}

/** "12.3 of 45.6 MB" (10^6 bytes, one decimal), "12.3 MB" without a total, '' before any byte. */
export function installBytesLine(received: number | null, total: number | null): string {
  if (received === null) return '';
  const mb = (bytes: number) => (bytes / 1e6).toFixed(1);
  return total !== null ? `${mb(received)} of ${mb(total)} MB` : `${mb(received)} MB`;
}

class EngineState {
  status = $state<EngineStatus | null>(null);
  running = $derived(this.status?.running === true);
  installed = $derived(this.status?.installed === true);
  installing = $state(false);
  installPercent = $state<number | null>(null);
  installReceived = $state<number | null>(null);
  installTotal = $state<number | null>(null);
  installError = $state('');
  starting = $state(false);
  startError = $state('');
  pulling = $state(false);
  pullModel = $state('');
  pullPercent = $state<number | null>(null);
  pullStatusText = $state('');
  pullError = $state('');
  pullCancelled = $state(false);
  searchResults = $state<SearchResult[]>([]);
  searching = $state(false);
  searchError = $state('');
  died = $state(false);
  restarting = $state(false);
  modelUnavailable = $state(false);
  modelUnavailableMsg = $state('');

  #pullTimer: ReturnType<typeof setInterval> | null = null;
  #pullWaiters: Array<(ok: boolean) => void> = [];
  #restartCount = 0;
  #windowStart = 0;
  #watching = false;

  async refreshStatus(): Promise<void> {
    try {
      this.status = await BackendClient<EngineStatus>('/engine/status', { silent: true });
    } catch {
      this.status = null;
    }
  }

  async ensureInstalled(): Promise<boolean> {
    await this.refreshStatus();
    if (this.installed) return true;
    this.installing = true;
    this.installPercent = null;
    this.installReceived = null;
    this.installTotal = null;
    this.installError = '';
    try {
      await BackendClient('/engine/install', { method: 'POST' });
    } catch (e) {
      this.installing = false;
      this.installError = errorMessage(e);
      return false;
    }
    return new Promise<boolean>((resolve) => {
      const started = Date.now();
      let ended = false;
      const finish = (ok: boolean) => {
        if (ended) return;
        ended = true;
        clearInterval(timer);
        this.installing = false;
        void this.refreshStatus();
        resolve(ok);
      };
      // Callbacks may overlap when a status call is slow; the first to see the end stops it.
      const timer = setInterval(async () => {
        if (ended) return;
        if (Date.now() - started >= INSTALL_LIMIT_MS) {
          this.installError ||= 'the engine install did not finish in time';
          finish(false);
          return;
        }
        let a: any;
        try {
          a = await BackendClient('/engine/install/status', { silent: true });
        } catch {
          return; // a failed poll is skipped
        }
        if (ended || !a) return;
        this.installPercent = typeof a.percent === 'number' ? a.percent : null;
        this.installReceived = typeof a.received_bytes === 'number' ? a.received_bytes : null;
        this.installTotal = typeof a.total_bytes === 'number' ? a.total_bytes : null;
        if (a.error) this.installError = String(a.error);
        if (a.done || a.installed) {
          finish(a.installed === true && !a.error);
        } else if (!a.active) {
          // The start marks the install active at once: neither running nor done means the
          // backend no longer knows it (it restarted), so nothing will ever finish it.
          this.installError ||= 'the engine install stopped before it finished';
          finish(false);
        }
      }, INSTALL_POLL_MS);
    });
  }

  async ensureStarted(): Promise<boolean> {
    await this.refreshStatus();
    if (this.running) return true;
    this.starting = true;
    this.startError = '';
    try {
      if (desktopMode) {
        try {
          await invoke('start_engine');
        } catch (e) {
          // The refusal is the answer: "Starting…" ends now. An engine that answers on its
          // port anyway is still found by the checks below.
          this.startError = errorMessage(e);
          this.starting = false;
        }
      }
      for (let i = 0; i < START_CHECKS; i++) {
        await this.refreshStatus();
        if (this.running) return true;
        await sleep(START_CHECK_MS);
      }
      if (!this.startError) this.startError = "the local engine didn't start in time";
      return false;
    } finally {
      this.starting = false;
    }
  }

  /** Installs the engine when it is missing, then starts it. */
  async installAndStart(): Promise<boolean> {
    if (!(await this.ensureInstalled())) return false;
    return this.ensureStarted();
  }

  async autoStartIfConfigured(): Promise<void> {
    let llm: any = null;
    try {
      llm = await BackendClient('/config/llm', { silent: true });
    } catch {
      llm = null;
    }
    if (llm?.provider === 'ollama' && llm?.managed_local === true) await this.ensureStarted();
    else await this.refreshStatus();
  }

  async recommend(): Promise<{ recommended: string; options: string[]; ram_bytes: number | null } | null> {
    try {
      return await BackendClient('/engine/recommend', { silent: true });
    } catch {
      return null;
    }
  }

  async startPull(model: string): Promise<boolean> {
    this.pulling = true;
    this.pullModel = model;
    this.pullPercent = null;
    this.pullStatusText = 'starting…';
    this.pullError = '';
    this.pullCancelled = false;
    try {
      await BackendClient('/engine/pull', { method: 'POST', body: { model } });
    } catch (e) {
      const text = errorMessage(e);
      if (!/409|already in progress/i.test(text)) {
        this.pulling = false;
        this.pullError = text;
        return false;
      }
      // joins the pull that is already running
    }
    // One poll timer: a joining pull replaces it, and every caller hears the same end.
    if (this.#pullTimer !== null) clearInterval(this.#pullTimer);
    const done = new Promise<boolean>((resolve) => this.#pullWaiters.push(resolve));
    const timer = setInterval(async () => {
      let a: any;
      try {
        a = await BackendClient('/engine/pull/status', { silent: true });
      } catch {
        return; // a failed poll is skipped
      }
      if (this.#pullTimer !== timer || !a) return;
      this.pullPercent = typeof a.percent === 'number' ? a.percent : null;
      this.pullStatusText = typeof a.status === 'string' ? a.status : '';
      if (a.error) this.pullError = String(a.error);
      // A joined pull is the running one, whatever name was asked for.
      if (typeof a.model === 'string' && a.model) this.pullModel = a.model;
      if (a.done) {
        clearInterval(timer);
        this.#pullTimer = null;
        this.pulling = false;
        this.pullCancelled = a.cancelled === true;
        void this.refreshStatus();
        const ok = !a.error && !a.cancelled;
        for (const resolve of this.#pullWaiters.splice(0)) resolve(ok);
      }
    }, PULL_POLL_MS);
    this.#pullTimer = timer;
    return done;
  }

  async cancelPull(): Promise<void> {
    try {
      await BackendClient('/engine/pull/cancel', { method: 'POST' });
    } catch {
      // the running poll sees the end of the pull either way
    }
  }

  async selectModel(model: string): Promise<void> {
    await BackendClient('/engine/select-model', { method: 'POST', body: { model } });
    await this.refreshStatus();
  }

  async deleteModel(model: string): Promise<void> {
    await BackendClient('/engine/delete-model', { method: 'POST', body: { model } });
    await this.refreshStatus();
  }

  async search(query: string): Promise<void> {
    const q = query.trim();
    if (!q) {
      this.searchResults = [];
      this.searchError = '';
      return;
    }
    this.searching = true;
    this.searchError = '';
    try {
      const a: any = await BackendClient(`/engine/search?q=${encodeURIComponent(q)}`);
      if (a?.ok === true) {
        this.searchResults = Array.isArray(a.results) ? a.results : [];
      } else {
        this.searchResults = [];
        this.searchError = a?.error ? String(a.error) : 'search failed';
      }
    } catch (e) {
      this.searchResults = [];
      this.searchError = errorMessage(e);
    } finally {
      this.searching = false;
    }
  }

  async ensureAndPull(model: string): Promise<boolean> {
    if (!(await this.ensureInstalled())) {
      this.pullError = this.installError || "couldn't install the local AI engine";
      return false;
    }
    if (await this.ensureStarted()) return this.startPull(model);
    this.pullError = this.startError || "the local engine isn't running";
    return false;
  }

  async initCrashWatch(): Promise<void> {
    if (!desktopMode || this.#watching) return;
    this.#watching = true;
    try {
      await listen('engine-died', () => this.#onDeath());
    } catch {
      this.#watching = false;
    }
  }

  #onDeath(): void {
    this.died = true;
    const now = Date.now();
    if (this.#windowStart === 0 || now - this.#windowStart > RESTART_WINDOW_MS) {
      this.#windowStart = now;
      this.#restartCount = 0;
    }
    if (this.#restartCount < RESTARTS_PER_WINDOW) {
      this.#restartCount++;
      void this.restart();
    }
  }

  async restart(): Promise<void> {
    this.restarting = true;
    try {
      if (desktopMode) await invoke('restart_engine');
      this.died = false;
    } catch {
      // the banner stays
    } finally {
      this.restarting = false;
      void this.refreshStatus();
    }
  }

  dismissDied(): void {
    this.died = false;
  }

  /** Takes a failure whose text begins with the status 503 into the model banner; true when taken. */
  noteLlmError(error: unknown): boolean {
    const message = errorMessage(error);
    if (!/^503\b/.test(message)) return false;
    this.modelUnavailable = true;
    this.modelUnavailableMsg = unavailableExplanation(message);
    return true;
  }

  dismissModelUnavailable(): void {
    this.modelUnavailable = false;
  }
}

export const EngineStore = new EngineState();
