// The one confirmation question of the interface; its modal view reads this store.

type Action = () => unknown;

class ConfirmDialogState {
  open = $state(false);
  title = $state('Are you sure?');
  body = $state('');
  confirmLabel = $state('Remove');
  #pending: Action | null = null;

  /** Opens the question; a second ask while open replaces the first and its action. */
  ask(title: string, body: string, action: Action, confirmLabel = 'Remove'): void {
    this.title = title;
    this.body = body;
    this.confirmLabel = confirmLabel;
    this.#pending = action;
    this.open = true;
  }

  /** Closes the dialog, then runs the pending action and returns what it returns. */
  confirm(): unknown {
    const action = this.#pending;
    this.cancel();
    return action?.();
  }

  cancel(): void {
    this.open = false;
    this.#pending = null;
  }
}

export const ConfirmDialogStore = new ConfirmDialogState();
