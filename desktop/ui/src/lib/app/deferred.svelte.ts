// Views that the first board render does not need (the dialogs, the "More" menu and the recording
// bar, which carry the widget kit and the recorder) are loaded once start-up is over, keeping the
// first bundle small. The task dialogs load the first time they open.
import type { Component } from 'svelte';
import type { DiagnosticsStore } from '../diagnostics/diagnostics-store.svelte';
import { TaskParts } from '../tasks/task-parts.svelte';

class DeferredViews {
  confirmDialog = $state<Component | null>(null);
  moreMenu = $state<Component<any> | null>(null);
  settingsView = $state<Component | null>(null);
  digestView = $state<Component | null>(null);
  sessionsView = $state<Component | null>(null);
  playerBar = $state<Component | null>(null);
  engineBanners = $state<Component | null>(null);
  recordBar = $state<Component | null>(null);
  statusBadge = $state<Component | null>(null);
  consentDialog = $state<Component | null>(null);
  permissionDialog = $state<Component | null>(null);
  taskEditDialog = $state<Component | null>(null);
  toolArgumentsDialog = $state<Component | null>(null);
  findBar = $state<Component | null>(null);
  trashView = $state<Component | null>(null);
  notesPanel = $state<Component | null>(null);
  metricsPanel = $state<Component | null>(null);
  diagnostics = $state<typeof DiagnosticsStore | null>(null);
  crashDialog = $state<Component | null>(null);
  feedbackDialog = $state<Component | null>(null);
  onboarding = $state<Component | null>(null);
  whatsNewDialog = $state<Component | null>(null);  // set by the updates' start-up step
  #started = false;

  /** Starts loading the deferred views; later calls do nothing. */
  load(): void {
    if (this.#started) return;
    this.#started = true;
    void import('./ConfirmDialog.svelte').then((m) => (this.confirmDialog = m.default));
    void import('./MoreMenu.svelte').then((m) => (this.moreMenu = m.default));
    TaskParts.load();
    void import('../recorder/RecordBar.svelte').then((m) => (this.recordBar = m.default));
    void import('../recorder/RecordingStatusBadge.svelte').then((m) => (this.statusBadge = m.default));
    void import('../recorder/ConsentDialog.svelte').then((m) => (this.consentDialog = m.default));
    void import('../recorder/PermissionDialog.svelte').then((m) => (this.permissionDialog = m.default));
    void import('../sessions/PlayerBar.svelte').then((m) => (this.playerBar = m.default));
    void import('../find/FindBar.svelte').then((m) => (this.findBar = m.default));
  }

  /** The Trash, notes and Activity panels load the first time they open. */
  async loadTrash(): Promise<void> {
    this.trashView ??= (await import('../trash/TrashView.svelte')).default;
  }

  async loadNotes(): Promise<void> {
    this.notesPanel ??= (await import('../notes/NotesPanel.svelte')).default;
  }

  async loadMetrics(): Promise<void> {
    this.metricsPanel ??= (await import('../metrics/MetricsPanel.svelte')).default;
  }

  /** Loads the settings panel the first time it opens. */
  async loadSettings(): Promise<void> {
    this.settingsView ??= (await import('../settings/SettingsView.svelte')).default;
  }

  /** Loads the Digest panel the first time it opens. */
  async loadDigest(): Promise<void> {
    this.digestView ??= (await import('../integrations/DigestView.svelte')).default;
  }

  /** Loads the session library the first time it opens. */
  async loadSessions(): Promise<void> {
    this.sessionsView ??= (await import('../sessions/SessionsView.svelte')).default;
  }

  /** Once connected: the engine's crash watch and automatic start, then its (small) banners. */
  async loadEngine(): Promise<void> {
    const { EngineStore } = await import('../engine/engine-store.svelte');
    void EngineStore.initCrashWatch();
    void EngineStore.autoStartIfConfigured();
    this.engineBanners ??= (await import('../engine/EngineBanners.svelte')).default;
  }

  /** The diagnostics store, outside the first bundle; its dialogs load when they first open. */
  async loadDiagnostics(): Promise<typeof DiagnosticsStore> {
    const { DiagnosticsStore } = await import('../diagnostics/diagnostics-store.svelte');
    this.diagnostics ??= DiagnosticsStore;
    return DiagnosticsStore;
  }

  async loadCrashDialog(): Promise<void> {
    this.crashDialog ??= (await import('../diagnostics/CrashDialog.svelte')).default;
  }

  async loadFeedbackDialog(): Promise<void> {
    this.feedbackDialog ??= (await import('../diagnostics/FeedbackDialog.svelte')).default;
  }

  /** Once connected: whether onboarding is needed, and the view that shows its wizard and notice. */
  async loadOnboarding(): Promise<void> {
    const [host, { OnboardingStore }] = await Promise.all([
      import('../onboarding/OnboardingHost.svelte'),
      import('../onboarding/onboarding-store.svelte'),
    ]);
    this.onboarding ??= host.default;
    await OnboardingStore.load();
  }

  async loadTaskEdit(): Promise<void> {
    this.taskEditDialog ??= (await import('../tasks/TaskEditDialog.svelte')).default;
  }

  async loadToolArguments(): Promise<void> {
    this.toolArgumentsDialog ??= (await import('../tasks/ToolArgumentsDialog.svelte')).default;
  }
}

export const Deferred = new DeferredViews();
