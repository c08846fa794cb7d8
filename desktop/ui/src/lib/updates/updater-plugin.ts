// The window's self-updater as the page sees it: a check answering an update handle, and the
// handle's download-and-install streaming its events on a channel. Loaded by the first check.
import { channel, invoke } from '../bridge';

export type DownloadEvent =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface Update {
  version: string;
  body: string | null;
  downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void>;
}

interface CheckAnswer {
  rid: number;
  version: string;
  body?: string | null;
}

/** The offered update, or null when the running version is the newest. */
export async function check(): Promise<Update | null> {
  const answer = await invoke<CheckAnswer | null>('plugin:updater|check');
  if (!answer) return null;
  return {
    version: answer.version,
    body: answer.body ?? null,
    async downloadAndInstall(onEvent) {
      const events = channel<DownloadEvent>(onEvent);
      await invoke('plugin:updater|download_and_install', { rid: answer.rid, onEvent: events.id });
    },
  };
}

/** Ends this run and starts the installed version. */
export async function relaunch(): Promise<void> {
  await invoke('plugin:process|restart');
}
