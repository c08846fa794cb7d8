// The state of the in-page find bar: the query, its matches over the page, the current match, and
// the re-scan after the page changes while the bar is open.
import { findRanges, isExcluded, scrollRangeIntoView } from './find-scan';
import { countIn, findSources, onFindSources, VIRTUAL_ATTRIBUTE, type FindSource } from './find-sources';

/** Quiet period after the last page change before the matches are looked for again. */
export const RESCAN_DELAY_MS = 150;

function highlightRegistry(): HighlightRegistry | null {
  // Older web views have neither: counting and scrolling work without the marking.
  if (typeof CSS === 'undefined' || !CSS.highlights || typeof Highlight !== 'function') return null;
  return CSS.highlights;
}

/** A match in the page as a range, or the `nth` one in row `row` of a virtual list. */
type Match = { range: Range } | { source: FindSource; row: number; nth: number };

function inVirtualList(node: Node | null): boolean {
  const el = node instanceof Element ? node : (node?.parentElement ?? null);
  return el?.closest(`[${VIRTUAL_ATTRIBUTE}]`) != null;
}

/** The matches of `query` in one virtual list's rows, row by row. */
function sourceMatches(source: FindSource, query: string): Match[] {
  const out: Match[] = [];
  const rows = source.texts();
  for (let row = 0; row < rows.length; row++) {
    let nth = 0;
    for (const text of rows[row]) {
      const n = countIn(text, query);
      for (let k = 0; k < n; k++) out.push({ source, row, nth: nth++ });
    }
  }
  return out;
}

export class FindBarState {
  open = $state(false);
  query = $state('');
  count = $state(0);
  current = $state(0);
  #matches: Match[] = [];
  #observer: MutationObserver | null = null;
  #unlisten: (() => void) | null = null;
  #steps = 0;
  #timer: ReturnType<typeof setTimeout> | null = null;
  // One pair of highlights for the bar's life, their ranges changed in place: WebKitGTK repaints
  // the ranges of a highlight that changes, not those of one that is replaced.
  #marks: { all: Highlight; current: Highlight } | null = null;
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
    this.#unlisten?.();
    this.#unlisten = null;
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
    const registry = highlightRegistry();
    if (registry && this.#marks) {
      this.#marks.all.clear();
      this.#marks.current.clear();
      registry.delete('find-match');
      registry.delete('find-current');
    }
    this.#matches = [];
    this.count = 0;
    this.current = 0;
  }

  #query(): string {
    return this.query.trim().toLowerCase();
  }

  #sources(): FindSource[] {
    const root = this.#root();
    return findSources()
      .filter((s) => root.contains(s.root))
      .sort((a, b) => (a.root.compareDocumentPosition(b.root) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
  }

  scan(scroll: boolean): void {
    const query = this.#query();
    const ranges = findRanges(this.#root(), query);
    const matches: Match[] = [];
    let next = 0;
    if (query) {
      for (const source of this.#sources()) {
        // a list's matches go before the first page match that follows its box
        while (
          next < ranges.length &&
          !(source.root.compareDocumentPosition(ranges[next].startContainer) & Node.DOCUMENT_POSITION_FOLLOWING)
        )
          matches.push({ range: ranges[next++] });
        matches.push(...sourceMatches(source, query));
      }
    }
    while (next < ranges.length) matches.push({ range: ranges[next++] });
    this.#matches = matches;
    this.count = matches.length;
    if (this.current >= this.count) this.current = 0;
    this.#highlight();
    if (scroll) this.#scrollToCurrent();
  }

  /** The current match as a range, when it is in the page. */
  #currentRange(): Range | null {
    const match = this.#matches[this.current];
    if (!match) return null;
    if ('range' in match) return match.range;
    const root = match.source.root.querySelector<HTMLElement>(`[data-vl-index="${match.row}"]`);
    return root ? (findRanges(root, this.#query())[match.nth] ?? null) : null;
  }

  #highlight(): void {
    const registry = highlightRegistry();
    if (!registry) return;
    const query = this.#query();
    const ranges: Range[] = [];
    for (const m of this.#matches) if ('range' in m) ranges.push(m.range);
    if (query) for (const source of this.#sources()) ranges.push(...findRanges(source.root, query));
    const marks = (this.#marks ??= { all: new Highlight(), current: new Highlight() });
    marks.all.clear();
    for (const range of ranges) marks.all.add(range);
    marks.current.clear();
    const current = this.#currentRange();
    if (current) marks.current.add(current);
    if (registry.get('find-match') !== marks.all) registry.set('find-match', marks.all);
    if (registry.get('find-current') !== marks.current) registry.set('find-current', marks.current);
  }

  #scrollToCurrent(): void {
    const match = this.#matches[this.current];
    if (!match) return;
    if ('range' in match) {
      scrollRangeIntoView(match.range);
      return;
    }
    // the row may be out of the page: scroll it in first, then mark and centre the range
    const step = ++this.#steps;
    void match.source.reveal(match.row).then(() => {
      if (step !== this.#steps || !this.open) return;
      this.#highlight();
      const range = this.#currentRange();
      if (range) scrollRangeIntoView(range);
    });
  }

  #rescanSoon(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.scan(false);
    }, RESCAN_DELAY_MS);
  }

  #observe(): void {
    // The bar's own counter changes inside an excluded element: reacting to it would scan for ever.
    // Rows coming and going in a virtual list are no change of its data: that list says when it is.
    this.#observer = new MutationObserver((records) => {
      if (records.every((r) => isExcluded(r.target) || inVirtualList(r.target))) return;
      this.#rescanSoon();
    });
    this.#observer.observe(this.#root(), { childList: true, characterData: true, subtree: true });
    this.#unlisten = onFindSources((kind) => {
      if (kind === 'data') this.#rescanSoon();
      else this.#highlight();
    });
  }
}
