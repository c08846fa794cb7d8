// The Digest panel's data: the feed of synced items, the briefing of a period with the saved
// history, and answers from the synced items. Lives for the whole interface.
import { BackendClient } from '../core/backend-client';
import { JobPoller } from '../core/job-poller';
import { errorMessage, sleep } from '../core/time';
import { POLL_MS, SYNC_WAIT_MS, latestSync, type Integration } from './integrations-store.svelte';

export type Period = 'today' | 'yesterday' | 'week';

export interface FeedTask {
  id: string;
  task: string;
  status: string;
}

export interface FeedItem {
  item_id: string;
  capability: string;
  ts: number;
  author: string | null;
  subject: string | null;
  preview: string;
  url: string | null;
  summary: string | null;
  tasks: FeedTask[];
}

export interface Briefing {
  id: string;
  created_at: number;
  body: string;
}

/** Synced items the backend holds but cannot read (their content key is missing or another
 * one), with its reason; empty when there are none. */
export function unreadableText(count: number, reason: string): string {
  if (count <= 0) return '';
  const what = count === 1 ? '1 synced item' : `${count} synced items`;
  return reason ? `${what} could not be read: ${reason}` : `${what} could not be read.`;
}

/** The left-out count and its reason as the backend answers them. */
interface Unreadable {
  unreadable?: number;
  unreadable_reason?: string;
}

/** Questions about "today" look over the week: today alone rarely holds the answer. */
export function askPeriod(period: Period): Period {
  return period === 'today' ? 'week' : period;
}

class FeedState {
  items = $state.raw<FeedItem[]>([]);
  /** What the feed left out because it cannot be read (see `unreadableText`). */
  unreadable = $state('');
  loading = $state(false);
  error = $state<string | null>(null);
  capability = $state('');
  briefings = $state<Briefing[]>([]);
  briefing = $state('');
  briefingPeriod = $state<Period>('today');
  briefingCount = $state(0);
  briefingUnreadable = $state('');
  /** Said in place of a briefing when the period holds no synced item. */
  briefingEmpty = $state('');
  briefingLoading = $state(false);
  briefingError = $state<string | null>(null);
  askInput = $state('');
  askAnswer = $state('');
  askLoading = $state(false);
  askError = $state<string | null>(null);

  async #fetchFeed(): Promise<void> {
    const filter = this.capability ? `&capability=${encodeURIComponent(this.capability)}` : '';
    const a = await BackendClient<{ items?: FeedItem[] } & Unreadable>(`/integrations/items?limit=100${filter}`);
    this.items = a?.items ?? [];
    this.unreadable = unreadableText(a?.unreadable ?? 0, a?.unreadable_reason ?? '');
  }

  async #latestSync(): Promise<number> {
    try {
      const a = await BackendClient<{ integrations?: Integration[] }>('/integrations', { silent: true });
      return Math.max(0, ...(a?.integrations ?? []).map((i) => latestSync(i)));
    } catch {
      return 0;
    }
  }

  async loadBriefings(): Promise<void> {
    try {
      const a = await BackendClient<{ briefings?: Briefing[] }>('/integrations/briefings');
      this.briefings = a?.briefings ?? [];
    } catch {
      // the history stays as it was
    }
  }

  async load(): Promise<void> {
    this.loading = true;
    this.error = null;
    try {
      await this.#fetchFeed();
    } catch (e) {
      this.error = errorMessage(e);
    } finally {
      this.loading = false;
    }
  }

  async refresh(): Promise<void> {
    this.loading = true;
    this.error = null;
    try {
      const baseline = await this.#latestSync();
      const a = await BackendClient<{ count?: number }>('/sync', { method: 'POST' });
      if ((a?.count ?? 0) > 0) {
        const deadline = Date.now() + SYNC_WAIT_MS;
        while (Date.now() < deadline) {
          await sleep(POLL_MS);
          if ((await this.#latestSync()) > baseline) break;
        }
      }
      await this.#fetchFeed();
    } catch (e) {
      this.error = errorMessage(e);
    } finally {
      this.loading = false;
    }
  }

  setFilter(capability: string): void {
    if (capability === this.capability) return;
    this.capability = capability;
    void this.load();
  }

  async generateBriefing(period?: Period): Promise<void> {
    if (period) this.briefingPeriod = period;
    this.briefingLoading = true;
    this.briefingError = null;
    this.briefingEmpty = '';
    this.briefingUnreadable = '';
    try {
      const a = await JobPoller<{ digest?: string; item_count?: number } & Unreadable>('/integrations/digest', {
        period: this.briefingPeriod,
      });
      this.briefing = a?.digest ?? '';
      this.briefingCount = a?.item_count ?? 0;
      this.briefingUnreadable = unreadableText(a?.unreadable ?? 0, a?.unreadable_reason ?? '');
      // Items that cannot be read are no empty period: the notice says what is wrong instead.
      if (!this.briefing && this.briefingCount === 0 && !this.briefingUnreadable)
        this.briefingEmpty = 'Nothing synced for this period yet.';
    } catch (e) {
      this.briefingError = errorMessage(e);
    } finally {
      this.briefingLoading = false;
    }
  }

  async ask(): Promise<void> {
    const question = this.askInput.trim();
    if (!question) return;
    this.askLoading = true;
    this.askError = null;
    this.askAnswer = '';
    try {
      const a = await JobPoller<{ answer?: string }>('/integrations/ask', {
        question,
        period: askPeriod(this.briefingPeriod),
      });
      this.askAnswer = a?.answer ?? '';
    } catch (e) {
      this.askError = errorMessage(e);
    } finally {
      this.askLoading = false;
    }
  }
}

export const FeedStore = new FeedState();
