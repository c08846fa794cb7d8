// The one module that touches the desktop window's bridge object. Everything else in the
// interface invokes commands, listens to events and opens channels through these functions.

/** The object the desktop window injects at document start. */
interface ShellIpc {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): number;
  unlisten(event: string, id: number): void;
  channel(onmessage: (message: unknown) => void): { id: number };
}

declare global {
  interface Window {
    __BRELVO_IPC__?: ShellIpc;
  }
}

function ipc(): ShellIpc {
  const bridge = typeof window === 'undefined' ? undefined : window.__BRELVO_IPC__;
  if (!bridge) throw new Error('the desktop bridge is not available');
  return bridge;
}

/** Whether the page runs inside the desktop window (the bridge is there). */
export function isShellPresent(): boolean {
  return typeof window !== 'undefined' && typeof window.__BRELVO_IPC__?.invoke === 'function';
}

/**
 * Invokes a command of the desktop program. Resolves with its result; rejects with an Error whose
 * message is the command's plain error text.
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await ipc().invoke(cmd, args)) as T;
  } catch (reason) {
    if (reason instanceof Error) throw reason;
    throw new Error(typeof reason === 'string' ? reason : String(reason));
  }
}

/** Listens to a shell event; resolves to the function that stops listening. */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const bridge = ipc();
  const id = bridge.listen(event, handler as (payload: unknown) => void);
  return () => bridge.unlisten(event, id);
}

/** Opens an ordered channel; pass its id inside a command's arguments. */
export function channel<T = unknown>(onmessage: (message: T) => void): { id: number } {
  return ipc().channel(onmessage as (message: unknown) => void);
}
