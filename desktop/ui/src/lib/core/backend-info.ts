// Where the backend listens. In desktop mode the shell holds the address and token and no
// request reads this slot, so a backend restarted on a new port is followed without action.
import { invoke } from '../bridge';
import { desktopMode } from './mode';

export interface BackendInfo {
  host: string;
  port: number;
  token: string;
  pid?: number;
  /** The backend's log folder (desktop mode). */
  logs_dir?: string;
}

/** Browser development mode only: a development backend started by hand with these values. */
export const DEV_FALLBACK: BackendInfo = {
  host: import.meta.env.VITE_BRELVO_DEV_HOST || '127.0.0.1',
  port: Number(import.meta.env.VITE_BRELVO_DEV_PORT || 8765),
  token: import.meta.env.VITE_BRELVO_DEV_TOKEN || '',
};

let slot: BackendInfo | null = null;

/** The stored info, or null before `loadBackendInfo` ran. */
export function backendInfo(): BackendInfo | null {
  return slot;
}

/**
 * Desktop mode: asks the shell (which waits up to 35 s for the backend) and stores the answer;
 * a failure is rethrown with the shell's text. Browser mode: stores the development fallback.
 */
export async function loadBackendInfo(): Promise<BackendInfo> {
  if (desktopMode) {
    slot = await invoke<BackendInfo>('get_backend_info');
    return slot;
  }
  console.warn(
    `Brelvo: no desktop window here; using the development backend at ${DEV_FALLBACK.host}:${DEV_FALLBACK.port}`,
  );
  slot = { ...DEV_FALLBACK };
  return slot;
}
