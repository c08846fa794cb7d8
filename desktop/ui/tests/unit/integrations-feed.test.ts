import { describe, expect, it, vi } from 'vitest';
import { FakeShell, loadModules, useFakeShell } from './harness';

let shell: FakeShell;

useFakeShell((s) => {
  shell = s;
  s.commands.set('plugin:opener|open_url', () => null);
});

function instance(over: Record<string, unknown> = {}) {
  return {
    instance_id: 'msgraph-1a2b3c4d',
    provider: 'msgraph',
    display_name: 'Work',
    capabilities: ['email', 'calendar'],
    sync_interval_min: 10,
    config: {},
    paused: false,
    health: { status: 'ok', detail: 'connected', capabilities: { email: { status: 'ok', last_sync_at: 1000, last_error: null }, calendar: null } },
    ...over,
  };
}

const withSync = (at: number, id = 'msgraph-1a2b3c4d') =>
  instance({ instance_id: id, health: { status: 'ok', detail: '', capabilities: { email: { status: 'ok', last_sync_at: at } } } });

describe('IntegrationsStore syncNow', () => {
  it.each([
    // [case, the sync time after this many polls (null: never newer), polls expected]
    ['stops at the first newer sync time', 3, 3],
    ['gives up after 45 s without one', null, 30],
  ])('%s', async (_name, newerAfter, polls) => {
    shell.json('GET', '/integrations', { integrations: [withSync(1000)] }).json('GET', '/integrations/providers', { providers: [] });
    shell.json('POST', '/sync/msgraph-1a2b3c4d', { started: true });
    let n = 0;
    shell.on('GET', '/integrations/msgraph-1a2b3c4d', () => {
      n++;
      const at = newerAfter !== null && n >= newerAfter ? 2000 : 1000;
      return { status: 200, body: JSON.stringify(withSync(at)) };
    });
    const { integrations } = await loadModules();
    const I = integrations.IntegrationsStore;
    await I.load();
    const done = I.syncNow('msgraph-1a2b3c4d');
    await vi.advanceTimersByTimeAsync(0);
    expect(I.isBusy('msgraph-1a2b3c4d')).toBe(true);
    await vi.advanceTimersByTimeAsync(integrations.SYNC_WAIT_MS + 5000);
    await done;
    expect(n).toBe(polls);
    expect([I.isBusy('msgraph-1a2b3c4d'), I.error]).toEqual([false, null]);
    expect(integrations.latestSync(I.integrations[0])).toBe(newerAfter === null ? 1000 : 2000);
  });
});

describe('IntegrationsStore authenticate', () => {
  it.each([
    // [case, auth answer, health stays needs_auth, polls expected, error]
    ['a browser sign-in that completes', { ok: false, needs_user_action: true, authorize_url: 'https://login.test/authorize?x=1' }, false, 2, null],
    ['a browser sign-in that never completes', { ok: false, needs_user_action: true, authorize_url: 'https://login.test/a' }, true, 200, 'timed out waiting for the browser sign-in'],
    ['a grant without an address that never changes', { ok: false, needs_user_action: true, detail: 'Microsoft app not configured' }, true, 20, null],
    ['already signed in', { ok: true, needs_user_action: false }, false, 1, null],
  ])('%s', async (_name, answer, stuck, polls, error) => {
    shell.json('GET', '/integrations', { integrations: [instance({ health: { status: 'needs_auth', detail: '', capabilities: {} } })] });
    shell.json('GET', '/integrations/providers', { providers: [] });
    shell.json('POST', '/integrations/msgraph-1a2b3c4d/auth', answer);
    let n = 0;
    shell.on('GET', '/integrations/msgraph-1a2b3c4d', () => {
      n++;
      const status = stuck || n < polls ? 'needs_auth' : 'ok';
      return { status: 200, body: JSON.stringify(instance({ health: { status, detail: '', capabilities: {} } })) };
    });
    const { integrations } = await loadModules();
    const I = integrations.IntegrationsStore;
    await I.load();
    const done = I.authenticate('msgraph-1a2b3c4d');
    await vi.advanceTimersByTimeAsync(integrations.SIGN_IN_WAIT_MS + 5000);
    await done;
    expect(n).toBe(polls);
    expect(I.error).toBe(error);
    const opened = shell.invocations.filter((i) => i.cmd === 'plugin:opener|open_url').map((i) => i.args.url);
    expect(opened).toEqual('authorize_url' in answer ? [answer.authorize_url] : []);
    expect(I.isBusy('msgraph-1a2b3c4d')).toBe(false);
  });
});

describe('IntegrationsStore busy ids', () => {
  it("one card's end leaves another card busy", async () => {
    const a = withSync(1000, 'a');
    const b = withSync(1000, 'b');
    shell.json('GET', '/integrations', { integrations: [a, b] }).json('GET', '/integrations/providers', { providers: [] });
    let releasePause!: () => void;
    shell.on('POST', '/integrations/a/pause', () => new Promise((r) => (releasePause = () => r({ status: 200, body: JSON.stringify({ ...a, paused: true }) }))));
    shell.json('POST', '/sync/b', { started: true }).json('GET', '/integrations/b', withSync(1000, 'b'));
    const { integrations } = await loadModules();
    const I = integrations.IntegrationsStore;
    await I.load();
    const pausing = I.pause('a');
    const syncing = I.syncNow('b');
    await vi.advanceTimersByTimeAsync(0);
    expect([I.isBusy('a'), I.isBusy('b')]).toEqual([true, true]);
    releasePause();
    await pausing;
    expect([I.isBusy('a'), I.isBusy('b')]).toEqual([false, true]);
    expect(I.integrations[0].paused).toBe(true);
    await vi.advanceTimersByTimeAsync(integrations.SYNC_WAIT_MS + 2000);
    await syncing;
    expect(I.isBusy('b')).toBe(false);
  });

  it('a refused call lands in error and releases the card', async () => {
    shell.json('DELETE', '/integrations/a', { detail: 'no such connector instance' }, 404);
    const { integrations } = await loadModules();
    const I = integrations.IntegrationsStore;
    await I.remove('a');
    expect([I.error, I.isBusy('a')]).toEqual(['404 {"detail":"no such connector instance"}', false]);
  });
});

describe('IntegrationsStore provider settings', () => {
  it.each([
    [{ provider_auth: { msgraph: { client_id: 'abc', tenant: 'contoso' } } }, ['abc', 'contoso']],
    [{ provider_auth: { msgraph: { client_id: 'abc' } } }, ['abc', 'common']],
    [{ provider_auth: {} }, ['', 'common']],
  ])('loads %j', async (answer, fields) => {
    shell.json('GET', '/config/provider-auth', answer);
    const { integrations } = await loadModules();
    const I = integrations.IntegrationsStore;
    await I.loadProviderAuth();
    expect([I.msgraphClientId, I.msgraphTenant]).toEqual(fields);
  });

  it('saves trimmed values, a blank tenant as common', async () => {
    shell.json('PUT', '/config/provider-auth', { ok: true });
    const { integrations } = await loadModules();
    const I = integrations.IntegrationsStore;
    I.msgraphClientId = '  abc  ';
    I.msgraphTenant = '  ';
    await I.saveProviderAuth();
    expect(shell.requests('PUT', '/config/provider-auth')[0].body).toEqual({ provider: 'msgraph', client_id: 'abc', tenant: 'common' });
    expect(I.providerAuthSaved).toBe(true);
  });
});

describe('integration edit form', () => {
  const outlook = instance({
    provider: 'local_outlook',
    config: { keep: 1, exclude_senders: ['noreply@'], accounts: ['Work'] },
  });

  it.each([
    // [case, form changes, expected config fields, expected top-level fields]
    ['empty numbers fall back', { backDays: null, forwardDays: null, mailLimit: null, interval: null }, { calendar_back_days: 7, calendar_forward_days: 30, mail_limit: 100 }, { sync_interval_min: 10 }],
    ['zero days are kept, a zero limit and interval fall back', { backDays: 0, forwardDays: 0, mailLimit: 0, interval: 0 }, { calendar_back_days: 0, calendar_forward_days: 0, mail_limit: 100 }, { sync_interval_min: 10 }],
    ['numbers as typed', { backDays: 3, forwardDays: 14, mailLimit: 50, interval: 5 }, { calendar_back_days: 3, calendar_forward_days: 14, mail_limit: 50 }, { sync_interval_min: 5 }],
  ])('%s', async (_name, changes, config, top) => {
    const { integrationForms: f } = await loadModules();
    const form = { ...f.editFormFrom(outlook as never), ...changes };
    const body = f.editChanges(outlook as never, form);
    expect(body.config).toMatchObject({ keep: 1, ...config });
    expect(body).toMatchObject(top);
  });

  it('senders are trimmed lines; empty lists remove their keys; a blank name is the provider id', async () => {
    const { integrationForms: f } = await loadModules();
    const form = { ...f.editFormFrom(outlook as never), name: '  ', excludeSenders: ' a@x \n\n  \nb@y', accounts: [] };
    const body = f.editChanges(outlook as never, form) as { display_name: string; config: Record<string, unknown> };
    expect(body.display_name).toBe('local_outlook');
    expect(body.config.exclude_senders).toEqual(['a@x', 'b@y']);
    expect('accounts' in body.config).toBe(false);
    const none = f.editChanges(outlook as never, { ...form, excludeSenders: ' \n ' }) as { config: Record<string, unknown> };
    expect('exclude_senders' in none.config).toBe(false);
  });

  it('a cloud account keeps its config apart from the senders', async () => {
    const { integrationForms: f } = await loadModules();
    const graph = instance({ config: { tenant_hint: 'x' } });
    const body = f.editChanges(graph as never, { ...f.editFormFrom(graph as never), excludeSenders: 'news@' });
    expect(body.config).toEqual({ tenant_hint: 'x', exclude_senders: ['news@'] });
  });
});

describe('ages', () => {
  const now = 1_700_000_000;
  it.each([
    [0, 'just now'],
    [59, 'just now'],
    [60, '1m ago'],
    [3599, '59m ago'],
    [3600, '1h ago'],
    [86_399, '23h ago'],
    [86_400, '1d ago'],
    [604_799, '6d ago'],
  ])('a feed item %i s old reads %s', async (age, text) => {
    const { integrationForms: f } = await loadModules();
    expect(f.itemAge(now - age, now)).toBe(text);
  });

  it('a future item shows its date and time, a week-old one its date', async () => {
    const { integrationForms: f } = await loadModules();
    expect(f.itemAge(now + 86_400, now)).toBe(new Date((now + 86_400) * 1000).toLocaleString());
    expect(f.itemAge(now - 604_800, now)).toBe(new Date((now - 604_800) * 1000).toLocaleDateString());
  });

  it.each([
    [0, 'never'],
    [now - 30, 'just now'],
    [now - 119, '1m ago'],
    [now - 7200, '2h ago'],
    [now - 86_400 * 40, '40d ago'],
  ])('last sync at %i reads %s', async (at, text) => {
    const { integrationForms: f } = await loadModules();
    expect(f.syncAge(at, now)).toBe(text);
  });

  it.each([
    ['https://outlook.test/m/1', true],
    ['HTTP://x.test', true],
    ['message:%3Cabc@x%3E', true],
    ['MESSAGE:x', true],
    ['file:///x', false],
    ['javascript:alert(1)', false],
    ['mailto:a@x', false],
    [null, false],
  ])('%s gets an Open button: %s', async (url, open) => {
    const { integrationForms: f } = await loadModules();
    expect(f.isFeedLink(url)).toBe(open);
  });
});

describe('FeedStore', () => {
  it.each([
    ['today', 'week'],
    ['yesterday', 'yesterday'],
    ['week', 'week'],
  ] as const)('asking with the period %s sends %s', async (period, sent) => {
    shell.json('POST', '/integrations/ask', { status: 'done', answer: 'Reply to **Ana**.', item_count: 2 });
    const { feed } = await loadModules();
    const F = feed.FeedStore;
    F.briefingPeriod = period;
    F.askInput = '  what needs a reply?  ';
    await F.ask();
    expect(shell.requests('POST', '/integrations/ask')[0].body).toEqual({ question: 'what needs a reply?', period: sent });
    expect(F.askAnswer).toBe('Reply to **Ana**.');
  });

  it('a blank question sends nothing', async () => {
    const { feed } = await loadModules();
    feed.FeedStore.askInput = '   ';
    await feed.FeedStore.ask();
    expect(shell.requests()).toHaveLength(0);
  });

  it('refresh with no instances reloads at once, without waiting', async () => {
    shell.json('GET', '/integrations', { integrations: [] }).json('POST', '/sync', { started: true, count: 0 });
    shell.json('GET', '/integrations/items?limit=100', { items: [{ item_id: 'i1' }] });
    const { feed } = await loadModules();
    await feed.FeedStore.refresh(); // fake timers: any wait would never end
    expect(feed.FeedStore.items.map((i) => i.item_id)).toEqual(['i1']);
    expect(shell.requests('GET', '/integrations')).toHaveLength(1);
  });

  it('refresh waits for a sync time above the baseline, then reloads with the filter', async () => {
    let n = 0;
    shell.on('GET', '/integrations', () => ({ status: 200, body: JSON.stringify({ integrations: [withSync(n++ >= 3 ? 2000 : 1000)] }) }));
    shell.json('POST', '/sync', { started: true, count: 1 });
    shell.json('GET', '/integrations/items?limit=100&capability=email', { items: [{ item_id: 'e1' }] });
    const { feed } = await loadModules();
    const F = feed.FeedStore;
    F.capability = 'email';
    const done = F.refresh();
    await vi.advanceTimersByTimeAsync(0);
    expect(F.loading).toBe(true);
    await vi.advanceTimersByTimeAsync(3 * 1500);
    await done;
    expect(n).toBe(4); // the baseline, then three polls
    expect([F.loading, F.items.length, F.error]).toEqual([false, 1, null]);
  });

  it('a briefing job fills the briefing and its count; a failure shows in its card', async () => {
    shell.json('POST', '/integrations/digest', { status: 'running', job_id: 'j1' });
    shell.json('GET', '/jobs/j1', { status: 'done', digest: '## Needs you\n- Ana', item_count: 1, period: 'yesterday' });
    const { feed } = await loadModules();
    const F = feed.FeedStore;
    const done = F.generateBriefing('yesterday');
    await vi.advanceTimersByTimeAsync(1200);
    await done;
    expect(shell.requests('POST', '/integrations/digest')[0].body).toEqual({ period: 'yesterday' });
    expect([F.briefing, F.briefingCount, F.briefingLoading, F.briefingPeriod]).toEqual(['## Needs you\n- Ana', 1, false, 'yesterday']);
    shell.json('POST', '/integrations/digest', { detail: 'no AI provider configured — set one in AI Provider settings' }, 400);
    await F.generateBriefing();
    expect(F.briefingError).toBe('400 {"detail":"no AI provider configured — set one in AI Provider settings"}');
    expect(F.briefing).toBe('## Needs you\n- Ana');
  });

  it.each([
    // [case, the answer's left-out fields, the notice]
    ['with its reason', { unreadable: 3, unreadable_reason: 'the content key is missing from the keyring' }, '3 synced items could not be read: the content key is missing from the keyring'],
    ['one, without a reason', { unreadable: 1 }, '1 synced item could not be read.'],
    ['none', { unreadable: 0 }, ''],
  ])('items that cannot be read are counted with their reason in the feed and the briefing: %s', async (_name, left, notice) => {
    shell.json('GET', '/integrations/items?limit=100', { items: [], ...left });
    shell.json('POST', '/integrations/digest', { status: 'done', digest: '', item_count: 0, period: 'today', ...left });
    const { feed } = await loadModules();
    const F = feed.FeedStore;
    await F.load();
    await F.generateBriefing();
    expect([F.unreadable, F.briefingUnreadable]).toEqual([notice, notice]);
    expect(F.briefingEmpty).toBe(notice ? '' : 'Nothing synced for this period yet.');
  });

  it('setFilter loads only on a change; a failed history load keeps the history', async () => {
    shell.json('GET', '/integrations/items?limit=100&capability=calendar', { items: [] });
    shell.json('GET', '/integrations/briefings', { briefings: [{ id: 'd1', created_at: 1, body: 'x' }] });
    const { feed } = await loadModules();
    const F = feed.FeedStore;
    F.setFilter('calendar');
    F.setFilter('calendar');
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.requests('GET', '/integrations/items?limit=100&capability=calendar')).toHaveLength(1);
    await F.loadBriefings();
    shell.json('GET', '/integrations/briefings', { detail: 'x' }, 500);
    await F.loadBriefings();
    expect(F.briefings.map((b) => b.id)).toEqual(['d1']);
  });
});
