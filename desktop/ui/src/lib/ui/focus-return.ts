// Dialogs opened by a store rather than by a trigger button give the focus back to whatever held
// it when they opened, so that keyboard users carry on where they were.

export function focusReturn() {
  let previous: HTMLElement | null = null;
  return {
    /** Call when the dialog opens. */
    capture(): void {
      const active = document.activeElement;
      previous = active instanceof HTMLElement && active !== document.body ? active : null;
    },
    /** The dialog content's close-focus handler. */
    restore(event: Event): void {
      const target = previous;
      previous = null;
      if (!target || !target.isConnected) return;
      event.preventDefault();
      target.focus();
    },
  };
}
