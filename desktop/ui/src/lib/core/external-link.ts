// Opens links outside the interface: the default browser, mail program or system settings.
import { invoke } from '../bridge';
import { desktopMode } from './mode';

const ALLOWED = /^(https?:\/\/|mailto:|message:|x-apple\.systempreferences:)/i;

/** Whether `url` is one the opener will open. */
export function isOpenableUrl(url: string): boolean {
  return ALLOWED.test(url);
}

/** Opens `url` when its scheme is allowed; any other URL is ignored without a message. */
export async function ExternalLinkOpener(url: string): Promise<void> {
  if (!isOpenableUrl(url)) return;
  if (desktopMode) {
    try {
      await invoke('plugin:opener|open_url', { url });
    } catch {
      // the result is not inspected
    }
    return;
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}
