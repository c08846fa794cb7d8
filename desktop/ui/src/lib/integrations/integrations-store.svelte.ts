// Connected accounts (connector instances): load, add, edit, grant access, pause, sync and remove,
// plus the Microsoft application settings the cloud sign-in needs.
import { SvelteSet } from 'svelte/reactivity';
import { BackendClient } from '../core/backend-client';
import { ExternalLinkOpener } from '../core/external-link';
import { errorMessage, sleep } from '../core/time';

export const POLL_MS = 1500;
export const SYNC_WAIT_MS = 45_000;
export const SIGN_IN_WAIT_MS = 300_000;
export const GRANT_WAIT_MS = 30_000;
export const SIGN_IN_TIMED_OUT = 'timed out waiting for the browser sign-in';

export interface CapabilityState {
  status?: string;
  last_sync_at?: number | null;
  last_error?: string | null;
}

export interface Integration {
  instance_id: string;
  provider: string;
  display_name: string;
  capabilities: string[];
  sync_interval_min: number;
  config: Record<string, unknown>;
  paused: boolean;
  health?: { status?: string; detail?: string; capabilities?: Record<string, CapabilityState | null> };
  [key: string]: unknown;
}

export interface Provider {
  provider: string;
  label: string;
  capabilities: string[];
}

export interface Sources {
  accounts: string[];
  calendars: Array<{ account?: string | null; name: string }>;
}

const CAPABILITY_LABELS: Record<string, string> = {
  email: 'Email',
  calendar: 'Calendar',
  messages: 'Messages',
  issues: 'Issues',
};

export function capabilityLabel(id: string): string {
  return CAPABILITY_LABELS[id] ?? id;
}

/** Each capability's last error, as "{label}: {error}", in the instance's order. */
export function capabilityErrors(instance: Integration | undefined): string[] {
  const states = instance?.health?.capabilities ?? {};
  return (instance?.capabilities ?? [])
    .map((cap) => [cap, states[cap]?.last_error] as const)
    .filter(([, error]) => typeof error === 'string' && error.trim() !== '')
    .map(([cap, error]) => `${capabilityLabel(cap)}: ${error}`);
}

/** The newest `last_sync_at` over the instance's capabilities; 0 when none has one. */
export function latestSync(instance: Pick<Integration, 'health'> | null | undefined): number {
  let latest = 0;
  for (const state of Object.values(instance?.health?.capabilities ?? {})) {
    const at = state?.last_sync_at;
    if (typeof at === 'number' && at > latest) latest = at;
  }
  return latest;
}

const instancePath = (id: string) => `/integrations/${encodeURIComponent(id)}`;

class IntegrationsState {
  integrations = $state<Integration[]>([]);
  providers = $state<Provider[]>([]);
  loading = $state(false);
  error = $state<string | null>(null);
  /** Ids of the instances whose action runs; each card waits only for its own. */
  busy = new SvelteSet<string>();
  msgraphClientId = $state('');
  msgraphTenant = $state('common');
  providerAuthSaved = $state(false);

  isBusy(id: string): boolean {
    return this.busy.has(id);
  }

  providerLabel(id: string): string {
    return this.providers.find((p) => p.provider === id)?.label ?? id;
  }

  #merge(instance: Integration | null | undefined): void {
    if (!instance?.instance_id) return;
    const at = this.integrations.findIndex((i) => i.instance_id === instance.instance_id);
    if (at >= 0) this.integrations[at] = instance;
    else this.integrations.push(instance);
  }

  #find(id: string): Integration | undefined {
    return this.integrations.find((i) => i.instance_id === id);
  }

  async load(): Promise<void> {
    this.loading = true;
    this.error = null;
    try {
      const [list, providers] = await Promise.all([
        BackendClient<{ integrations?: Integration[] }>('/integrations'),
        BackendClient<{ providers?: Provider[] }>('/integrations/providers'),
      ]);
      this.integrations = list?.integrations ?? [];
      this.providers = providers?.providers ?? [];
    } catch (e) {
      this.error = errorMessage(e);
    } finally {
      this.loading = false;
    }
  }

  async loadSources(id: string): Promise<Sources> {
    try {
      const a = await BackendClient<Partial<Sources>>(`${instancePath(id)}/sources`);
      return { accounts: a?.accounts ?? [], calendars: a?.calendars ?? [] };
    } catch {
      return { accounts: [], calendars: [] };
    }
  }

  async add(body: Record<string, unknown>): Promise<Integration | null> {
    this.error = null;
    try {
      const created = await BackendClient<Integration>('/integrations', { method: 'POST', body });
      this.#merge(created);
      return created;
    } catch (e) {
      this.error = errorMessage(e);
      return null;
    }
  }

  /** Runs `action` with the instance marked busy; a failure lands in `error`. */
  async #withBusy(id: string, action: () => Promise<void>): Promise<void> {
    this.busy.add(id);
    this.error = null;
    try {
      await action();
    } catch (e) {
      this.error = errorMessage(e);
    } finally {
      this.busy.delete(id);
    }
  }

  pause(id: string): Promise<void> {
    return this.#withBusy(id, async () => this.#merge(await BackendClient(`${instancePath(id)}/pause`, { method: 'POST' })));
  }

  resume(id: string): Promise<void> {
    return this.#withBusy(id, async () =>
      this.#merge(await BackendClient(`${instancePath(id)}/resume`, { method: 'POST' })),
    );
  }

  update(id: string, changes: Record<string, unknown>): Promise<void> {
    return this.#withBusy(id, async () =>
      this.#merge(await BackendClient(instancePath(id), { method: 'PATCH', body: changes })),
    );
  }

  syncNow(id: string): Promise<void> {
    return this.#withBusy(id, async () => {
      const baseline = latestSync(this.#find(id));
      const states = JSON.stringify(this.#find(id)?.health?.capabilities ?? null);
      await BackendClient(`/sync/${encodeURIComponent(id)}`, { method: 'POST' });
      const deadline = Date.now() + SYNC_WAIT_MS;
      while (Date.now() < deadline) {
        await sleep(POLL_MS);
        const fresh = await BackendClient<Integration>(instancePath(id), { silent: true });
        this.#merge(fresh);
        if (latestSync(fresh) > baseline) return;
        // A sync that failed leaves no newer sync time, only its error: it is over all the same.
        if (capabilityErrors(fresh ?? undefined).length > 0 && JSON.stringify(fresh?.health?.capabilities ?? null) !== states) return;
      }
    });
  }

  authenticate(id: string): Promise<void> {
    return this.#withBusy(id, async () => {
      const a: any = await BackendClient(`${instancePath(id)}/auth`, { method: 'POST' });
      const opened = typeof a?.authorize_url === 'string' && a.authorize_url !== '';
      if (opened) await ExternalLinkOpener(a.authorize_url);
      if (a?.needs_user_action === true) {
        const deadline = Date.now() + (opened ? SIGN_IN_WAIT_MS : GRANT_WAIT_MS);
        while (Date.now() < deadline) {
          await sleep(POLL_MS);
          const fresh = await BackendClient<Integration>(instancePath(id), { silent: true });
          this.#merge(fresh);
          if (fresh?.health?.status !== 'needs_auth') return;
          // The connector already said why it cannot work here: waiting changes nothing.
          if (!opened && capabilityErrors(fresh ?? undefined).length > 0) return;
        }
        if (opened) this.error = SIGN_IN_TIMED_OUT;
        return;
      }
      this.#merge(await BackendClient<Integration>(instancePath(id), { silent: true }));
    });
  }

  async loadProviderAuth(): Promise<void> {
    try {
      const a: any = await BackendClient('/config/provider-auth');
      const graph = a?.provider_auth?.msgraph ?? {};
      this.msgraphClientId = typeof graph.client_id === 'string' ? graph.client_id : '';
      this.msgraphTenant = typeof graph.tenant === 'string' && graph.tenant ? graph.tenant : 'common';
    } catch (e) {
      this.error = errorMessage(e);
    }
  }

  async saveProviderAuth(): Promise<void> {
    this.error = null;
    this.providerAuthSaved = false;
    try {
      await BackendClient('/config/provider-auth', {
        method: 'PUT',
        body: { provider: 'msgraph', client_id: this.msgraphClientId.trim(), tenant: this.msgraphTenant.trim() || 'common' },
      });
      this.providerAuthSaved = true;
    } catch (e) {
      this.error = errorMessage(e);
    }
  }

  /** Deletes the instance with its sync state and synced items (the view confirms first). */
  remove(id: string): Promise<void> {
    return this.#withBusy(id, async () => {
      await BackendClient(instancePath(id), { method: 'DELETE' });
      this.integrations = this.integrations.filter((i) => i.instance_id !== id);
    });
  }
}

export const IntegrationsStore = new IntegrationsState();
