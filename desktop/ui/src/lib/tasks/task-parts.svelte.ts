// The card's excerpt and result views, loaded after the first board paint or when a card first
// needs one, whichever comes first.
import type { Component } from 'svelte';

class TaskCardParts {
  excerpt = $state<Component<any> | null>(null);
  result = $state<Component<any> | null>(null);
  #started = false;

  /** Starts loading both views; later calls do nothing. */
  load(): void {
    if (this.#started) return;
    this.#started = true;
    void import('./TaskExcerpt.svelte').then((m) => (this.excerpt = m.default));
    void import('./TaskResult.svelte').then((m) => (this.result = m.default));
  }
}

export const TaskParts = new TaskCardParts();
