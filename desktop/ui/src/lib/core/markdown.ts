// The one way Markdown reaches the page: GitHub-flavoured, single line breaks kept, sanitised.
// Links are never followed inside the page; `openMarkdownLink` hands them to the opener.
import DOMPurify from 'dompurify';
import { Marked } from 'marked';
import { ExternalLinkOpener } from './external-link';

const marked = new Marked({ gfm: true, breaks: true, async: false });

const LIST_ITEM = /^\s*(?:[-*+]|\d+[.)])\s/;
const FENCE = /^\s*(?:```|~~~)/;

/**
 * Ends a list at its first plain, unindented line. Model output writes a section title right
 * under the last "- " item; Markdown would fold it into that item as a continuation.
 */
export function endListsAtPlainLines(text: string): string {
  const out: string[] = [];
  let inList = false;
  let inFence = false;
  for (const line of text.split('\n')) {
    if (!inFence && inList && line.trim() !== '' && !LIST_ITEM.test(line) && !/^\s/.test(line)) {
      out.push('');
      inList = false;
    }
    if (FENCE.test(line)) inFence = !inFence;
    if (!inFence) {
      if (LIST_ITEM.test(line)) inList = true;
      else if (line.trim() === '') inList = false;
    }
    out.push(line);
  }
  return out.join('\n');
}

/** Sanitised HTML for `text`; safe to place with {@html}. */
export function renderMarkdown(text: string | null | undefined): string {
  const html = marked.parse(endListsAtPlainLines(text ?? '')) as string;
  return DOMPurify.sanitize(html, { FORBID_TAGS: ['style', 'form', 'input', 'button'], FORBID_ATTR: ['style'] });
}

/** Click handler for a container of rendered Markdown: link clicks go to the external opener. */
export function openMarkdownLink(event: MouseEvent): void {
  const target = event.target instanceof Element ? event.target.closest('a') : null;
  if (!target) return;
  event.preventDefault();
  const href = target.getAttribute('href');
  if (href) void ExternalLinkOpener(href);
}
