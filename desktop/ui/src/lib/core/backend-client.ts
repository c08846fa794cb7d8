// Every backend call of the interface. Desktop mode goes through the shell command
// `backend_request` (the shell adds the token); browser mode calls a development backend directly.
import { invoke } from '../bridge';
import { ActivityBar } from './activity.svelte';
import { DEV_FALLBACK, backendInfo } from './backend-info';
import { desktopMode } from './mode';
import { errorMessage } from './time';

export interface CallOptions {
  method?: string;
  body?: unknown;
  /** Silent calls do not count towards the activity bar. */
  silent?: boolean;
}

interface BackendResponse {
  status: number;
  body: string;
}

/** A call the shell could not carry out (the backend down, a broken answer). */
export interface BackendCallFailure {
  path: string;
  method: string;
  error: string;
}

type FailureListener = (failure: BackendCallFailure) => void;
const failureListeners = new Set<FailureListener>();

/** Calls `listener` for every failed shell call from now on; returns the function that stops it. */
export function onBackendCallFailed(listener: FailureListener): () => void {
  failureListeners.add(listener);
  return () => {
    failureListeners.delete(listener);
  };
}

/**
 * Performs one call and returns the parsed JSON answer, or null for an empty answer.
 * Fails with "{status} {body}" for a status outside 200..299, or with the shell's own text.
 */
export async function BackendClient<T = any>(path: string, options: CallOptions = {}): Promise<T> {
  const method = options.method ?? 'GET';
  const silent = options.silent ?? false;
  if (!silent) ActivityBar.start();
  try {
    return desktopMode
      ? await viaShell<T>(path, method, options.body)
      : await viaHttp<T>(path, method, options.body);
  } finally {
    if (!silent) ActivityBar.end();
  }
}

async function viaShell<T>(path: string, method: string, body: unknown): Promise<T> {
  let res: BackendResponse;
  try {
    res = await invoke<BackendResponse>('backend_request', {
      method,
      path,
      body: body ? JSON.stringify(body) : null,
    });
  } catch (e) {
    const error = errorMessage(e);
    for (const listener of failureListeners) {
      try {
        listener({ path, method, error });
      } catch {
        // a listener's failure is not the call's
      }
    }
    throw new Error(error);
  }
  if (res.status < 200 || res.status > 299) throw new Error(`${res.status} ${res.body}`);
  if (!res.body) return null as T;
  return JSON.parse(res.body) as T;
}

async function viaHttp<T>(path: string, method: string, body: unknown): Promise<T> {
  const info = backendInfo() ?? DEV_FALLBACK;
  const res = await fetch(`http://${info.host}:${info.port}${path}`, {
    method,
    headers: { Authorization: `Bearer ${info.token}`, 'Content-Type': 'application/json' },
    body: body ? JSON.stringify(body) : undefined,
  });
  if (!res.ok) throw new Error(`${res.status} ${await res.text()}`);
  if (res.status === 204) return null as T;
  return (await res.json()) as T;
}
