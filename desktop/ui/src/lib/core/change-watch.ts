// Push, not poll: one request stays open at the backend and is answered when the tasks or the
// recorder's state have changed (or when the backend's own wait ends, and then it is asked
// again). The stores that follow a topic reload it then, so an idle window asks nothing on a timer.
import { BackendClient } from './backend-client';
import { BackendGone } from './backend-gone.svelte';
import { sleep } from './time';

export type ChangeTopic = 'tasks' | 'recording';
const TOPICS: ChangeTopic[] = ['tasks', 'recording'];

/** A failed wait (the backend restarting, or too many waits at once) is tried again after this. */
export const CHANGE_RETRY_MS = 5000;

/** The backend's count of changes: `feed` names the backend process the counts belong to. */
interface ChangeMark {
  feed: string;
  seq: number;
  tasks: number;
  recording: number;
}

function isMark(value: unknown): value is ChangeMark {
  const m = value as ChangeMark | null;
  return !!m && typeof m.feed === 'string' && typeof m.seq === 'number';
}

/** "404 {...}": the backend has no such route or refuses the request itself; asking again changes nothing. */
function refusedOutright(e: unknown): boolean {
  return e instanceof Error && /^4\d\d /.test(e.message);
}

class ChangeWatchState {
  #listeners = new Map<ChangeTopic, Set<() => void>>();
  #mark: ChangeMark | null = null;
  #started = false;

  /** Calls `listener` each time the backend says `topic` changed; returns the function that stops it. */
  on(topic: ChangeTopic, listener: () => void): () => void {
    let set = this.#listeners.get(topic);
    if (!set) this.#listeners.set(topic, (set = new Set()));
    set.add(listener);
    return () => {
      set.delete(listener);
    };
  }

  /**
   * Once per page: reads the backend's count (answered at once), then keeps one wait open.
   * Resolves once the count is read, so whatever the caller loads next cannot miss a change.
   */
  async start(): Promise<void> {
    if (this.#started) return;
    this.#started = true;
    try {
      const mark = await this.#ask(null);
      if (isMark(mark)) this.#mark = mark;
    } catch (e) {
      if (refusedOutright(e)) return;
    }
    void this.#follow();
  }

  #ask(mark: ChangeMark | null): Promise<unknown> {
    const path = mark ? `/changes?feed=${encodeURIComponent(mark.feed)}&since=${mark.seq}` : '/changes';
    return BackendClient(path, { silent: true });
  }

  async #follow(): Promise<void> {
    while (!BackendGone.gone) {
      let next: unknown;
      try {
        next = await this.#ask(this.#mark);
      } catch (e) {
        if (refusedOutright(e)) return;
        await sleep(CHANGE_RETRY_MS);
        continue;
      }
      if (!isMark(next)) {
        await sleep(CHANGE_RETRY_MS);
        continue;
      }
      const before = this.#mark;
      this.#mark = next;
      // No count known before, or another backend process (a restart): anything may have changed.
      const fresh = !before || before.feed !== next.feed;
      for (const topic of TOPICS) if (fresh || before[topic] !== next[topic]) this.#tell(topic);
    }
  }

  #tell(topic: ChangeTopic): void {
    for (const listener of this.#listeners.get(topic) ?? []) {
      try {
        listener();
      } catch {
        // one listener's failure is not the others'
      }
    }
  }
}

export const ChangeWatch = new ChangeWatchState();
