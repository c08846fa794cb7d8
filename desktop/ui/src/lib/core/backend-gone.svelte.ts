// The backend was given up by the desktop program: it is not coming back in this run. The page
// then says so once, in plain words, instead of a "backend not ready" on every action.

export const BACKEND_GONE_TEXT = 'The background service stopped and was not restarted. Quit and start Brelvo again.';

class BackendGoneState {
  gone = $state(false);
}

export const BackendGone = new BackendGoneState();

/** An error text as the user reads it: the shell's "backend not ready" becomes the banner's words once the backend is gone. */
export function plainBackendError(text: string): string {
  return BackendGone.gone && /backend not ready/i.test(text) ? BACKEND_GONE_TEXT : text;
}
