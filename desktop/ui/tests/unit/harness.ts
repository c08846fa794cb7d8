// A scripted desktop shell for the store tests: answers `backend_request` from a route table and
// records every command the interface invokes.
import { afterEach, beforeEach, vi } from 'vitest';

export interface Reply {
  status: number;
  body: string;
}

export type Route = (body: unknown, path: string) => Reply | Promise<Reply>;

export interface Invocation {
  cmd: string;
  args: Record<string, unknown>;
}

export class FakeShell {
  routes = new Map<string, Route>();
  invocations: Invocation[] = [];
  /** Commands other than `backend_request`; a thrown value becomes the rejection text. */
  commands = new Map<string, (args: Record<string, unknown>) => unknown>();
  /** When set, `backend_request` rejects with this text, as the shell does for a dead backend. */
  down: string | null = null;
  /** Event handlers the interface registered, by event name. */
  listeners = new Map<string, Array<(payload: unknown) => void>>();

  /** Delivers a shell event to every handler listening to it. */
  emit(event: string, payload: unknown = null): void {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  /** Channels the page opened, by id; `send` delivers a message to one of them. */
  channels = new Map<number, (message: unknown) => void>();
  #nextChannel = 1;

  send(id: number, message: unknown): void {
    this.channels.get(id)?.(message);
  }

  /** Answers `METHOD path` (path with its query) with a JSON body. */
  json(method: string, path: string, value: unknown, status = 200): this {
    this.routes.set(`${method} ${path}`, () => ({ status, body: value === undefined ? '' : JSON.stringify(value) }));
    return this;
  }

  on(method: string, path: string, route: Route): this {
    this.routes.set(`${method} ${path}`, route);
    return this;
  }

  requests(method?: string, path?: string): Array<{ method: string; path: string; body: unknown }> {
    return this.invocations
      .filter((i) => i.cmd === 'backend_request')
      .map((i) => ({
        method: i.args.method as string,
        path: i.args.path as string,
        body: i.args.body === null || i.args.body === undefined ? null : JSON.parse(i.args.body as string),
      }))
      .filter((r) => (method === undefined || r.method === method) && (path === undefined || r.path === path));
  }

  async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.invocations.push({ cmd, args });
    if (cmd === 'backend_request') {
      if (this.down !== null) throw this.down;
      const method = args.method as string;
      const path = args.path as string;
      const route = this.routes.get(`${method} ${path}`);
      if (!route) return { status: 404, body: '{"detail":"Not Found"}' };
      const body = args.body ? JSON.parse(args.body as string) : null;
      return await route(body, path);
    }
    const command = this.commands.get(cmd);
    if (!command) throw `no such command: ${cmd}`;
    return command(args);
  }

  install(): this {
    window.__BRELVO_IPC__ = {
      invoke: (cmd, args) => this.invoke(cmd, args),
      listen: (event, handler) => {
        this.listeners.set(event, [...(this.listeners.get(event) ?? []), handler]);
        return 1;
      },
      unlisten: () => {},
      channel: (onmessage) => {
        const id = this.#nextChannel++;
        this.channels.set(id, onmessage);
        return { id };
      },
    };
    return this;
  }
}

/** Fresh copies of every interface module, loaded after the shell (or its absence) is in place. */
export async function loadModules() {
  vi.resetModules();
  return {
    client: await import('../../src/lib/core/backend-client'),
    info: await import('../../src/lib/core/backend-info'),
    activity: await import('../../src/lib/core/activity.svelte'),
    log: await import('../../src/lib/core/frontend-log'),
    jobs: await import('../../src/lib/core/job-poller'),
    health: await import('../../src/lib/core/health-wait'),
    confirm: await import('../../src/lib/core/confirm.svelte'),
    link: await import('../../src/lib/core/external-link'),
    markdown: await import('../../src/lib/core/markdown'),
    panel: await import('../../src/lib/core/panel.svelte'),
    changes: await import('../../src/lib/core/change-watch'),
    connection: await import('../../src/lib/app/connection.svelte'),
    tasks: await import('../../src/lib/tasks/task-store.svelte'),
    sort: await import('../../src/lib/tasks/column-sort.svelte'),
    board: await import('../../src/lib/tasks/task'),
    settings: await import('../../src/lib/settings/settings-store.svelte'),
    forms: await import('../../src/lib/settings/forms'),
    people: await import('../../src/lib/settings/people-list.svelte'),
    hotkeys: await import('../../src/lib/recorder/hotkey-store.svelte'),
    recorder: await import('../../src/lib/recorder/recorder-store.svelte'),
    engine: await import('../../src/lib/engine/engine-store.svelte'),
    integrations: await import('../../src/lib/integrations/integrations-store.svelte'),
    feed: await import('../../src/lib/integrations/feed-store.svelte'),
    integrationForms: await import('../../src/lib/integrations/forms'),
    recorderFormat: await import('../../src/lib/recorder/format'),
    toolArgs: await import('../../src/lib/tasks/tool-args'),
    diagnostics: await import('../../src/lib/diagnostics/diagnostics-store.svelte'),
    onboarding: await import('../../src/lib/onboarding/onboarding-store.svelte'),
    wizard: await import('../../src/lib/onboarding/wizard.svelte'),
  };
}

export function removeShell(): void {
  delete window.__BRELVO_IPC__;
}

/**
 * Gives each test of the file a freshly installed shell (passed to `ready`) and removes it after;
 * timers are fake during each test unless `fakeTimers` is false.
 */
export function useFakeShell(ready: (shell: FakeShell) => void, { fakeTimers = true } = {}): void {
  beforeEach(() => {
    if (fakeTimers) vi.useFakeTimers();
    ready(new FakeShell().install());
  });
  afterEach(() => {
    if (fakeTimers) vi.useRealTimers();
    removeShell();
  });
}

/** A task record with the fields the board reads; `over` replaces any of them. */
export function makeTask(over: Record<string, unknown> = {}) {
  return {
    id: '0000000000000001',
    task: 'Send the notes',
    owner: null,
    context: null,
    suggested_action: null,
    suggested_tool: 'none',
    tool_arguments: null,
    tool_argument_labels: null,
    tags: [],
    excerpt: null,
    evidence: [],
    status: 'pending',
    source: 'api',
    session_id: null,
    link: null,
    created_at: '2025-01-01T10:00:00+00:00',
    updated_at: '2025-01-01T10:00:00+00:00',
    execution_result: null,
    user_edited: false,
    ...over,
  };
}
