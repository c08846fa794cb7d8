import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell, loadModules, removeShell, useFakeShell } from './harness';

let shell: FakeShell;
const ADDRESS = 'help@brelvo.test';

useFakeShell((s) => {
  shell = s;
  shell.commands.set('plugin:app|support_email', () => ADDRESS);
  shell.commands.set('acknowledge_crash', () => null);
  shell.commands.set('reveal_path', () => null);
  shell.commands.set('plugin:opener|open_url', () => null);
  shell.json('POST', '/diagnostics/verbose-session', { ok: true });
  shell.json('PUT', '/config/diagnostics', { ok: true });
});

beforeEach(() => localStorage.clear());

const called = (cmd: string) => shell.invocations.filter((i) => i.cmd === cmd);
const opened = () => called('plugin:opener|open_url').map((i) => i.args.url as string);
const settled = () => vi.advanceTimersByTimeAsync(0);

/** A store whose crash watch has run against `crash` (the answer of `crash_state`). */
async function watched(crash: unknown, settings: Record<string, unknown> = {}) {
  shell.json('GET', '/config/diagnostics', { usage_stats_enabled: false, crash_prompt_enabled: true, ...settings });
  shell.commands.set('crash_state', () => crash);
  const { diagnostics } = await loadModules();
  await diagnostics.DiagnosticsStore.initCrashWatch();
  await settled();
  return diagnostics;
}

describe('DiagnosticsStore settings', () => {
  it.each([
    [0, 14],
    ['0', 14],
    ['', 14],
    ['abc', 14],
    [Number.NaN, 14],
    [null, 14],
    [30, 30],
    ['7', 7],
  ])('retention %j is saved as %i', async (given, saved) => {
    const { diagnostics } = await loadModules();
    const D = diagnostics.DiagnosticsStore;
    D.retentionDays = given as number;
    await D.save();
    expect(shell.requests('PUT', '/config/diagnostics').at(-1)?.body).toEqual({
      usage_stats_enabled: false,
      crash_prompt_enabled: true,
      verbose: false,
      retention_days: saved,
    });
  });

  it('loads the settings, defaults for what is absent, and keeps them on a failed load', async () => {
    shell.json('GET', '/config/diagnostics', { usage_stats_enabled: 1, verbose: true, logs_dir: '/l' });
    const { diagnostics } = await loadModules();
    const D = diagnostics.DiagnosticsStore;
    await D.load();
    expect([D.usageStatsEnabled, D.crashPromptEnabled, D.verbose, D.retentionDays, D.consentedAt, D.logsDir, D.loaded]).toEqual(
      [false, true, true, 14, null, '/l', true],
    );
    shell.json('GET', '/config/diagnostics', { detail: 'down' }, 500);
    D.verbose = false;
    await D.load();
    expect(D.verbose).toBe(false);
  });

  it.each([
    ['true', true],
    ['false', false],
    [null, false],
    ['"yes"', false],
    ['{broken', false],
  ])('times in local time: stored %j reads as %j', async (stored, value) => {
    if (stored !== null) localStorage.setItem('diagnostics.logTimeLocal.v1', stored);
    const { diagnostics } = await loadModules();
    expect(diagnostics.DiagnosticsStore.timeLocal).toBe(value);
  });

  it('writes the time choice back, and a blocked storage only loses the memory of it', async () => {
    const { diagnostics } = await loadModules();
    const D = diagnostics.DiagnosticsStore;
    D.timeLocal = true;
    expect(localStorage.getItem('diagnostics.logTimeLocal.v1')).toBe('true');
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('blocked', 'SecurityError');
    });
    D.timeLocal = false;
    expect(D.timeLocal).toBe(false);
  });
});

describe('DiagnosticsStore live log', () => {
  it('asks with the filters in order and applies only the newest answer', async () => {
    const answers: Array<(reply: { status: number; body: string }) => void> = [];
    const paths: string[] = [];
    const logs = (_: unknown, path: string) => {
      paths.push(path);
      return new Promise<{ status: number; body: string }>((resolve) => answers.push(resolve));
    };
    shell.on('GET', '/diagnostics/logs?limit=300', logs);
    shell.on('GET', '/diagnostics/logs?limit=300&level=warn&source=shell&q=a+b%26c', logs);
    shell.on('GET', '/diagnostics/logs?limit=300&level=warn&source=shell&q=a', logs);
    const { diagnostics } = await loadModules();
    const D = diagnostics.DiagnosticsStore;
    const first = D.refreshFeed();
    D.levelFilter = 'warn';
    D.sourceFilter = 'shell';
    D.search = '  a ';
    const second = D.refreshFeed();
    D.search = 'a b&c ';
    const third = D.refreshFeed();
    await settled();
    expect(paths).toHaveLength(3);
    // The newest answers first; the two older ones, a success and a failure, come after it.
    answers[2]({ status: 200, body: JSON.stringify({ entries: [{ event: 'third' }] }) });
    await third;
    answers[0]({ status: 200, body: JSON.stringify({ entries: [{ event: 'first' }] }) });
    answers[1]({ status: 500, body: '{"detail":"late"}' });
    await Promise.all([first, second]);
    expect(D.entries).toEqual([{ event: 'third' }]);
    expect(D.feedError).toBe('');
  });

  it('keeps the entries on a failure and clears the error on the next success', async () => {
    shell.json('GET', '/diagnostics/logs?limit=300', { entries: [{ event: 'a' }] });
    const { diagnostics } = await loadModules();
    const D = diagnostics.DiagnosticsStore;
    await D.refreshFeed();
    shell.down = 'backend not ready';
    await D.refreshFeed();
    expect([D.entries, D.feedError]).toEqual([[{ event: 'a' }], 'backend not ready']);
    shell.down = null;
    shell.json('GET', '/diagnostics/logs?limit=300', {});
    await D.refreshFeed();
    expect([D.entries, D.feedError]).toEqual([[], '']);
  });

  it.each([
    ['', false, '??'],
    ['', true, '??'],
    ['2025-03-01T09:08:07.123456+00:00', false, '09:08:07.123'],
    // a text that does not parse shows the UTC slice in local mode too
    ['2025-13-45T25:61:00.999Z?', true, '25:61:00.999'],
  ])('entry time of %j (local %j) is %j', async (ts, local, shown) => {
    const { diagnostics } = await loadModules();
    expect(diagnostics.entryTime(ts, local)).toBe(shown);
  });

  it('cuts the fields to 160 characters', async () => {
    const { diagnostics } = await loadModules();
    const long = diagnostics.entryFields({ text: 'x'.repeat(200) });
    expect(long).toBe(`${JSON.stringify({ text: 'x'.repeat(200) }).slice(0, 160)}…`);
    expect(diagnostics.entryFields({ a: 1 })).toBe('{"a":1}');
    expect(diagnostics.entryFields({})).toBe('');
  });
});

describe('DiagnosticsStore bundle export', () => {
  it.each([
    ['the backend writes it', true, null, 'Saved to /b/backend.zip', '/b/backend.zip'],
    ['the shell writes it', false, null, 'Saved to /s/shell.zip', '/s/shell.zip'],
    ['neither can', false, 'disk full', 'Export failed: disk full', null],
  ])('%s', async (_name, backendOk, shellFails, status, path) => {
    if (backendOk) shell.json('POST', '/diagnostics/export', { ok: true, path: '/b/backend.zip' });
    else shell.json('POST', '/diagnostics/export', { detail: 'could not write the bundle' }, 500);
    shell.commands.set('export_diagnostics_bundle', () => {
      if (shellFails) throw shellFails;
      return '/s/shell.zip';
    });
    const { diagnostics } = await loadModules();
    const D = diagnostics.DiagnosticsStore;
    expect(await D.exportBundle()).toBe(path);
    await settled();
    expect(D.exportStatus).toBe(status);
    expect(called('reveal_path').map((i) => i.args)).toEqual(path ? [{ path }] : []);
    expect(called('export_diagnostics_bundle')).toHaveLength(backendOk ? 0 : 1);
  });

  it('in browser mode a failed backend export reports "no backend" and asks no shell', async () => {
    removeShell();
    const { diagnostics } = await loadModules();
    const D = diagnostics.DiagnosticsStore;
    vi.stubGlobal('fetch', () => Promise.reject(new TypeError('Failed to fetch')));
    expect(await D.exportBundle()).toBeNull();
    expect(D.exportStatus).toBe('Export failed: no backend');
    await D.initCrashWatch();
    expect(D.crashOpen).toBe(false);
    vi.unstubAllGlobals();
  });
});

describe('DiagnosticsStore crash dialog', () => {
  it.each([
    ['panic', 'The app hit an internal error and crashed.'],
    ['sidecar_died', "The app's background service stopped unexpectedly."],
    ['unclean_shutdown', "The app didn't shut down cleanly last time."],
    ['engine_died', "The app didn't shut down cleanly last time."],
    [null, "The app didn't shut down cleanly last time."],
  ])('kind %j opens with %j', async (kind, sentence) => {
    const diagnostics = await watched({ crashed: true, reports: 1, last_kind: kind });
    const D = diagnostics.DiagnosticsStore;
    expect([D.crashOpen, D.crashKind]).toEqual([true, kind]);
    expect(diagnostics.crashSentence(D.crashKind)).toBe(sentence);
  });

  it('with the prompt switched off nothing opens and nothing is acknowledged', async () => {
    const diagnostics = await watched({ crashed: true, reports: 1, last_kind: 'panic' }, { crash_prompt_enabled: false });
    shell.emit('sidecar-died', 1);
    expect(diagnostics.DiagnosticsStore.crashOpen).toBe(false);
    expect(called('acknowledge_crash')).toHaveLength(0);
  });

  it('"sidecar-died" opens it and "backend-restored" closes it without acknowledging', async () => {
    const diagnostics = await watched({ crashed: false, reports: 0, last_kind: null });
    const D = diagnostics.DiagnosticsStore;
    expect(D.crashOpen).toBe(false);
    shell.emit('sidecar-died', 137);
    expect([D.crashOpen, D.crashKind]).toEqual([true, 'sidecar_died']);
    shell.emit('backend-restored');
    await settled();
    expect(D.crashOpen).toBe(false);
    expect(called('acknowledge_crash')).toHaveLength(0);
    expect(shell.requests('POST', '/diagnostics/verbose-session')).toHaveLength(0);
  });

  it.each([
    ['boxes as they start', true, false, 1, 0],
    ['both boxes changed', false, true, 0, 1],
  ])('closing with %s', async (_name, verbose, dontAsk, verboseCalls, saves) => {
    const diagnostics = await watched({ crashed: true, reports: 1, last_kind: 'panic' });
    const D = diagnostics.DiagnosticsStore;
    D.crashVerboseNextSession = verbose;
    D.crashDontAskAgain = dontAsk;
    D.crashDismiss();
    await settled();
    expect(D.crashOpen).toBe(false);
    expect(shell.requests('POST', '/diagnostics/verbose-session').map((r) => r.body)).toEqual(
      Array(verboseCalls).fill({ enabled: true }),
    );
    const saved = shell.requests('PUT', '/config/diagnostics');
    expect(saved).toHaveLength(saves);
    if (saves) expect(saved[0].body).toMatchObject({ crash_prompt_enabled: false });
    expect(called('acknowledge_crash')).toHaveLength(1);
  });

  it('"Export & email…" mails the revealed bundle and stays open on its path until closed', async () => {
    shell.json('POST', '/diagnostics/export', { ok: true, path: '/home/u/Downloads/brelvo-logs-1.zip' });
    const diagnostics = await watched({ crashed: true, reports: 0, last_kind: null });
    const D = diagnostics.DiagnosticsStore;
    await D.crashExportAndShare();
    await settled();
    const body =
      'The app crashed (unknown).\n\nPlease attach the log bundle that was just revealed:\n' +
      '/home/u/Downloads/brelvo-logs-1.zip\n\nWhat I was doing when it happened:\n';
    expect(opened()).toEqual([
      `mailto:${ADDRESS}?subject=%5BBrelvo%5D%20Crash%20report&body=${encodeURIComponent(body)}`,
    ]);
    expect([D.crashOpen, D.crashSavedPath, D.exportStatus]).toEqual([
      true,
      '/home/u/Downloads/brelvo-logs-1.zip',
      'Saved to /home/u/Downloads/brelvo-logs-1.zip',
    ]);
    expect(called('acknowledge_crash')).toHaveLength(0);
    D.crashDismiss();
    expect(D.crashOpen).toBe(false);
    expect(called('acknowledge_crash')).toHaveLength(1);
  });

  it('a failed export opens no crash mail and leaves the failure in the open dialog', async () => {
    shell.json('POST', '/diagnostics/export', { detail: 'x' }, 500);
    shell.commands.set('export_diagnostics_bundle', () => {
      throw 'cannot create the file';
    });
    const diagnostics = await watched({ crashed: true, reports: 1, last_kind: 'panic' });
    const D = diagnostics.DiagnosticsStore;
    await D.crashExportAndShare();
    await settled();
    expect(opened()).toEqual([]);
    expect([D.crashOpen, D.crashSavedPath, D.exportStatus]).toEqual([true, '', 'Export failed: cannot create the file']);
    D.crashDismiss();
    expect(called('acknowledge_crash')).toHaveLength(1);
  });

  it('a status left by an earlier export is not shown when the dialog opens', async () => {
    shell.json('POST', '/diagnostics/export', { ok: true, path: '/d/old.zip' });
    const diagnostics = await watched({ crashed: false, reports: 0, last_kind: null });
    const D = diagnostics.DiagnosticsStore;
    await D.exportBundle();
    shell.emit('sidecar-died', 1);
    expect([D.crashOpen, D.exportStatus, D.crashSavedPath]).toEqual([true, '', '']);
  });
});

describe('DiagnosticsStore feedback', () => {
  it.each([
    // [kind, include logs, export works, subject, body]
    ['bug', true, true, 'Bug report', 'What happened / what I expected:\nIt broke & then? #1 100%\n\nPlease attach the log bundle that was just revealed:\n/d/b.zip\n'],
    ['bug', true, false, 'Bug report', 'What happened / what I expected:\nIt broke & then? #1 100%\n'],
    ['bug', false, true, 'Bug report', 'What happened / what I expected:\nIt broke & then? #1 100%\n'],
    ['feedback', false, true, 'Feedback', 'Feedback:\nIt broke & then? #1 100%\n'],
  ] as const)('%s, logs %j, export %j', async (kind, include, exportOk, subject, body) => {
    if (exportOk) shell.json('POST', '/diagnostics/export', { ok: true, path: '/d/b.zip' });
    else shell.json('POST', '/diagnostics/export', { detail: 'x' }, 500);
    shell.commands.set('export_diagnostics_bundle', () => {
      throw 'no room';
    });
    const { diagnostics } = await loadModules();
    const D = diagnostics.DiagnosticsStore;
    await D.loadSupportAddress();
    D.openFeedback(kind);
    expect([D.feedbackOpen, D.feedbackIncludeLogs]).toEqual([true, kind === 'bug']);
    D.feedbackIncludeLogs = include;
    await D.sendFeedback('It broke & then? #1 100%');
    const [url] = opened();
    expect(opened()).toHaveLength(1);
    expect(url.startsWith(`mailto:${ADDRESS}?subject=`)).toBe(true);
    const query = new URLSearchParams(url.slice(url.indexOf('?') + 1).replace(/\+/g, '%2B'));
    expect(query.get('subject')).toBe(`[Brelvo] ${subject}`);
    expect(query.get('body')).toBe(body);
    expect(url).not.toMatch(/[ &#?]It|broke |\n/);
    expect(called('export_diagnostics_bundle')).toHaveLength(include && !exportOk ? 1 : 0);
    expect([D.feedbackOpen, D.feedbackStatus]).toEqual([false, '']);
  });

  it('without a support address no mail opens and the dialog says why', async () => {
    shell.commands.set('plugin:app|support_email', () => '');
    const { diagnostics } = await loadModules();
    const D = diagnostics.DiagnosticsStore;
    await D.loadSupportAddress();
    D.openFeedback('feedback');
    await D.sendFeedback('hello');
    expect(opened()).toEqual([]);
    expect(D.feedbackOpen).toBe(true);
    expect(D.feedbackStatus).toMatch(/No support address/);
  });
});
