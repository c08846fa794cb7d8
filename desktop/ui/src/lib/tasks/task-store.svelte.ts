// The one store of the task queue: holds the tasks and carries out every task operation against
// the backend. Failures end in `error` (worded "Could not …: {message}"); only `refresh` and
// `saveEdit` fail to their caller.
import { BackendClient } from '../core/backend-client';
import { ConfirmDialogStore } from '../core/confirm.svelte';
import { ExternalLinkOpener } from '../core/external-link';
import { errorMessage, sleep } from '../core/time';
import { keepUnchanged, taskPath, type ArgumentReview, type FieldOptionsAnswer, type Task, type TaskStatus } from './task';

export const SIGN_IN_POLL_MS = 1500;
export const SIGN_IN_TIMEOUT_MS = 5 * 60 * 1000;
const DELETE_TITLE_CUT = 60;

interface McpServerEntry {
  id: string;
  name?: string;
  enabled?: boolean;
  [key: string]: unknown;
}

interface McpConfig {
  servers?: McpServerEntry[];
  tools?: Record<string, Array<{ name?: string }>>;
}

export class TaskStoreState {
  // Replaced whole at each refresh, never changed in place: no deep proxies needed.
  tasks = $state.raw<Task[]>([]);
  trash = $state.raw<Task[]>([]);
  taskTags = $state<string[]>([]);
  mcpTools = $state<string[]>([]);
  editing = $state<Task | null>(null);
  authRetrying = $state<string | null>(null);
  reviewing = $state<ArgumentReview | null>(null);
  preparing = $state<string | null>(null);
  executing = $state<string | null>(null);
  error = $state('');

  /** Replaces `tasks` with the backend's list; a failure reaches the caller. */
  async refresh(): Promise<void> {
    const answer = await BackendClient<{ tasks?: Task[] }>('/tasks');
    this.tasks = keepUnchanged(this.tasks, answer?.tasks ?? []);
  }

  /** Replaces `trash` with the rejected tasks; failures are ignored. */
  async loadTrash(): Promise<void> {
    try {
      const answer = await BackendClient<{ tasks?: Task[] }>('/tasks?status=rejected');
      this.trash = answer?.tasks ?? [];
    } catch {
      // the Trash keeps what it showed
    }
  }

  async setStatus(id: string, status: TaskStatus, reloadTrash = false): Promise<void> {
    try {
      await BackendClient(`${taskPath(id)}/status`, { method: 'POST', body: { status } });
      await this.refresh();
      if (reloadTrash) await this.loadTrash();
    } catch (e) {
      this.error = `Could not change status: ${errorMessage(e)}`;
    }
  }

  async execute(id: string): Promise<void> {
    this.error = '';
    this.executing = id;
    try {
      const answer = await BackendClient<{ task?: Task; result?: Record<string, unknown> }>(
        `${taskPath(id)}/execute`,
        { method: 'POST' },
      );
      await this.refresh();
      if (answer?.task?.status === 'failed') {
        const detail = answer.result?.error;
        this.error = `Execution failed: ${detail ? String(detail) : 'see the card for details'}`;
      } else if (answer?.result?.dry_run === true) {
        console.info('Dry run (no external side effect):', answer.result);
      }
    } catch (e) {
      this.error = `Execution failed: ${errorMessage(e)}`;
    } finally {
      this.executing = null;
    }
  }

  async retry(id: string): Promise<void> {
    try {
      await BackendClient(`${taskPath(id)}/status`, { method: 'POST', body: { status: 'approved' } });
    } catch (e) {
      this.error = `Could not retry: ${errorMessage(e)}`;
      return;
    }
    await this.execute(id);
  }

  /** Browser sign-in of one tool server; every error text goes to `report`. */
  async signIn(serverId: string, report: (text: string) => void): Promise<boolean> {
    try {
      const config = await BackendClient<McpConfig>('/config/mcp');
      const server = (config?.servers ?? []).find((s) => s.id === serverId);
      if (!server) {
        report(`Server "${serverId}" is no longer configured.`);
        return false;
      }
      const started = await BackendClient<{ ok?: boolean; authorize_url?: string; error?: string }>(
        '/config/mcp/auth/start',
        { method: 'POST', body: server },
      );
      if (started?.ok === false || !started?.authorize_url) {
        report(`Could not start sign-in: ${started?.error || 'unknown error'}`);
        return false;
      }
      const deadline = Date.now() + SIGN_IN_TIMEOUT_MS;
      await ExternalLinkOpener(started.authorize_url);
      while (Date.now() < deadline) {
        await sleep(SIGN_IN_POLL_MS);
        const status = await BackendClient<{ status?: string; error?: string }>(
          `/config/mcp/auth/status?id=${encodeURIComponent(serverId)}`,
        );
        if (status?.status === 'ok') return true;
        if (status?.status === 'error') {
          report(`Sign-in failed: ${status.error || 'authorization failed'}`);
          return false;
        }
      }
      report('Timed out waiting for the browser sign-in.');
      return false;
    } catch (e) {
      report(`Sign-in failed: ${errorMessage(e)}`);
      return false;
    }
  }

  async signInAndRetry(task: Task): Promise<void> {
    const serverId = task.execution_result?.server_id;
    if (!serverId || this.authRetrying !== null) return;
    this.authRetrying = task.id;
    this.error = '';
    try {
      const ok = await this.signIn(serverId, (text) => (this.error = text));
      if (ok) await this.retry(task.id);
    } finally {
      this.authRetrying = null;
    }
  }

  /** Names of the tools of every enabled tool server, for the task editor; failures ignored. */
  async loadMcpTools(): Promise<void> {
    try {
      const config = await BackendClient<McpConfig>('/config/mcp');
      const names: string[] = [];
      for (const server of config?.servers ?? []) {
        if (server.enabled === false) continue;
        for (const tool of config?.tools?.[server.id] ?? []) {
          if (tool?.name && !names.includes(tool.name)) names.push(tool.name);
        }
      }
      this.mcpTools = names;
    } catch {
      // the editor shows its hint instead
    }
  }

  /** Saves the edited fields of the task in `editing`; a failure reaches the dialog. */
  async saveEdit(fields: Record<string, unknown>): Promise<void> {
    const editing = this.editing;
    if (!editing) return;
    await BackendClient(taskPath(editing.id), { method: 'PATCH', body: fields });
    this.editing = null;
    await this.refresh();
  }

  /** Counter of opened reviews; each new review takes the next number. */
  reviewCount = 0;

  /** Opens the tool-arguments review: the stored arguments at once, else (or on rebuild) a fresh draft. */
  async reviewArgs(task: Task, options: { rebuild?: boolean } = {}): Promise<void> {
    return (await import('./task-review')).reviewArgs(this, task, options);
  }

  /** Candidate values for one argument; a failing call answers `ok` false instead of failing. */
  async searchFieldOptions(
    taskId: string,
    field: string,
    query: string,
    tool?: string | null,
    values?: Record<string, unknown> | null,
    reset?: boolean,
  ): Promise<FieldOptionsAnswer> {
    return (await import('./task-review')).searchFieldOptions(taskId, field, query, tool, values, reset);
  }

  /** Saves the reviewed arguments and the labels of the fields they still hold. */
  async saveReviewedArgs(): Promise<void> {
    return (await import('./task-review')).saveReviewedArgs(this);
  }

  /** Asks, then deletes the task for good. */
  confirmHardDelete(task: Task): void {
    const text = Array.from(task.task || 'this item')
      .slice(0, DELETE_TITLE_CUT)
      .join('');
    ConfirmDialogStore.ask(`Permanently delete “${text}”?`, "This can't be undone.", async () => {
      try {
        await BackendClient(taskPath(task.id), { method: 'DELETE' });
      } catch (e) {
        this.error = `Could not delete: ${errorMessage(e)}`;
      }
      await this.loadTrash();
    });
  }

  /** Asks, then deletes every rejected task. Does nothing when the Trash is empty. */
  emptyTrash(): void {
    const n = this.trash.length;
    if (n === 0) return;
    const title = `Permanently delete all ${n} ${n === 1 ? 'to-do' : 'to-dos'} in the Trash?`;
    ConfirmDialogStore.ask(title, "This can't be undone.", async () => {
      try {
        await BackendClient('/tasks/archive/clear', { method: 'POST' });
      } catch (e) {
        this.error = `Could not empty Trash: ${errorMessage(e)}`;
      }
      await this.loadTrash();
    });
  }
}

export const TaskStore = new TaskStoreState();
