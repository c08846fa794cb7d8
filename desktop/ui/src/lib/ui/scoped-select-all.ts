// Ctrl+A / Cmd+A inside a text box selects that box's contents instead of the whole page. The box
// takes the focus by a click without entering the tab order; inputs inside it keep their own.

function isEditable(node: EventTarget | null): boolean {
  if (!(node instanceof HTMLElement)) return false;
  return node instanceof HTMLInputElement || node instanceof HTMLTextAreaElement || node.isContentEditable;
}

/**
 * `text`, for a box whose list keeps only the rows in sight in the page: while the selection is
 * the whole box, copying gives that text (every row) instead of the rendered part.
 */
export function scopedSelectAll(box: HTMLElement, options: { text?: () => string } = {}) {
  let text = options.text;
  let whole: Range | null = null;
  if (!box.hasAttribute('tabindex')) box.tabIndex = -1;
  const onKey = (e: KeyboardEvent) => {
    if (e.key.toLowerCase() !== 'a' || !(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return;
    const active = document.activeElement;
    if (isEditable(active)) return;
    const selection = window.getSelection();
    const focusInside = active instanceof Node && box.contains(active);
    const selectionInside = !!selection?.anchorNode && box.contains(selection.anchorNode);
    if (!focusInside && !selectionInside) return;
    e.preventDefault();
    const range = document.createRange();
    range.selectNodeContents(box);
    selection?.removeAllRanges();
    selection?.addRange(range);
    whole = text ? range : null;
  };
  const onCopy = (e: ClipboardEvent) => {
    const selection = window.getSelection();
    if (!whole || !text || !selection || selection.rangeCount !== 1) return;
    const range = selection.getRangeAt(0);
    // the selection made by select-all, not one the user has changed since
    if (range.startContainer !== box || range.endContainer !== box || range.startOffset !== 0) return;
    e.clipboardData?.setData('text/plain', text());
    e.preventDefault();
  };
  document.addEventListener('keydown', onKey);
  document.addEventListener('copy', onCopy);
  return {
    update(next: { text?: () => string } = {}) {
      text = next.text;
    },
    destroy() {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('copy', onCopy);
    },
  };
}
