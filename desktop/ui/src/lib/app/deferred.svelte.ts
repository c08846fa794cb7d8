// Views that the first board render does not need (the confirmation dialog and the "More" menu,
// which carry the widget kit) are loaded once start-up is over, keeping the first bundle small.
import type { Component } from 'svelte';

class DeferredViews {
  confirmDialog = $state<Component | null>(null);
  moreMenu = $state<Component<any> | null>(null);
  settingsView = $state<Component | null>(null);
  digestView = $state<Component | null>(null);
  engineBanners = $state<Component | null>(null);
  #started = false;

  /** Starts loading both views; later calls do nothing. */
  load(): void {
    if (this.#started) return;
    this.#started = true;
    void import('./ConfirmDialog.svelte').then((m) => (this.confirmDialog = m.default));
    void import('./MoreMenu.svelte').then((m) => (this.moreMenu = m.default));
  }

  /** Loads the settings panel the first time it opens. */
  async loadSettings(): Promise<void> {
    this.settingsView ??= (await import('../settings/SettingsView.svelte')).default;
  }

  /** Loads the Digest panel the first time it opens. */
  async loadDigest(): Promise<void> {
    this.digestView ??= (await import('../integrations/DigestView.svelte')).default;
  }

  /** Once connected: the engine's crash watch and automatic start, then its (small) banners. */
  async loadEngine(): Promise<void> {
    const { EngineStore } = await import('../engine/engine-store.svelte');
    void EngineStore.initCrashWatch();
    void EngineStore.autoStartIfConfigured();
    this.engineBanners ??= (await import('../engine/EngineBanners.svelte')).default;
  }
}

export const Deferred = new DeferredViews();
