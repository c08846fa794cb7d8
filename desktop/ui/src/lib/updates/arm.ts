// The start-up step of the release notes: once connected, read the program's version and open
// the what's-new dialog when its notes are due. The dialog's code loads only then.
import { Deferred } from '../app/deferred.svelte';
import { UpdaterStore } from './updater-store.svelte';
import { WhatsNewDialog } from './whats-new.svelte';

export async function armWhatsNew(): Promise<void> {
  await UpdaterStore.init();
  WhatsNewDialog.arm(UpdaterStore.currentVersion);
  if (WhatsNewDialog.open) Deferred.whatsNewDialog ??= (await import('./WhatsNewDialog.svelte')).default;
}
