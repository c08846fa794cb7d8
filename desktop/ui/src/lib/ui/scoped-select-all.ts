// Ctrl+A / Cmd+A inside a text box selects that box's contents instead of the whole page. The box
// takes the focus by a click without entering the tab order; inputs inside it keep their own.

function isEditable(node: EventTarget | null): boolean {
  if (!(node instanceof HTMLElement)) return false;
  return node instanceof HTMLInputElement || node instanceof HTMLTextAreaElement || node.isContentEditable;
}

export function scopedSelectAll(box: HTMLElement) {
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
  };
  document.addEventListener('keydown', onKey);
  return {
    destroy() {
      document.removeEventListener('keydown', onKey);
    },
  };
}
