import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell, loadModules, useFakeShell } from './harness';

let shell: FakeShell;

useFakeShell((s) => {
  shell = s;
});

beforeEach(() => localStorage.clear());

type Modules = Awaited<ReturnType<typeof loadModules>>;
type Wizard = InstanceType<Modules['wizard']['WizardState']>;

interface EngineScript {
  installed?: boolean;
  running?: boolean;
  models?: readonly string[];
  /** What the pull's status says once it ends. */
  pullEnd?: Record<string, unknown>;
  test?: { status?: number; body: unknown };
}

/**
 * A backend and shell with a local engine that behaves as `script` says; each engine action notes
 * the wizard's step at that moment, so a run's path can be read afterwards.
 */
function scriptEngine(script: EngineScript, wizard: () => Wizard | null) {
  const state = { installed: script.installed ?? true, running: script.running ?? false, models: [...(script.models ?? [])] };
  const seen: Array<[string, string]> = [];
  const note = (what: string) => seen.push([what, wizard()?.step ?? '-']);
  const reply = (value: unknown, status = 200) => ({ status, body: JSON.stringify(value) });
  shell.on('GET', '/engine/status', () => reply({ ...state, active_model: null }));
  shell.on('POST', '/engine/install', () => {
    note('install');
    return reply({ ok: true, started: true });
  });
  shell.on('GET', '/engine/install/status', () => {
    state.installed = true;
    return reply({ active: false, percent: 100, error: null, done: true, installed: true });
  });
  shell.commands.set('start_engine', () => {
    note('start');
    state.running = true;
    return { host: '127.0.0.1', port: 4000 };
  });
  shell.on('POST', '/engine/select-model', (body) => {
    note('select');
    return reply({ ok: true, model: (body as { model: string }).model });
  });
  shell.on('POST', '/engine/pull', (body) => {
    note('pull');
    const model = (body as { model: string }).model;
    if (!script.pullEnd || (!script.pullEnd.error && !script.pullEnd.cancelled)) state.models.push(model);
    return reply({ ok: true, started: true, model });
  });
  shell.on('GET', '/engine/pull/status', () =>
    reply({ active: false, model: null, status: 'success', percent: 100, error: null, done: true, cancelled: false, ...script.pullEnd }),
  );
  shell.on('POST', '/config/llm/test', () => {
    note('test');
    return reply(script.test?.body ?? { ok: true, ms: 42 }, script.test?.status ?? 200);
  });
  return { seen, state };
}

async function runSetUp(m: Modules, w: Wizard, model: string) {
  w.model = model;
  const run = w.downloadAndSetUp();
  await vi.advanceTimersByTimeAsync(m.engine.START_CHECKS * m.engine.START_CHECK_MS + 10_000);
  await run;
  expect(w.busy).toBe(false);
}

describe('OnboardingStore', () => {
  it.each([
    ['not completed', { completed: false, version: 1 }, 200, true],
    ['completed', { completed: true, version: 1 }, 200, false],
    ['a failing backend never traps the user', { detail: 'boom' }, 500, false],
  ])('load: %s', async (_name, body, status, needed) => {
    shell.json('GET', '/config/onboarding', body, status);
    const { onboarding } = await loadModules();
    await onboarding.OnboardingStore.load();
    expect(onboarding.OnboardingStore.needed).toBe(needed);
    expect(onboarding.OnboardingStore.loaded).toBe(true);
  });

  it('a failed completion still hides the wizard for this run', async () => {
    shell.json('GET', '/config/onboarding', { completed: false });
    shell.json('POST', '/config/onboarding/complete', { detail: 'disk full' }, 500);
    const { onboarding } = await loadModules();
    await onboarding.OnboardingStore.load();
    await onboarding.OnboardingStore.complete();
    expect(onboarding.OnboardingStore.needed).toBe(false);
    expect(shell.requests('POST', '/config/onboarding/complete')).toHaveLength(1);
  });
});

describe('onboarding wizard: choosing the model', () => {
  it.each([
    ['a recommendation', { recommended: 'qwen2.5:3b', options: [], ram_bytes: 16 * 2 ** 30 }, 200, 'qwen2.5:3b'],
    ['no recommendation (the route failed)', { detail: 'boom' }, 500, 'llama3.2:3b'],
  ])('Set up with %s', async (_name, body, status, model) => {
    shell.json('GET', '/engine/recommend', body, status);
    const m = await loadModules();
    const w = new m.wizard.WizardState();
    await w.setUp();
    expect(w.step).toBe('model');
    expect(w.model).toBe(model);
    expect(w.recommendation).toEqual(status === 200 ? body : null);
  });
});

describe('onboarding wizard: the set-up run', () => {
  it.each([
    [
      'an installed, running engine goes straight to the download',
      { running: true },
      'qwen2.5:3b',
      [['select', 'model'], ['pull', 'download'], ['test', 'verify']],
    ],
    [
      'a missing engine is installed, started and given the model',
      { installed: false },
      'qwen2.5:3b',
      [['install', 'install'], ['start', 'install'], ['select', 'install'], ['pull', 'download'], ['test', 'verify']],
    ],
    [
      '"llama3.2" beside "llama3.2:latest" needs no download',
      { running: true, models: ['llama3.2:latest'] },
      'llama3.2',
      [['select', 'model'], ['test', 'verify']],
    ],
    [
      '"llama3.2:latest" beside "llama3.2" needs no download either',
      { running: true, models: ['llama3.2'] },
      ' llama3.2:latest ',
      [['select', 'model'], ['test', 'verify']],
    ],
  ] as const)('%s', async (_name, script, model, path) => {
    const m = await loadModules();
    let w: Wizard | null = null;
    const { seen } = scriptEngine(script, () => w);
    w = new m.wizard.WizardState();
    w.step = 'model';
    await runSetUp(m, w, model);
    expect(seen).toEqual(path);
    expect(w.step).toBe('done');
    expect(w.latency).toBe(42);
    expect(w.errorText).toBe('');
    expect(shell.requests('POST', '/engine/select-model')[0].body).toEqual({ model: model.trim() });
  });

  it('a cancelled download goes back to the choice, model kept, no error', async () => {
    const m = await loadModules();
    let w: Wizard | null = null;
    scriptEngine({ running: true, pullEnd: { cancelled: true, status: 'cancelled' } }, () => w);
    w = new m.wizard.WizardState();
    w.step = 'model';
    await runSetUp(m, w, 'gemma2:2b');
    expect([w.step, w.model, w.errorText]).toEqual(['model', 'gemma2:2b', '']);
    expect(shell.requests('POST', '/config/llm/test')).toHaveLength(0);
  });

  it.each([
    ['the install fails', { installed: false }, () => shell.json('POST', '/engine/install', { detail: 'disk full' }, 507), '507 {"detail":"disk full"}'],
    ['the engine does not start', {}, () => shell.commands.set('start_engine', () => Promise.reject('no engine program found')), 'no engine program found'],
    ['the model choice is refused', { running: true }, () => shell.json('POST', '/engine/select-model', { detail: 'model is required' }, 400), '400 {"detail":"model is required"}'],
    ['the download fails', { running: true, pullEnd: { error: 'manifest unknown' } }, () => {}, 'manifest unknown'],
    ['the test prompt answers ok false', { running: true }, () => shell.json('POST', '/config/llm/test', { ok: false, error: 'needs more memory' }), 'needs more memory'],
    ['the test prompt answers ok false without a reason', { running: true }, () => shell.json('POST', '/config/llm/test', { ok: false }), "the model didn't respond to a test prompt"],
    ['the test call fails', { running: true }, () => shell.json('POST', '/config/llm/test', { detail: 'boom' }, 500), '500 {"detail":"boom"}'],
  ] as const)('%s: the error step with its text; Try again keeps the model', async (_name, script, fault, text) => {
    const m = await loadModules();
    let w: Wizard | null = null;
    scriptEngine(script, () => w);
    fault();
    w = new m.wizard.WizardState();
    w.step = 'model';
    await runSetUp(m, w, 'phi3:mini');
    expect([w.step, w.errorText]).toEqual(['error', text]);
    w.tryAgain();
    expect([w.step, w.model]).toEqual(['model', 'phi3:mini']);
  });

  it('is ignored while a run is in progress, and Back waits for it', async () => {
    const m = await loadModules();
    let w: Wizard | null = null;
    scriptEngine({ running: true }, () => w);
    let release: () => void = () => {};
    shell.on('POST', '/config/llm/test', () => new Promise((r) => (release = () => r({ status: 200, body: '{"ok":true,"ms":7}' }))));
    w = new m.wizard.WizardState();
    w.step = 'model';
    w.model = 'qwen2.5:3b';
    const first = w.downloadAndSetUp();
    await vi.advanceTimersByTimeAsync(5000);
    expect(w.step).toBe('verify');
    await w.downloadAndSetUp();
    w.back();
    expect(w.step).toBe('verify');
    release();
    await first;
    expect(shell.requests('POST', '/engine/select-model')).toHaveLength(1);
    expect([w.step, w.latency]).toEqual(['done', 7]);
  });
});

describe('onboarding wizard: leaving it', () => {
  it.each(['none', 'settings'] as const)('a hosted provider instead (panel %s) completes onboarding and opens the provider settings', async (panel) => {
    shell.json('GET', '/config/onboarding', { completed: false });
    shell.json('POST', '/config/onboarding/complete', { ok: true, completed: true });
    const m = await loadModules();
    await m.onboarding.OnboardingStore.load();
    m.panel.PanelStore.current = panel;
    m.settings.SettingsStore.category = 'storage';
    await new m.wizard.WizardState().useHostedProvider();
    expect(m.onboarding.OnboardingStore.needed).toBe(false);
    expect(shell.requests('POST', '/config/onboarding/complete')).toHaveLength(1);
    expect(m.panel.PanelStore.current).toBe('settings');
    expect(m.settings.SettingsStore.category).toBe('provider');
    expect(m.settings.SettingsStore.providerPending).toBe(true);
  });

  it.each([
    ['leaves Settings with nothing saved: the notice shows then', false, true],
    ['switched saving on meanwhile: the notice never shows', true, false],
  ])('the save notice waits while the user sets up their key; %s', async (_name, savedMeanwhile, shownAfter) => {
    shell.json('GET', '/config/onboarding', { completed: false });
    shell.json('POST', '/config/onboarding/complete', { ok: true, completed: true });
    shell.json('GET', '/config/storage', { save_transcripts: false, save_recordings: false });
    const m = await loadModules();
    const { OnboardingStore: O, SaveNotice: N } = m.onboarding;
    const observe = () => N.observe(O.needed, O.loaded);
    observe();
    await O.load();
    observe();
    await new m.wizard.WizardState().useHostedProvider();
    observe();
    await vi.advanceTimersByTimeAsync(0);
    expect([N.open, N.shown]).toEqual([true, false]);
    if (savedMeanwhile) m.settings.SettingsStore.saveRecordings = true;
    m.panel.PanelStore.close();
    expect(N.shown).toBe(shownAfter);
  });
});

describe('onboarding wizard: Load now', () => {
  const STATUS = '/models/download/status?model=small.en&engine=whisper';

  async function startLoad(statuses: Array<Record<string, unknown>>) {
    shell.json('GET', '/config/onboarding', { completed: false });
    shell.json('POST', '/config/onboarding/complete', { ok: true, completed: true });
    shell.json('POST', '/engine/warm', { ok: true, warmed: true });
    shell.json('POST', '/models/download', { model: 'small.en', engine: 'whisper', status: 'downloading', error: null });
    let polls = 0;
    shell.on('GET', STATUS, () => {
      const answer = statuses[Math.min(polls++, statuses.length - 1)];
      return { status: 200, body: JSON.stringify({ model: 'small.en', engine: 'whisper', error: null, cached: false, ...answer }) };
    });
    const m = await loadModules();
    await m.onboarding.OnboardingStore.load();
    const w = new m.wizard.WizardState();
    w.step = 'done';
    const run = w.loadNow();
    await vi.advanceTimersByTimeAsync(0);
    return { m, w, run, polls: () => polls };
  }

  it('shows the figures as they come, then finishes onboarding', async () => {
    const { m, w, run } = await startLoad([
      { status: 'downloading', downloaded_mb: null },
      { status: 'downloading', downloaded_mb: 233 },
      { status: 'downloading', downloaded_mb: 465.9 },
      { status: 'downloading', downloaded_mb: 520 },
      { status: 'done', downloaded_mb: 466, cached: true },
    ]);
    expect([w.warmUp, w.downloaded, w.warmUpPercent]).toEqual(['loading', null, null]);
    expect(shell.requests('POST', '/engine/warm')).toHaveLength(1);
    expect(shell.requests('POST', '/models/download')[0].body).toEqual({ model: 'small.en', engine: 'whisper' });
    const seen: Array<[number | null, number | null]> = [];
    for (let i = 0; i < 4; i++) {
      await vi.advanceTimersByTimeAsync(m.wizard.WARM_POLL_MS);
      seen.push([w.downloaded, w.warmUpPercent]);
    }
    expect(seen).toEqual([[null, null], [233, 50], [465.9, 99], [520, 99]]);
    expect(m.onboarding.OnboardingStore.needed).toBe(true);
    await vi.advanceTimersByTimeAsync(m.wizard.WARM_POLL_MS);
    await run;
    expect(m.onboarding.OnboardingStore.needed).toBe(false);
    expect(shell.requests('GET', '/config/storage')).toHaveLength(1); // the settings were read again
    expect(w.warmUpError).toBe('');
  });

  it('a 409 from the download start is shown and both buttons come back', async () => {
    shell.json('POST', '/models/download', { detail: "already downloading 'medium.en'" }, 409);
    const m = await loadModules();
    const w = new m.wizard.WizardState();
    w.step = 'done';
    shell.json('POST', '/engine/warm', { ok: true });
    await w.loadNow();
    expect([w.warmUp, w.warmUpError]).toEqual(['idle', `409 {"detail":"already downloading 'medium.en'"}`]);
    expect(shell.requests('POST', '/config/onboarding/complete')).toHaveLength(0);
  });

  it.each([
    ['a failure reported by the status', [{ status: 'downloading', downloaded_mb: 10 }, { status: 'error', error: 'disk full' }], 2, 'disk full'],
    ['the backend no longer knowing the download', [{ status: 'downloading', downloaded_mb: 10 }, { status: 'idle', downloaded_mb: 10 }], 2, null],
  ] as const)('%s ends it as a failure', async (_name, statuses, polls, text) => {
    const { m, w, run } = await startLoad([...statuses]);
    await vi.advanceTimersByTimeAsync(polls * m.wizard.WARM_POLL_MS);
    await run;
    expect([w.warmUp, w.warmUpError]).toEqual(['idle', text ?? m.wizard.WARM_LOST_TEXT]);
    expect(m.onboarding.OnboardingStore.needed).toBe(true);
  });

  it('a download that never ends stops at the time limit', async () => {
    const { m, w, run, polls } = await startLoad([{ status: 'downloading', downloaded_mb: 3 }]);
    await vi.advanceTimersByTimeAsync(m.wizard.WARM_LIMIT_MS - m.wizard.WARM_POLL_MS);
    expect(w.warmUp).toBe('loading');
    await vi.advanceTimersByTimeAsync(2 * m.wizard.WARM_POLL_MS);
    await run;
    expect([w.warmUp, w.warmUpError]).toEqual(['idle', m.wizard.WARM_TIMEOUT_TEXT]);
    expect(polls()).toBe(Math.floor(m.wizard.WARM_LIMIT_MS / m.wizard.WARM_POLL_MS));
    // the user may try again
    shell.on('GET', STATUS, () => ({ status: 200, body: JSON.stringify({ status: 'done', cached: true, downloaded_mb: 466 }) }));
    const again = w.loadNow();
    await vi.advanceTimersByTimeAsync(m.wizard.WARM_POLL_MS);
    await again;
    expect(m.onboarding.OnboardingStore.needed).toBe(false);
  });
});

describe('save notice after onboarding', () => {
  /** Runs the root's rule over one start: load, then (if it was needed) completion. */
  async function oneRun({ completed = false, saving = false } = {}) {
    shell.json('GET', '/config/onboarding', { completed });
    shell.json('POST', '/config/onboarding/complete', { ok: true, completed: true });
    shell.json('GET', '/config/storage', { save_transcripts: saving, save_recordings: false });
    const m = await loadModules();
    const { OnboardingStore: O, SaveNotice: N } = m.onboarding;
    const observe = () => N.observe(O.needed, O.loaded);
    observe();
    await O.load();
    observe();
    if (O.needed) {
      await O.complete();
      observe();
    }
    await vi.advanceTimersByTimeAsync(0);
    return m;
  }

  it('opens once when nothing is saved; a later onboarding in this browser never shows it', async () => {
    const first = await oneRun();
    expect(first.onboarding.SaveNotice.open).toBe(true);
    expect(localStorage.getItem('cv_save_notice_seen')).toBe('1');
    const second = await oneRun();
    expect(second.onboarding.SaveNotice.open).toBe(false);
  });

  it.each([
    ['saving is on: never shown, and never later either', { saving: true }, false, '1'],
    ['onboarding done in an earlier run', { completed: true }, false, null],
  ])('%s', async (_name, run, open, stored) => {
    const m = await oneRun(run);
    expect(m.onboarding.SaveNotice.open).toBe(open);
    expect(localStorage.getItem('cv_save_notice_seen')).toBe(stored);
  });

  it('blocked storage: shown, nothing breaks', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('blocked', 'SecurityError');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('blocked', 'SecurityError');
    });
    const m = await oneRun();
    expect(m.onboarding.SaveNotice.open).toBe(true);
  });

  it.each(['none', 'settings'] as const)('Open Settings (panel %s) opens the storage settings', async (panel) => {
    const m = await oneRun();
    m.panel.PanelStore.current = panel;
    await m.onboarding.SaveNotice.openSettings();
    expect(m.panel.PanelStore.current).toBe('settings');
    expect(m.settings.SettingsStore.category).toBe('storage');
    expect(m.onboarding.SaveNotice.open).toBe(false);
  });
});
