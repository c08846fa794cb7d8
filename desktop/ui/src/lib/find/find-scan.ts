// The text search of the find bar over the page: matches as DOM ranges, and bringing one into view.

import { VIRTUAL_ATTRIBUTE } from './find-sources';

export const EXCLUDE_ATTRIBUTE = 'data-find-exclude';

/** True when `node` lies inside (or is) an element that the search leaves out. */
export function isExcluded(node: Node | null): boolean {
  const el = node instanceof Element ? node : (node?.parentElement ?? null);
  return el?.closest(`[${EXCLUDE_ATTRIBUTE}], script, style`) != null;
}

// Lower-casing may lengthen a text ("İ" becomes two code units): the map gives, for each unit of
// the lower-cased text, the offset in the original, so that ranges never point past a node's end.
function lowerWithOffsets(text: string): { lower: string; offsets: number[] | null } {
  const lower = text.toLowerCase();
  if (lower.length === text.length) return { lower, offsets: null };
  const offsets: number[] = [];
  let out = '';
  for (let i = 0; i < text.length; ) {
    const ch = String.fromCodePoint(text.codePointAt(i)!);
    const lc = ch.toLowerCase();
    for (let k = 0; k < lc.length; k++) offsets.push(i);
    out += lc;
    i += ch.length;
  }
  return { lower: out, offsets };
}

/**
 * Every occurrence of `query` (already trimmed and lower-cased) in the text nodes under `root`,
 * in document order, leaving out white-space-only nodes and excluded subtrees. Occurrences in one
 * node never overlap ("aa" in "aaaa" gives two).
 */
export function findRanges(root: Node, query: string): Range[] {
  const ranges: Range[] = [];
  if (!query) return ranges;
  const doc = root.ownerDocument ?? (root as Document);
  // A filter callback per node costs several times the walk itself: walk the text nodes natively
  // and test them against the few excluded subtrees instead. A virtual list's rows are searched
  // from its data (find-sources), so its box is left out here unless it is the root itself.
  const excluded =
    root instanceof Element || root instanceof Document
      ? [...root.querySelectorAll(`[${EXCLUDE_ATTRIBUTE}], [${VIRTUAL_ATTRIBUTE}], script, style`)]
      : [];
  const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.nodeValue ?? '';
    if (!/\S/.test(text) || excluded.some((el) => el.contains(node))) continue;
    const { lower, offsets } = lowerWithOffsets(text);
    for (let at = lower.indexOf(query); at !== -1; at = lower.indexOf(query, at + query.length)) {
      const range = doc.createRange();
      if (offsets) {
        const start = offsets[at];
        const after = at + query.length;
        const end = after < offsets.length ? offsets[after] : text.length;
        range.setStart(node, start);
        range.setEnd(node, Math.max(end, start + 1));
      } else {
        range.setStart(node, at);
        range.setEnd(node, at + query.length);
      }
      ranges.push(range);
    }
  }
  return ranges;
}

function scrollableAncestor(start: Node): HTMLElement | null {
  const view = start.ownerDocument?.defaultView;
  for (let el = start instanceof HTMLElement ? start : start.parentElement; el; el = el.parentElement) {
    const overflow = view?.getComputedStyle(el).overflowY;
    if ((overflow === 'auto' || overflow === 'scroll') && el.scrollHeight > el.clientHeight) return el;
  }
  return null;
}

/** Centres the range in its scrolling container, else in the window, when it lies out of sight. */
export function scrollRangeIntoView(range: Range): void {
  if (typeof range.getBoundingClientRect !== 'function') return;
  const rect = range.getBoundingClientRect();
  const doc = range.startContainer.ownerDocument;
  const container = scrollableAncestor(range.startContainer);
  if (container && container !== doc?.body) {
    const box = container.getBoundingClientRect();
    if (rect.top < box.top || rect.bottom > box.bottom) {
      container.scrollTop += rect.top - box.top - box.height / 2;
    }
    return;
  }
  const view = doc?.defaultView;
  if (view && (rect.top < 0 || rect.bottom > view.innerHeight)) view.scrollBy(0, rect.top - view.innerHeight / 2);
}
