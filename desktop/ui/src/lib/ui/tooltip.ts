// A tooltip of the interface's own, shown above its control. The native one (a title) opens
// under the pointer and stays there after a click: over the record bar it covered the status
// line that the click had just changed.
import type { Attachment } from 'svelte/attachments';

const SHOW_DELAY_MS = 500;
const GAP_PX = 6;
let count = 0;

/** Shows `text` above the element while the pointer rests on it or the keyboard focus is on it. */
export function tip(text: string): Attachment<HTMLElement> {
  return (el) => {
    const box = document.createElement('div');
    box.id = `tip-${++count}`;
    box.className = 'tip';
    box.setAttribute('role', 'tooltip');
    // hidden, it still names what the control does to a screen reader; find never counts it
    box.setAttribute('data-find-exclude', '');
    box.hidden = true;
    box.textContent = text;
    document.body.append(box);
    el.setAttribute('aria-describedby', box.id);
    let timer: ReturnType<typeof setTimeout> | null = null;

    const show = (): void => {
      timer = null;
      if (!el.isConnected) return;
      box.hidden = false;
      const at = el.getBoundingClientRect();
      const width = box.offsetWidth;
      const height = box.offsetHeight;
      const left = Math.min(Math.max(4, at.left + at.width / 2 - width / 2), window.innerWidth - width - 4);
      const above = at.top - height - GAP_PX;
      box.style.left = `${Math.round(left)}px`;
      box.style.top = `${Math.round(above >= 4 ? above : at.bottom + GAP_PX)}px`;
    };
    const hide = (): void => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      box.hidden = true;
    };
    const soon = (): void => {
      if (timer === null && box.hidden) timer = setTimeout(show, SHOW_DELAY_MS);
    };
    const onFocus = (): void => {
      if (el.matches(':focus-visible')) soon();
    };
    const onKey = (e: KeyboardEvent): void => {
      if (e.key === 'Escape') hide();
    };
    // One signal removes every listener below when the attachment ends.
    const listeners = new AbortController();
    const on = { signal: listeners.signal };
    el.addEventListener('pointerenter', soon, on);
    el.addEventListener('pointerleave', hide, on);
    el.addEventListener('pointerdown', hide, on);
    el.addEventListener('focusin', onFocus, on);
    el.addEventListener('focusout', hide, on);
    el.addEventListener('keydown', onKey, on);
    el.addEventListener('click', hide, on);
    window.addEventListener('scroll', hide, { capture: true, signal: listeners.signal });
    return () => {
      hide();
      listeners.abort();
      if (el.getAttribute('aria-describedby') === box.id) el.removeAttribute('aria-describedby');
      box.remove();
    };
  };
}
