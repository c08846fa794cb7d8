// The state of the in-page find bar: the query, its matches over the page, the current match, and
// the re-scan after the page changes while the bar is open.
import { findRanges, isExcluded, scrollRangeIntoView } from './find-scan';

/** Quiet period after the last page change before the matches are looked for again. */
export const RESCAN_DELAY_MS = 150;

function highlightRegistry(): HighlightRegistry | null {
  // Older web views have neither: counting and scrolling work without the marking.
  if (typeof CSS === 'undefined' || !CSS.highlights || typeof Highlight !== 'function') return null;
  return CSS.highlights;
}

export class FindBarState {
  open = $state(false);
  query = $state('');
  count = $state(0);
  current = $state(0);
  #ranges: Range[] = [];
  #observer: MutationObserver | null = null;
  #timer: ReturnType<typeof setTimeout> | null = null;
  readonly #root: () => Node;

  constructor(root: () => Node = () => document.body) {
    this.#root = root;
  }

  /** Empty while the query is blank; else "{current}/{count}", "0/0" without a match. */
  get counter(): string {
    if (!this.query.trim()) return '';
    return this.count === 0 ? '0/0' : `${this.current + 1}/${this.count}`;
  }

  show(): void {
    if (this.open) return;
    this.open = true;
    this.current = 0;
    this.scan(true);
    this.#observe();
  }

  setQuery(query: string): void {
    this.query = query;
    this.current = 0;
    this.scan(true);
  }

  /** Moves to the next (+1) or previous (-1) match, wrapping, and brings it into view. */
  step(direction: 1 | -1): void {
    if (this.count === 0) return;
    this.current = (this.current + direction + this.count) % this.count;
    this.#highlight();
    this.#scrollToCurrent();
  }

  close(): void {
    this.open = false;
    this.#observer?.disconnect();
    this.#observer = null;
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
    const registry = highlightRegistry();
    registry?.delete('find-match');
    registry?.delete('find-current');
    this.#ranges = [];
    this.count = 0;
    this.current = 0;
  }

  scan(scroll: boolean): void {
    this.#ranges = findRanges(this.#root(), this.query.trim().toLowerCase());
    this.count = this.#ranges.length;
    if (this.current >= this.count) this.current = 0;
    this.#highlight();
    if (scroll) this.#scrollToCurrent();
  }

  #highlight(): void {
    const registry = highlightRegistry();
    if (!registry) return;
    registry.set('find-match', new Highlight(...this.#ranges));
    const current = this.#ranges[this.current];
    if (current) registry.set('find-current', new Highlight(current));
    else registry.delete('find-current');
  }

  #scrollToCurrent(): void {
    const range = this.#ranges[this.current];
    if (range) scrollRangeIntoView(range);
  }

  #observe(): void {
    // The bar's own counter changes inside an excluded element: reacting to it would scan for ever.
    this.#observer = new MutationObserver((records) => {
      if (records.every((r) => isExcluded(r.target))) return;
      if (this.#timer !== null) clearTimeout(this.#timer);
      this.#timer = setTimeout(() => {
        this.#timer = null;
        this.scan(false);
      }, RESCAN_DELAY_MS);
    });
    this.#observer.observe(this.#root(), { childList: true, characterData: true, subtree: true });
  }
}
