// The one way Markdown reaches the page: GitHub-flavoured, single line breaks kept, sanitised.
// Links are never followed inside the page; `openMarkdownLink` hands them to the opener.
import DOMPurify from 'dompurify';
import { Marked } from 'marked';
import { ExternalLinkOpener } from './external-link';

const marked = new Marked({ gfm: true, breaks: true, async: false });

/** Sanitised HTML for `text`; safe to place with {@html}. */
export function renderMarkdown(text: string | null | undefined): string {
  const html = marked.parse(text ?? '') as string;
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
