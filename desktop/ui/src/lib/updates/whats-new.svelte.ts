// Shows the notes of the installed version once: the version last dismissed is kept in local
// storage. Storage that fails (blocked) counts as nothing stored, so the notes then show at
// every start.
import { notesFor, type Release } from './release-notes';

export const SEEN_KEY = 'whatsNewSeenVersion';

class WhatsNew {
  open = $state(false);
  version = $state('');

  arm(version: string): void {
    this.version = version;
    if (!notesFor(version)) return;
    let seen: string | null = null;
    try {
      seen = localStorage.getItem(SEEN_KEY);
    } catch {
      seen = null;
    }
    if (seen !== version) this.open = true;
  }

  dismiss(): void {
    this.open = false;
    if (!this.version) return;
    try {
      localStorage.setItem(SEEN_KEY, this.version);
    } catch {
      // not remembered: the notes show again next start
    }
  }

  get release(): Release | null {
    return notesFor(this.version);
  }
}

export const WhatsNewDialog = new WhatsNew();
