// Lists that keep only their visible rows in the page hand the find bar their rows' texts instead,
// so a match in a row that is not rendered is still counted and can be brought into view.

/** The attribute on a virtual list's scrolling box: the plain text walk leaves its rows out. */
export const VIRTUAL_ATTRIBUTE = 'data-find-virtual';

export interface FindSource {
  /** The list's scrolling box; its place in the document orders its matches among the others. */
  readonly root: HTMLElement;
  /** Per row, the texts of its text nodes in order (blank ones may be left out). */
  texts(): readonly (readonly string[])[];
  /** Scrolls row `index` in and resolves with its element once it is in the page. */
  reveal(index: number): Promise<HTMLElement | null>;
}

type Listener = (kind: 'data' | 'render') => void;

const sources = new Set<FindSource>();
const listeners = new Set<Listener>();

export function findSources(): FindSource[] {
  return [...sources].filter((s) => s.root.isConnected);
}

export function registerFindSource(source: FindSource): () => void {
  sources.add(source);
  notifyFind('data');
  return () => {
    sources.delete(source);
    notifyFind('data');
  };
}

/** 'data' when a list's rows changed, 'render' when other rows came into the page. */
export function notifyFind(kind: 'data' | 'render'): void {
  for (const l of listeners) l(kind);
}

export function onFindSources(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Occurrences of `query` (trimmed, lower-cased) in one text, never overlapping. */
export function countIn(text: string, query: string): number {
  if (!query) return 0;
  const lower = text.toLowerCase();
  let n = 0;
  for (let at = lower.indexOf(query); at !== -1; at = lower.indexOf(query, at + query.length)) n++;
  return n;
}
