// Self-diagnosis and support: the diagnostics settings, the live log feed, the bundle export, the
// crash dialog after a bad run and the feedback mail. Nothing is sent by the app itself: a report
// is a mail the user's mail program opens, with a bundle the user attaches.
import { invoke, listen } from '../bridge';
import { BackendClient } from '../core/backend-client';
import { BackendGone } from '../core/backend-gone.svelte';
import { ExternalLinkOpener } from '../core/external-link';
import { desktopMode } from '../core/mode';
import { errorMessage } from '../core/time';

export const TIME_LOCAL_KEY = 'diagnostics.logTimeLocal.v1';
export const FEED_LIMIT = 300;
export const FEED_POLL_MS = 2500;
export const DEFAULT_RETENTION_DAYS = 14;
const FIELDS_MAX = 160;

export interface LogEntry {
  ts?: string;
  level?: string;
  source?: string;
  event?: string;
  fields?: unknown;
  [key: string]: unknown;
}

export type FeedbackKind = 'bug' | 'feedback';

/** The retention to save: the number given, or 14 when it is 0 or not a number. */
export function retentionOrDefault(value: unknown): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() ? Number(value) : NaN;
  return Number.isFinite(n) && n !== 0 ? n : DEFAULT_RETENTION_DAYS;
}

/** The crash dialog's first sentence for a crash kind. */
export function crashSentence(kind: string | null): string {
  if (kind === 'sidecar_died') return "The app's background service stopped unexpectedly.";
  if (kind === 'panic') return 'The app hit an internal error and crashed.';
  return "The app didn't shut down cleanly last time.";
}

/** "mailto:{address}?subject=[Brelvo] {subject}&body={body}", subject and body URI-component encoded. */
export function mailLink(address: string, subject: string, body: string): string {
  return `mailto:${address}?subject=${encodeURIComponent(`[Brelvo] ${subject}`)}&body=${encodeURIComponent(body)}`;
}

export function crashMailBody(kind: string | null, path: string): string {
  return (
    `The app crashed (${kind ?? 'unknown'}).\n\n` +
    `Please attach the log bundle that was just revealed:\n${path}\n\n` +
    'What I was doing when it happened:\n'
  );
}

export function feedbackMailBody(kind: FeedbackKind, text: string, bundlePath: string | null): string {
  const heading = kind === 'bug' ? 'What happened / what I expected:' : 'Feedback:';
  const note = bundlePath ? `\n\nPlease attach the log bundle that was just revealed:\n${bundlePath}` : '';
  return `${heading}\n${text}${note}\n`;
}

const pad = (n: number, width = 2) => String(n).padStart(width, '0');

/** An entry's time: "??" without one, the UTC clock time as written, or the same shape in local time. */
export function entryTime(ts: string | undefined, local: boolean): string {
  if (!ts) return '??';
  const utc = ts.slice(11, 23);
  if (!local) return utc;
  const at = new Date(ts);
  if (Number.isNaN(at.getTime())) return utc;
  return `${pad(at.getHours())}:${pad(at.getMinutes())}:${pad(at.getSeconds())}.${pad(at.getMilliseconds(), 3)}`;
}

/** The local zone's short name as the locale writes it, "local" when there is none. */
export function localZoneName(): string {
  try {
    const part = new Intl.DateTimeFormat(undefined, { timeZoneName: 'short' })
      .formatToParts(new Date())
      .find((p) => p.type === 'timeZoneName');
    return part?.value || 'local';
  } catch {
    return 'local';
  }
}

/** An entry's fields as compact JSON, cut to 160 characters. */
export function entryFields(fields: unknown): string {
  if (fields === undefined || fields === null) return '';
  if (typeof fields === 'object' && !Array.isArray(fields) && Object.keys(fields).length === 0) return '';
  let text: string;
  try {
    text = JSON.stringify(fields) ?? '';
  } catch {
    text = String(fields);
  }
  return text.length > FIELDS_MAX ? `${text.slice(0, FIELDS_MAX)}…` : text;
}

function readTimeLocal(): boolean {
  try {
    return JSON.parse(localStorage.getItem(TIME_LOCAL_KEY) ?? 'false') === true;
  } catch {
    return false;
  }
}

class DiagnosticsState {
  usageStatsEnabled = $state(false);
  crashPromptEnabled = $state(true);
  verbose = $state(false);
  retentionDays = $state(DEFAULT_RETENTION_DAYS);
  consentedAt = $state<string | null>(null);
  logsDir = $state('');
  loaded = $state(false);
  entries = $state<LogEntry[]>([]);
  levelFilter = $state('');
  sourceFilter = $state('');
  search = $state('');
  feedError = $state('');
  #timeLocal = $state(readTimeLocal());
  exportStatus = $state('');
  lastBundlePath = $state('');
  crashOpen = $state(false);
  crashKind = $state<string | null>(null);
  /** The bundle the crash dialog saved; the dialog stays open to show where it is. */
  crashSavedPath = $state('');
  crashExporting = $state(false);
  crashVerboseNextSession = $state(true);
  crashDontAskAgain = $state(false);
  feedbackOpen = $state(false);
  feedbackKind = $state<FeedbackKind>('bug');
  feedbackIncludeLogs = $state(true);
  feedbackStatus = $state('');
  /** The support mail address this build names; empty: none. */
  supportAddress = $state('');

  #feedSeq = 0;
  #watching = false;

  get timeLocal(): boolean {
    return this.#timeLocal;
  }

  set timeLocal(value: boolean) {
    this.#timeLocal = value;
    try {
      localStorage.setItem(TIME_LOCAL_KEY, JSON.stringify(value));
    } catch {
      // storage blocked: the choice lasts for this run only
    }
  }

  async load(): Promise<void> {
    let a: any;
    try {
      a = await BackendClient('/config/diagnostics', { silent: true });
    } catch {
      return;
    }
    if (!a || typeof a !== 'object') return;
    this.usageStatsEnabled = a.usage_stats_enabled === true;
    this.crashPromptEnabled = a.crash_prompt_enabled !== false;
    this.verbose = a.verbose === true;
    this.retentionDays = typeof a.retention_days === 'number' ? a.retention_days : DEFAULT_RETENTION_DAYS;
    this.consentedAt = typeof a.consented_at === 'string' && a.consented_at ? a.consented_at : null;
    this.logsDir = typeof a.logs_dir === 'string' ? a.logs_dir : '';
    this.loaded = true;
  }

  async save(): Promise<void> {
    await BackendClient('/config/diagnostics', {
      method: 'PUT',
      body: {
        usage_stats_enabled: this.usageStatsEnabled,
        crash_prompt_enabled: this.crashPromptEnabled,
        verbose: this.verbose,
        retention_days: retentionOrDefault(this.retentionDays),
      },
    });
  }

  /** The address from the desktop program; a build without one leaves it empty. */
  async loadSupportAddress(): Promise<void> {
    if (!desktopMode) return;
    try {
      const value = await invoke<unknown>('plugin:app|support_email');
      this.supportAddress = typeof value === 'string' ? value.trim() : '';
    } catch {
      this.supportAddress = '';
    }
  }

  async refreshFeed(): Promise<void> {
    const query = new URLSearchParams({ limit: String(FEED_LIMIT) });
    if (this.levelFilter) query.set('level', this.levelFilter);
    if (this.sourceFilter) query.set('source', this.sourceFilter);
    const q = this.search.trim();
    if (q) query.set('q', q);
    // Calls overlap while the user types: only the newest one's answer is shown.
    const seq = ++this.#feedSeq;
    try {
      const a: any = await BackendClient(`/diagnostics/logs?${query}`, { silent: true });
      if (seq !== this.#feedSeq) return;
      this.entries = Array.isArray(a?.entries) ? a.entries : [];
      this.feedError = '';
    } catch (e) {
      if (seq !== this.#feedSeq) return;
      this.feedError = errorMessage(e);
    }
  }

  async exportBundle(): Promise<string | null> {
    this.exportStatus = 'Building bundle…';
    let path: string;
    try {
      const a: any = await BackendClient('/diagnostics/export', { method: 'POST' });
      path = String(a?.path ?? '');
    } catch {
      try {
        if (!desktopMode) throw new Error('no backend');
        path = String(await invoke<string>('export_diagnostics_bundle'));
      } catch (e) {
        this.exportStatus = `Export failed: ${errorMessage(e)}`;
        return null;
      }
    }
    this.lastBundlePath = path;
    this.exportStatus = `Saved to ${path}`;
    void this.reveal(path);
    return path;
  }

  async reveal(path: string): Promise<void> {
    if (!desktopMode || !path) return;
    try {
      await invoke('reveal_path', { path });
    } catch {
      // the file manager is a convenience; the status names the path
    }
  }

  openLogsFolder(): void {
    if (this.logsDir) void this.reveal(this.logsDir);
  }

  async initCrashWatch(): Promise<void> {
    if (!desktopMode || this.#watching) return;
    this.#watching = true;
    await this.load();
    void this.loadSupportAddress();
    try {
      const state: any = await invoke('crash_state');
      if (state?.crashed === true && this.crashPromptEnabled) this.#openCrash(state.last_kind ?? null);
    } catch {
      // no crash check this run
    }
    try {
      await listen('sidecar-died', () => {
        BackendGone.gone = true;
        if (this.crashPromptEnabled) this.#openCrash('sidecar_died');
      });
      await listen('backend-restored', () => {
        BackendGone.gone = false;
        this.crashOpen = false;
      });
    } catch {
      // without the events the dialog only follows the start-up check
    }
  }

  #openCrash(kind: string | null): void {
    this.crashKind = typeof kind === 'string' ? kind : null;
    this.crashSavedPath = '';
    this.exportStatus = '';
    this.crashOpen = true;
  }

  /** Opens the mail to the support address; false when this build names none. */
  #mail(subject: string, body: string): boolean {
    if (!this.supportAddress) return false;
    void ExternalLinkOpener(mailLink(this.supportAddress, subject, body));
    return true;
  }

  /**
   * Saves the bundle and opens the mail. The dialog stays open with the saved path (or the
   * failure), so the user knows which file to attach; closing it is the user's.
   */
  async crashExportAndShare(): Promise<void> {
    if (this.crashExporting) return;
    this.crashExporting = true;
    try {
      const path = await this.exportBundle();
      if (!path) return;
      this.crashSavedPath = path;
      if (!this.#mail('Crash report', crashMailBody(this.crashKind, path)))
        this.exportStatus = `Saved to ${path}. No support address is set in this build; share the bundle yourself.`;
    } finally {
      this.crashExporting = false;
    }
  }

  crashDismiss(): void {
    this.#closeCrash();
  }

  #closeCrash(): void {
    this.crashOpen = false;
    if (this.crashVerboseNextSession) {
      BackendClient('/diagnostics/verbose-session', { method: 'POST', body: { enabled: true }, silent: true }).catch(
        () => {},
      );
    }
    if (this.crashDontAskAgain) {
      this.crashPromptEnabled = false;
      this.save().catch(() => {});
    }
    if (desktopMode) invoke('acknowledge_crash').catch(() => {});
  }

  openFeedback(kind: FeedbackKind = 'bug'): void {
    this.feedbackKind = kind;
    this.feedbackIncludeLogs = kind === 'bug';
    this.feedbackStatus = '';
    this.feedbackOpen = true;
    if (!this.supportAddress) void this.loadSupportAddress();
  }

  /** Without a support address: the bundle is saved for the user to share, and the dialog stays open. */
  async exportForFeedback(): Promise<void> {
    this.feedbackStatus = 'Building log bundle…';
    const path = await this.exportBundle();
    this.feedbackStatus = path ? `Saved to ${path}` : this.exportStatus;
  }

  async sendFeedback(text: string): Promise<void> {
    const kind = this.feedbackKind;
    let bundlePath: string | null = null;
    if (kind === 'bug' && this.feedbackIncludeLogs) {
      this.feedbackStatus = 'Building log bundle…';
      bundlePath = await this.exportBundle();
    }
    if (!this.#mail(kind === 'bug' ? 'Bug report' : 'Feedback', feedbackMailBody(kind, text, bundlePath))) {
      // Nobody to mail: the dialog stays open and says so.
      this.feedbackStatus = 'No support address is set in this build, so no mail can be prepared.';
      return;
    }
    this.feedbackStatus = '';
    this.feedbackOpen = false;
  }
}

export const DiagnosticsStore = new DiagnosticsState();
