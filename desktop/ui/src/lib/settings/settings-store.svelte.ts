// The editable form of the user's settings behind every settings page: loaded from the
// configuration routes, saved together 500 ms after the last edit, plus the operations of each page.
import { BackendClient } from '../core/backend-client';
import { ExternalLinkOpener } from '../core/external-link';
import { JobPoller } from '../core/job-poller';
import { errorMessage, sleep } from '../core/time';
import { TaskStore } from '../tasks/task-store.svelte';
import {
  CUSTOM_MODEL,
  clamp,
  emptyServerRow,
  fieldNumber,
  fromCommaList,
  modelCountLine,
  nonZeroOr,
  numberOr,
  promptGroups as groupPrompts,
  promptOverrideOf,
  providerSpec,
  serverBody,
  serverId,
  testResultLine,
  toArgText,
  toCommaList,
  toPairsText,
  type McpServerRow,
  type PromptSpec,
  type RegistryEntry,
} from './forms';

export const SAVE_DELAY_MS = 500;
export const DOWNLOAD_POLL_MS = 1500;
export const SIGN_IN_POLL_MS = 1500;
export const SIGN_IN_TIMEOUT_MS = 5 * 60_000;

export interface TriggerRow {
  label: string;
  category: string | null;
  destination: 'notes' | 'tasks' | string;
  enabled: boolean;
  phrases: string;
  prompt: string;
  promptDefault: string;
}

export interface SpeechEngine {
  id: string;
  label: string;
  description?: string;
  available: boolean;
  reason?: string | null;
  default_model?: string;
  models?: string[];
}

export interface DiarizationAvailability {
  ok: boolean;
  reason?: string | null;
  models_ready?: boolean;
}

type Section = 'llm' | 'storage' | 'prompts' | 'triggers' | 'mcp' | 'tags';

const text = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);
const orInitial = <T>(v: unknown, initial: T): T => (v === undefined || v === null ? initial : (v as T));

class SettingsState {
  category = $state('provider');
  saveStatus = $state('');
  saveFailed = $state(false);

  // AI provider
  provider = $state('anthropic');
  model = $state('');
  baseUrl = $state('');
  apiKeyEnv = $state('');
  engineContextLength = $state<number | string | null>(8192);
  keyPresent = $state<boolean | null>(null);
  keySource = $state<'keychain' | 'env' | null>(null);
  keyBackend = $state<'keyring' | 'file' | string>('keyring');
  /** The owner-only file that holds (or would hold) the key, when `keyBackend` is "file". */
  keyFile = $state<string | null>(null);
  apiKey = $state('');
  keyStatus = $state('');
  modelOptions = $state<string[]>([]);
  modelStatus = $state('');
  modelCustom = $state(false);
  modelBroken = $state(false);
  modelWarning = $state('');
  testResult = $state('');
  /** Set when the user came to bring their own key: no provider is shown as chosen until they pick one. */
  providerPending = $state(false);
  spec = $derived(providerSpec(this.provider));
  modelSelectValue = $derived(this.modelCustom || !this.modelOptions.includes(this.model) ? CUSTOM_MODEL : this.model);

  // Recording and storage
  saveTranscripts = $state(false);
  saveRecordings = $state(false);
  autoSummarizeSessions = $state(false);
  autoRecordCalendar = $state(false);
  diarizationEnabled = $state(false);
  diarizationAuto = $state(false);
  diarizationMaxSpeakers = $state<number | string | null>(0);
  diarizationEmbeddingModel = $state('titanet_en');
  diarizationEmbeddingModels = $state<Record<string, string>>({});
  diarizationAvailable = $state<DiarizationAvailability>({ ok: false });
  diarizationDownloading = $state(false);
  diarizationDownloadError = $state<string | null>(null);
  workingHoursStart = $state<number | string | null>(9);
  workingHoursEnd = $state<number | string | null>(17);
  autoBriefingEnabled = $state(false);
  autoBriefingIntervalHours = $state<number | string | null>(1);
  summaryMaxTokens = $state<number | string | null>(1200);
  askMaxTokens = $state<number | string | null>(1000);
  silenceGapMinutes = $state<number | string | null>(5);
  maxBlockMinutes = $state<number | string | null>(60);
  trashRetentionDays = $state<number | string | null>(30);
  whisperModel = $state('small.en');
  sttEngine = $state('whisper');
  parakeetModel = $state('mlx-community/parakeet-tdt-0.6b-v3');
  engines = $state<SpeechEngine[]>([]);
  modelDownload = $state<'unknown' | 'idle' | 'downloading' | 'cached' | 'error'>('unknown');
  modelDownloadMb = $state<number | null>(null);
  modelDownloadError = $state('');
  activeModel = $derived(this.sttEngine === 'parakeet' ? this.parakeetModel : this.whisperModel);

  // Voice triggers
  triggersEnabled = $state(false);
  rules = $state<TriggerRow[]>([]);
  lastAddedIndex = $state(-1);
  userNamesInput = $state('');
  questionAlertsEnabled = $state(true);

  // Tasks
  tagsInput = $state('');
  captureMode = $state<'strict' | 'eager'>('strict');
  liveExecution = $state(false);
  executionError = $state('');

  // Prompts
  promptSpecs = $state<PromptSpec[]>([]);
  promptGroups = $derived(groupPrompts(this.promptSpecs));

  // Tool servers
  mcpServers = $state<McpServerRow[]>([]);
  lastAddedMcpIndex = $state(-1);
  tokenBackend = $state<'keyring' | 'file' | string>('keyring');
  registryOpen = $state(false);
  registryQuery = $state('');
  registryResults = $state<RegistryEntry[]>([]);
  registryStatus = $state<'idle' | 'loading' | 'ok' | 'error'>('idle');
  registryError = $state('');

  #loaded = false;
  // A section is written only once the user has seen its stored values.
  #sectionLoaded: Record<Section, boolean> = { llm: false, storage: false, prompts: false, triggers: false, mcp: false, tags: false };
  // `PUT /config/llm` replaces the whole section: these two have no field here and go back as read.
  #llmKept: { max_tokens?: unknown; temperature?: unknown } = {};
  // The model came along from the provider chosen before; the new provider's list may not have it.
  #modelCarried = false;
  #saveTimer: ReturnType<typeof setTimeout> | null = null;
  #pollTimer: ReturnType<typeof setTimeout> | null = null;

  promptOverrideOf = promptOverrideOf;

  async load(): Promise<void> {
    try {
      this.#applyLlm(await BackendClient('/config/llm', { silent: true }), true);
      this.#sectionLoaded.llm = true;
    } catch {
      // the section keeps what it holds
    }
    await Promise.all([
      this.refreshModels(),
      this.#loadStorage(),
      this.#loadTriggers(),
      this.#loadTags(),
      this.#loadMcp(),
      this.#loadPrompts(),
      this.#loadExecution(),
    ]);
    this.#loaded = true;
  }

  dispose(): void {
    this.providerPending = false;
    if (this.#saveTimer !== null) clearTimeout(this.#saveTimer);
    if (this.#pollTimer !== null) clearTimeout(this.#pollTimer);
    this.#saveTimer = null;
    this.#pollTimer = null;
  }

  scheduleSave(): void {
    if (!this.#loaded) return;
    if (this.#saveTimer !== null) clearTimeout(this.#saveTimer);
    this.#saveTimer = setTimeout(() => {
      this.#saveTimer = null;
      void this.saveAll();
    }, SAVE_DELAY_MS);
  }

  async saveAll(): Promise<void> {
    this.saveStatus = 'Saving…';
    this.saveFailed = false;
    try {
      if (this.#sectionLoaded.llm) await this.#put('/config/llm', this.#llmBody());
      if (this.#sectionLoaded.storage) await this.#put('/config/storage', this.#storageBody());
      if (this.#sectionLoaded.prompts && this.promptSpecs.length > 0) {
        await this.#put('/config/prompts', {
          prompts: Object.fromEntries(this.promptSpecs.map((s) => [s.id, promptOverrideOf(s)])),
        });
      }
      if (this.#sectionLoaded.triggers) await this.#put('/config/triggers', this.#triggersBody());
      if (this.#sectionLoaded.mcp) {
        const saved = this.mcpServers.filter((r) => r.name.trim() || r.command.trim() || r.url.trim());
        const bodies = saved.map((r) => serverBody(r));
        await this.#put('/config/mcp', { servers: bodies });
        saved.forEach((row, i) => (row.id = bodies[i].id));
      }
      if (this.#sectionLoaded.tags) {
        const tags = fromCommaList(this.tagsInput);
        await this.#put('/config/tags', { tags, capture_mode: this.captureMode });
        TaskStore.taskTags = tags;
      }
      this.saveStatus = 'Saved ✓';
    } catch {
      this.saveStatus = 'Save failed';
      this.saveFailed = true;
    }
  }

  #put(path: string, body: unknown): Promise<unknown> {
    return BackendClient(path, { method: 'PUT', body });
  }

  #llmBody() {
    const spec = this.spec;
    const context = fieldNumber(this.engineContextLength);
    return {
      provider: this.provider === 'local' ? 'ollama' : this.provider,
      model: this.model,
      base_url: spec.showBaseUrl && this.baseUrl ? this.baseUrl : null,
      api_key_env: spec.showApiKey ? this.apiKeyEnv : '',
      engine_context_length: Number.isNaN(context) ? 0 : context,
      managed_local: this.provider === 'local',
      ...this.#llmKept,
    };
  }

  #storageBody() {
    return {
      save_transcripts: this.saveTranscripts,
      save_recordings: this.saveRecordings,
      auto_summarize_sessions: this.autoSummarizeSessions,
      auto_record_calendar: this.autoRecordCalendar,
      diarization_enabled: this.diarizationEnabled,
      diarization_auto: this.diarizationAuto,
      diarization_max_speakers: Math.max(0, numberOr(this.diarizationMaxSpeakers, 0)),
      diarization_embedding_model: this.diarizationEmbeddingModel,
      working_hours_start: clamp(numberOr(this.workingHoursStart, 0), 0, 23),
      working_hours_end: clamp(numberOr(this.workingHoursEnd, 0), 0, 23),
      auto_briefing_enabled: this.autoBriefingEnabled,
      auto_briefing_interval_hours: clamp(nonZeroOr(this.autoBriefingIntervalHours, 1), 1, 24),
      session_summary_max_tokens: nonZeroOr(this.summaryMaxTokens, 1200),
      session_ask_max_tokens: nonZeroOr(this.askMaxTokens, 1000),
      recording_silence_gap_minutes: nonZeroOr(this.silenceGapMinutes, 5),
      recording_max_block_minutes: nonZeroOr(this.maxBlockMinutes, 60),
      trash_retention_days: Math.max(0, numberOr(this.trashRetentionDays, 0)),
      whisper_model: this.whisperModel,
      stt_engine: this.sttEngine,
      parakeet_model: this.parakeetModel,
    };
  }

  #triggersBody() {
    return {
      enabled: this.triggersEnabled,
      user_names: fromCommaList(this.userNamesInput),
      question_alerts_enabled: this.questionAlertsEnabled,
      rules: this.rules
        .map((r) => ({
          label: r.label.trim(),
          category: r.category || null,
          destination: r.destination,
          enabled: r.enabled,
          phrases: fromCommaList(r.phrases),
          prompt: r.prompt.trim() || null,
        }))
        .filter((r) => r.label !== '' || r.phrases.length > 0),
    };
  }

  #applyLlm(answer: any, full: boolean): void {
    this.#llmKept = {};
    if (answer && 'max_tokens' in answer) this.#llmKept.max_tokens = answer.max_tokens;
    if (answer && 'temperature' in answer) this.#llmKept.temperature = answer.temperature;
    this.keyPresent = Boolean(answer?.api_key_present);
    this.keySource = answer?.api_key_source ?? null;
    this.keyBackend = answer?.key_storage_backend ?? 'keyring';
    this.keyFile = typeof answer?.key_storage_file === 'string' ? answer.key_storage_file : null;
    if (!full) return;
    this.provider = answer?.provider === 'ollama' && answer?.managed_local === true ? 'local' : text(answer?.provider);
    this.model = text(answer?.model);
    this.#modelCarried = false;
    this.baseUrl = text(answer?.base_url);
    this.apiKeyEnv = text(answer?.api_key_env);
    this.engineContextLength = orInitial(answer?.engine_context_length, 8192);
    this.apiKey = '';
  }

  async #loadStorage(): Promise<void> {
    let a: any;
    try {
      a = await BackendClient('/config/storage', { silent: true });
    } catch {
      return;
    }
    this.saveTranscripts = Boolean(a.save_transcripts);
    this.saveRecordings = Boolean(a.save_recordings);
    this.autoSummarizeSessions = Boolean(a.auto_summarize_sessions);
    this.autoRecordCalendar = Boolean(a.auto_record_calendar);
    this.diarizationEnabled = Boolean(a.diarization_enabled);
    this.diarizationAuto = Boolean(a.diarization_auto);
    this.autoBriefingEnabled = Boolean(a.auto_briefing_enabled);
    this.diarizationMaxSpeakers = orInitial(a.diarization_max_speakers, 0);
    this.diarizationEmbeddingModel = orInitial(a.diarization_embedding_model, 'titanet_en');
    this.workingHoursStart = orInitial(a.working_hours_start, 9);
    this.workingHoursEnd = orInitial(a.working_hours_end, 17);
    this.autoBriefingIntervalHours = orInitial(a.auto_briefing_interval_hours, 1);
    this.summaryMaxTokens = orInitial(a.session_summary_max_tokens, 1200);
    this.askMaxTokens = orInitial(a.session_ask_max_tokens, 1000);
    this.silenceGapMinutes = orInitial(a.recording_silence_gap_minutes, 5);
    this.maxBlockMinutes = orInitial(a.recording_max_block_minutes, 60);
    this.trashRetentionDays = orInitial(a.trash_retention_days, 30);
    this.whisperModel = text(a.whisper_model) || 'small.en';
    this.sttEngine = text(a.stt_engine) || 'whisper';
    this.parakeetModel = text(a.parakeet_model) || 'mlx-community/parakeet-tdt-0.6b-v3';
    this.diarizationEmbeddingModels = a.diarization_embedding_models ?? {};
    this.diarizationAvailable = a.diarization_available ?? { ok: false };
    this.#sectionLoaded.storage = true;
    void BackendClient('/models/engines', { silent: true }).then(
      (e: any) => (this.engines = e?.engines ?? []),
      () => {},
    );
    void this.checkModelDownload();
  }

  async #loadTriggers(): Promise<void> {
    try {
      const a: any = await BackendClient('/config/triggers', { silent: true });
      this.triggersEnabled = Boolean(a.enabled);
      this.userNamesInput = toCommaList(a.user_names);
      this.questionAlertsEnabled = a.question_alerts_enabled !== false;
      this.rules = (a.rules ?? []).map((r: any) => ({
        label: text(r.label),
        category: r.category ?? null,
        destination: r.destination ?? 'notes',
        enabled: r.enabled !== false,
        phrases: toCommaList(r.phrases),
        prompt: text(r.prompt),
        promptDefault: text(r.prompt_default),
      }));
      this.lastAddedIndex = -1;
      this.#sectionLoaded.triggers = true;
    } catch {
      // the section keeps what it holds
    }
  }

  async #loadTags(): Promise<void> {
    try {
      const a: any = await BackendClient('/config/tags', { silent: true });
      const tags: string[] = a.tags ?? [];
      TaskStore.taskTags = tags;
      this.tagsInput = toCommaList(tags);
      this.captureMode = a.capture_mode === 'eager' ? 'eager' : 'strict';
      this.#sectionLoaded.tags = true;
    } catch {
      // the section keeps what it holds
    }
  }

  async #loadMcp(): Promise<void> {
    try {
      const a: any = await BackendClient('/config/mcp', { silent: true });
      this.mcpServers = (a.servers ?? []).map((s: any): McpServerRow => {
        const tools = a.tools?.[s.id] ?? [];
        return {
          ...emptyServerRow(),
          id: text(s.id),
          name: text(s.name),
          command: text(s.command),
          url: text(s.url),
          transport: s.transport === 'http' ? 'http' : 'stdio',
          args: toArgText(s.args),
          env: toPairsText(s.env),
          headers: toPairsText(s.headers),
          enabled: s.enabled !== false,
          tools,
          discoverStatus: tools.length > 0 ? 'ok' : 'idle',
          authStatus: a.authenticated?.[s.id] === true ? 'authenticated' : 'none',
        };
      });
      this.tokenBackend = a.token_backend ?? 'keyring';
      this.lastAddedMcpIndex = -1;
      this.#sectionLoaded.mcp = true;
    } catch {
      // the section keeps what it holds
    }
  }

  async #loadPrompts(): Promise<void> {
    try {
      const a: any = await BackendClient('/config/prompts', { silent: true });
      this.promptSpecs = (a.prompts ?? []).map((p: any) => ({ ...p, text: p.override ? p.override : p.default }));
      this.#sectionLoaded.prompts = true;
    } catch {
      // the section keeps what it holds
    }
  }

  async #loadExecution(): Promise<void> {
    try {
      const a: any = await BackendClient('/config/execution', { silent: true });
      this.liveExecution = !a.dry_run;
    } catch {
      // the section keeps what it holds
    }
  }

  async #refreshKeyState(): Promise<void> {
    try {
      this.#applyLlm(await BackendClient('/config/llm', { silent: true }), false);
    } catch {
      // the key line keeps what it shows
    }
  }

  async refreshModels(): Promise<void> {
    this.modelStatus = 'Loading models…';
    try {
      if (this.provider === 'local') {
        const a: any = await BackendClient('/engine/status', { silent: true });
        this.modelOptions = a?.models ?? [];
        if (a?.running) {
          this.modelStatus =
            this.modelOptions.length > 0
              ? 'Installed models — pick one, or use Custom… to pull another.'
              : 'No models installed yet — the setup wizard downloads one for you.';
        } else {
          this.modelStatus = "Local AI isn't running yet.";
        }
      } else {
        const a: any = await BackendClient('/config/llm/models', {
          method: 'POST',
          silent: true,
          body: { provider: this.provider, base_url: this.baseUrl || null, api_key_env: this.apiKeyEnv },
        });
        if (a?.ok === true && Array.isArray(a.models) && a.models.length > 0) {
          this.modelOptions = a.models;
          this.modelStatus = modelCountLine(a.models.length);
          this.#settleCarriedModel();
        } else {
          this.modelOptions = [];
          this.modelStatus = a?.error
            ? "Couldn't list models — enter one manually below."
            : 'No models found — enter one manually below.';
        }
      }
    } catch {
      this.modelOptions = [];
      this.modelStatus = '';
    }
    this.modelCustom = this.modelOptions.length === 0 || !this.modelOptions.includes(this.model);
  }

  /**
   * A model kept across a provider switch that the new provider does not list gives way to that
   * provider's own default when it is listed: the list then shows a model, not "Custom…".
   */
  #settleCarriedModel(): void {
    if (!this.#modelCarried || this.modelOptions.includes(this.model)) return;
    const fallback = this.spec.defaultModel;
    if (!fallback || !this.modelOptions.includes(fallback)) return;
    this.#modelCarried = false;
    this.model = fallback;
    this.scheduleSave();
  }

  onModelSelect(value: string): void {
    if (value === CUSTOM_MODEL) {
      this.modelCustom = true;
      return;
    }
    this.modelCustom = false;
    this.model = value;
    this.#modelCarried = false;
    this.modelBroken = false;
    this.modelWarning = '';
    this.scheduleSave();
  }

  async commitCustomModel(): Promise<void> {
    this.modelCustom = true;
    this.#modelCarried = false;
    if (!this.model.trim()) {
      this.modelBroken = false;
      this.modelWarning = '';
      return;
    }
    await this.saveAll();
    let passed = false;
    try {
      const a: any = await BackendClient('/config/llm/test', { method: 'POST' });
      passed = a?.ok === true;
    } catch {
      passed = false;
    }
    this.modelBroken = !passed;
    this.modelWarning = passed
      ? ''
      : 'Saved, but this model failed a connection test — recordings may fall back to raw text until it responds.';
  }

  onProviderChange(id: string): void {
    // The first choice of a user who brings a key: the model shown before was nobody's choice.
    if (this.providerPending) {
      this.providerPending = false;
      this.model = '';
    }
    if (id !== this.provider && this.model) this.#modelCarried = true;
    this.provider = id;
    const spec = providerSpec(id);
    this.modelBroken = false;
    this.modelWarning = '';
    if (!this.model && spec.defaultModel) this.model = spec.defaultModel;
    if (spec.showApiKey && !this.apiKeyEnv && spec.keyEnv) this.apiKeyEnv = spec.keyEnv;
    this.apiKey = '';
    this.keyStatus = '';
    void this.#refreshKeyState();
    this.scheduleSave();
    void this.refreshModels();
  }

  async saveKey(): Promise<void> {
    const key = this.apiKey.trim();
    if (!key) {
      this.keyStatus = 'Enter a key first.';
      return;
    }
    this.keyStatus = 'Saving…';
    try {
      await BackendClient('/config/llm/key', { method: 'PUT', body: { provider: this.provider, api_key: key } });
    } catch (e) {
      this.keyStatus = `Save failed: ${errorMessage(e)}`;
      return;
    }
    this.apiKey = '';
    await this.#refreshKeyState();
    this.keyStatus = 'Saved ✓';
    void this.refreshModels();
  }

  async clearKey(): Promise<void> {
    this.keyStatus = 'Clearing…';
    try {
      await BackendClient(`/config/llm/key?provider=${encodeURIComponent(this.provider)}`, { method: 'DELETE' });
    } catch (e) {
      this.keyStatus = `Clear failed: ${errorMessage(e)}`;
      return;
    }
    this.apiKey = '';
    await this.#refreshKeyState();
    this.keyStatus = 'Cleared.';
  }

  async testConfig(): Promise<void> {
    this.testResult = 'Testing…';
    try {
      this.testResult = testResultLine(await BackendClient('/config/llm/test', { method: 'POST' }));
    } catch (e) {
      this.testResult = `Failed: ${errorMessage(e)}`;
    }
  }

  #statusPath(): string {
    return `/models/download/status?model=${encodeURIComponent(this.activeModel)}&engine=${encodeURIComponent(this.sttEngine)}`;
  }

  #applyFinished(a: any): void {
    if (a?.cached) {
      this.modelDownload = 'cached';
    } else {
      this.modelDownload = a?.status === 'error' ? 'error' : 'idle';
      this.modelDownloadError = text(a?.error);
    }
  }

  async checkModelDownload(): Promise<void> {
    try {
      const a: any = await BackendClient(this.#statusPath(), { silent: true });
      if (a?.status === 'downloading') {
        this.modelDownload = 'downloading';
        this.#armPoll();
      } else {
        this.#applyFinished(a);
      }
      this.modelDownloadMb = a?.downloaded_mb ?? null;
    } catch {
      this.modelDownload = 'unknown';
    }
  }

  #armPoll(): void {
    if (this.#pollTimer !== null) clearTimeout(this.#pollTimer);
    this.#pollTimer = setTimeout(() => {
      this.#pollTimer = null;
      void this.#pollOnce();
    }, DOWNLOAD_POLL_MS);
  }

  async #pollOnce(): Promise<void> {
    let a: any;
    try {
      a = await BackendClient(this.#statusPath(), { silent: true });
    } catch {
      this.#armPoll();
      return;
    }
    this.modelDownloadMb = a?.downloaded_mb ?? null;
    if (a?.status === 'downloading') this.#armPoll();
    else this.#applyFinished(a);
  }

  async downloadModel(): Promise<void> {
    this.modelDownload = 'downloading';
    this.modelDownloadError = '';
    try {
      await BackendClient('/models/download', {
        method: 'POST',
        body: { model: this.activeModel, engine: this.sttEngine },
      });
      this.#armPoll();
    } catch (e) {
      this.modelDownload = 'error';
      this.modelDownloadError = errorMessage(e);
    }
  }

  async downloadDiarizationModels(): Promise<void> {
    if (this.diarizationDownloading) return;
    this.diarizationDownloading = true;
    this.diarizationDownloadError = null;
    try {
      await JobPoller('/diarization/models/download');
      this.diarizationAvailable = { ...this.diarizationAvailable, models_ready: true };
    } catch (e) {
      this.diarizationDownloadError = errorMessage(e);
    } finally {
      this.diarizationDownloading = false;
    }
  }

  setSttEngine(id: string): void {
    if (!id) return;
    this.sttEngine = id;
    this.scheduleSave();
    void this.checkModelDownload();
  }

  setSpeechModel(value: string): void {
    if (!value) return;
    if (this.sttEngine === 'parakeet') this.parakeetModel = value;
    else this.whisperModel = value;
    this.scheduleSave();
    void this.checkModelDownload();
  }

  setEmbeddingModel(id: string): void {
    this.diarizationEmbeddingModel = id;
    this.diarizationAvailable = { ...this.diarizationAvailable, models_ready: false };
    this.scheduleSave();
  }

  addRule(): void {
    const capture = this.promptSpecs.find((s) => s.id === 'trigger_capture');
    const promptDefault = capture ? capture.text.trim() || capture.default : '';
    this.rules.push({ label: '', category: null, destination: 'notes', enabled: true, phrases: '', prompt: '', promptDefault });
    this.lastAddedIndex = this.rules.length - 1;
  }

  removeRule(index: number): void {
    this.rules.splice(index, 1);
    this.scheduleSave();
  }

  setCaptureMode(mode: string): void {
    if (mode !== 'strict' && mode !== 'eager') return;
    this.captureMode = mode;
    this.scheduleSave();
  }

  async setLiveExecution(on: boolean): Promise<void> {
    const previous = this.liveExecution;
    this.liveExecution = on;
    this.executionError = '';
    try {
      await BackendClient('/config/execution', { method: 'PUT', body: { dry_run: !on } });
    } catch (e) {
      this.liveExecution = previous;
      this.executionError = errorMessage(e);
    }
  }

  addMcpServer(): void {
    this.mcpServers.push(emptyServerRow());
    this.lastAddedMcpIndex = this.mcpServers.length - 1;
  }

  removeMcpServer(index: number): void {
    this.mcpServers.splice(index, 1);
    this.scheduleSave();
  }

  async discoverMcp(row: McpServerRow): Promise<void> {
    row.discoverStatus = 'loading';
    row.discoverError = '';
    try {
      const a: any = await BackendClient('/config/mcp/discover', { method: 'POST', body: serverBody(row) });
      if (a?.ok === true) {
        row.tools = a.tools ?? [];
        row.discoverStatus = 'ok';
      } else if (a?.needs_auth === true) {
        row.tools = [];
        row.discoverStatus = 'idle';
        row.authStatus = 'needs_auth';
      } else {
        row.tools = [];
        row.discoverStatus = 'error';
        row.discoverError = text(a?.error) || 'discovery failed';
      }
    } catch (e) {
      row.tools = [];
      row.discoverStatus = 'error';
      row.discoverError = errorMessage(e);
    }
  }

  async signInMcp(row: McpServerRow): Promise<void> {
    row.authStatus = 'authenticating';
    row.authError = '';
    const body = serverBody(row);
    try {
      const start: any = await BackendClient('/config/mcp/auth/start', { method: 'POST', body });
      if (start?.ok !== true || !start.authorize_url) {
        row.authStatus = 'needs_auth';
        row.authError = text(start?.error) || 'could not start authorization';
        return;
      }
      await ExternalLinkOpener(start.authorize_url);
      const id = serverId(row.id, row.name);
      const deadline = Date.now() + SIGN_IN_TIMEOUT_MS;
      while (Date.now() < deadline) {
        await sleep(SIGN_IN_POLL_MS);
        const s: any = await BackendClient(`/config/mcp/auth/status?id=${encodeURIComponent(id)}`, { silent: true });
        if (s?.status === 'ok') {
          row.authStatus = 'authenticated';
          row.tools = s.tools ?? [];
          row.discoverStatus = 'ok';
          return;
        }
        if (s?.status === 'error') {
          row.authStatus = 'needs_auth';
          row.authError = text(s.error) || 'authorization failed';
          return;
        }
      }
      row.authStatus = 'needs_auth';
      row.authError = 'timed out waiting for the browser sign-in';
    } catch (e) {
      row.authStatus = 'needs_auth';
      row.authError = errorMessage(e);
    }
  }

  async signOutMcp(row: McpServerRow): Promise<void> {
    try {
      await BackendClient('/config/mcp/auth/logout', { method: 'POST', body: serverBody(row) });
      row.authStatus = 'none';
      row.authError = '';
      row.tools = [];
      row.discoverStatus = 'idle';
    } catch (e) {
      row.authError = errorMessage(e);
    }
  }

  async searchRegistry(): Promise<void> {
    this.registryStatus = 'loading';
    this.registryError = '';
    try {
      const a: any = await BackendClient(
        `/mcp/registry?search=${encodeURIComponent(this.registryQuery.trim())}&limit=20`,
      );
      if (a?.ok === true) {
        this.registryResults = a.servers ?? [];
        this.registryStatus = 'ok';
      } else {
        this.registryResults = [];
        this.registryStatus = 'error';
        this.registryError = text(a?.error) || 'registry search failed';
      }
    } catch (e) {
      this.registryResults = [];
      this.registryStatus = 'error';
      this.registryError = errorMessage(e);
    }
  }

  isRegistryEntryAdded(entry: RegistryEntry): boolean {
    if (!entry.config) return false;
    const name = (entry.config.name ?? '').trim().toLowerCase();
    return this.mcpServers.some((r) => r.name.trim().toLowerCase() === name);
  }

  addMcpServerFromRegistry(entry: RegistryEntry): void {
    const c = entry.config;
    if (!c || this.isRegistryEntryAdded(entry)) return;
    this.mcpServers.push({
      ...emptyServerRow(),
      name: text(c.name),
      transport: c.transport === 'http' ? 'http' : 'stdio',
      command: text(c.command),
      url: text(c.url),
      args: toArgText(c.args),
      env: toPairsText(c.env),
      headers: toPairsText(c.headers),
      enabled: c.enabled !== false,
    });
    this.lastAddedMcpIndex = this.mcpServers.length - 1;
    this.scheduleSave();
  }
}

export const SettingsStore = new SettingsState();
