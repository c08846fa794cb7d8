// The thin "working" strip under the header: shown only while some backend call has taken
// longer than the show delay. One instance; single-threaded like the rest of the page.

export const ACTIVITY_SHOW_DELAY_MS = 250;

class ActivityBarState {
  visible = $state(false);
  #pending = 0;
  #timer: ReturnType<typeof setTimeout> | null = null;

  /** Number of counted calls in flight. */
  get pending(): number {
    return this.#pending;
  }

  /** One more call in flight; arms the show timer when it is the first. */
  start(): void {
    this.#pending += 1;
    if (this.#pending === 1 && this.#timer === null) {
      this.#timer = setTimeout(() => {
        this.#timer = null;
        if (this.#pending > 0) this.visible = true;
      }, ACTIVITY_SHOW_DELAY_MS);
    }
  }

  /** One call fewer; at zero the bar hides and an armed timer is dropped. */
  end(): void {
    this.#pending = Math.max(0, this.#pending - 1);
    if (this.#pending === 0) {
      if (this.#timer !== null) clearTimeout(this.#timer);
      this.#timer = null;
      this.visible = false;
    }
  }
}

export const ActivityBar = new ActivityBarState();
