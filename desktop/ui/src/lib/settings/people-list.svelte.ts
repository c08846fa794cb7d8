// The known people (named voice profiles) of the People page. One instance per showing of the
// page: it talks to the backend directly and keeps nothing once the page closes.
import { BackendClient } from '../core/backend-client';
import { ConfirmDialogStore } from '../core/confirm.svelte';
import { errorMessage } from '../core/time';

export interface Person {
  id: string;
  name: string;
  samples: number;
  updated_at?: number;
}

export function samplesText(n: number): string {
  return `${n} sample${n === 1 ? '' : 's'}`;
}

export class PeopleList {
  people = $state<Person[]>([]);
  loading = $state(true);
  error = $state('');
  editingId = $state<string | null>(null);
  editName = $state('');
  mergeSourceId = $state<string | null>(null);

  mergeSource = $derived(this.people.find((p) => p.id === this.mergeSourceId) ?? null);

  async load(): Promise<void> {
    this.loading = true;
    this.error = '';
    try {
      const a = await BackendClient<{ people?: Person[] }>('/people');
      this.people = a?.people ?? [];
    } catch (e) {
      this.error = errorMessage(e);
    } finally {
      this.loading = false;
    }
  }

  startRename(person: Person): void {
    this.editingId = person.id;
    this.editName = person.name;
    this.mergeSourceId = null;
  }

  cancelRename(): void {
    this.editingId = null;
  }

  /** Sends the typed name; a refusal keeps the editor open with it. */
  async commitRename(): Promise<void> {
    const name = this.editName.trim();
    const id = this.editingId;
    if (!id || !name) {
      this.editingId = null;
      return;
    }
    try {
      await BackendClient(`/people/${encodeURIComponent(id)}/rename`, { method: 'POST', body: { name } });
    } catch (e) {
      this.error = errorMessage(e);
      return;
    }
    this.editingId = null;
    await this.load();
  }

  startMerge(person: Person): void {
    this.mergeSourceId = person.id;
    this.editingId = null;
  }

  cancelMerge(): void {
    this.mergeSourceId = null;
  }

  /** The merge target was picked: the banner goes, then the question. */
  pickMergeTarget(target: Person): void {
    const source = this.mergeSource;
    this.mergeSourceId = null;
    if (!source || source.id === target.id) return;
    ConfirmDialogStore.ask(
      'Merge these people?',
      `Combine “${source.name}” into “${target.name}” — their voice samples are pooled and “${source.name}” is ` +
        `removed. Future sessions will recognize them as “${target.name}”.`,
      () => this.#change(() => BackendClient('/people/merge', { method: 'POST', body: { keep_id: target.id, drop_id: source.id } })),
      'Merge',
    );
  }

  forget(person: Person): void {
    ConfirmDialogStore.ask(
      `Forget ${person.name}?`,
      `Deletes ${person.name}'s voice profile, so new sessions won't auto-recognize them (you can always name them ` +
        'again). Existing transcripts keep the name already saved.',
      () => this.#change(() => BackendClient(`/people/${encodeURIComponent(person.id)}`, { method: 'DELETE' })),
      'Forget',
    );
  }

  async #change(request: () => Promise<unknown>): Promise<void> {
    try {
      await request();
    } catch (e) {
      this.error = errorMessage(e);
      return;
    }
    await this.load();
  }
}
