// Views that the first board render does not need (the confirmation dialog and the "More" menu,
// which carry the widget kit) are loaded once start-up is over, keeping the first bundle small.
import type { Component } from 'svelte';

class DeferredViews {
  confirmDialog = $state<Component | null>(null);
  moreMenu = $state<Component<any> | null>(null);
  settingsView = $state<Component | null>(null);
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
}

export const Deferred = new DeferredViews();
