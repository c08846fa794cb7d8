import { describe, expect, it, vi } from 'vitest';
import { FakeShell, loadModules, useFakeShell } from './harness';

let shell: FakeShell;
const INFO = { host: '127.0.0.1', port: 5555, token: 'tok' };

useFakeShell((s) => {
  shell = s;
  shell.json('POST', '/diagnostics/log', { ok: true });
});

async function loggedEvents(mods: Awaited<ReturnType<typeof loadModules>>) {
  await mods.log.FrontendLog.flush();
  return shell
    .requests('POST', '/diagnostics/log')
    .flatMap((r) => (r.body as { entries: Array<{ event: string; level: string; fields: unknown }> }).entries);
}

describe('boot sequence', () => {
  it('ends in "no-backend" when the shell has no backend info', async () => {
    shell.commands.set('get_backend_info', () => {
      throw 'backend not ready';
    });
    const mods = await loadModules();
    const crashWatch = vi.fn();
    const refreshTasks = vi.fn(async () => {});
    await mods.connection.Connection.boot({ afterConnect: [], crashWatch, refreshTasks });
    expect(mods.connection.Connection.state).toBe('no-backend');
    expect(crashWatch).toHaveBeenCalledOnce();
    expect(refreshTasks).not.toHaveBeenCalled();
    expect(shell.requests('GET', '/health')).toHaveLength(0);
    const unreachable = (await loggedEvents(mods)).filter((e) => e.event === 'backend_unreachable');
    expect(unreachable).toEqual([{ event: 'backend_unreachable', level: 'error', fields: { stage: 'info' } }]);
  });

  it('ends in "offline" after forty unanswered health checks', async () => {
    shell.commands.set('get_backend_info', () => INFO);
    shell.json('GET', '/health', { detail: 'down' }, 503);
    const mods = await loadModules();
    const crashWatch = vi.fn();
    const boot = mods.connection.Connection.boot({ afterConnect: [], crashWatch, refreshTasks: async () => {} });
    await vi.advanceTimersByTimeAsync(39 * 250);
    await boot;
    expect(mods.connection.Connection.state).toBe('offline');
    expect(shell.requests('GET', '/health')).toHaveLength(40);
    expect(crashWatch).toHaveBeenCalledOnce();
    const unreachable = (await loggedEvents(mods)).filter((e) => e.event === 'backend_unreachable');
    expect(unreachable).toEqual([{ event: 'backend_unreachable', level: 'error', fields: { stage: 'health' } }]);
  });

  it('connects, starts every store in order without waiting, and awaits the task refresh last', async () => {
    shell.commands.set('get_backend_info', () => INFO);
    shell.json('GET', '/health', { ok: true, version: '3.0.2' });
    const mods = await loadModules();
    const order: string[] = [];
    const never = () => new Promise(() => {});
    const boot = mods.connection.Connection.boot({
      afterConnect: [
        () => (order.push('recorder'), never()),
        () => order.push('hotkeys'),
        () => (order.push('settings'), Promise.resolve()),
      ],
      refreshTasks: async () => {
        order.push(`tasks while ${mods.connection.Connection.state}`);
      },
    });
    await boot;
    expect(order).toEqual(['recorder', 'hotkeys', 'settings', 'tasks while connected']);
    expect(shell.invocations[0].cmd).toBe('get_backend_info');
  });

  it('lets a failed task refresh reach the caller while staying connected', async () => {
    shell.commands.set('get_backend_info', () => INFO);
    shell.json('GET', '/health', { ok: true });
    const mods = await loadModules();
    await expect(
      mods.connection.Connection.boot({ afterConnect: [], refreshTasks: () => Promise.reject(new Error('500 x')) }),
    ).rejects.toThrow('500 x');
    expect(mods.connection.Connection.state).toBe('connected');
  });

  it('shows the first-launch hint from the fourth second while the shell waits for the backend', async () => {
    shell.commands.set('get_backend_info', () => new Promise((r) => setTimeout(() => r(INFO), 10_000)));
    shell.json('GET', '/health', { ok: true });
    const mods = await loadModules();
    const c = mods.connection.Connection;
    const boot = c.boot({ afterConnect: [], refreshTasks: async () => {} });
    await vi.advanceTimersByTimeAsync(3999);
    expect([c.state, c.firstLaunchHint]).toEqual(['connecting', false]);
    await vi.advanceTimersByTimeAsync(1);
    expect([c.state, c.firstLaunchHint]).toEqual(['connecting', true]);
    await vi.advanceTimersByTimeAsync(6000);
    await boot;
    expect([c.state, c.firstLaunchHint]).toEqual(['connected', false]);
  });

  it('waits as long as the shell does for the backend info (up to 35 s there)', async () => {
    shell.commands.set('get_backend_info', () => new Promise((r) => setTimeout(() => r(INFO), 34_000)));
    shell.json('GET', '/health', { ok: true });
    const mods = await loadModules();
    const boot = mods.connection.Connection.boot({ afterConnect: [], refreshTasks: async () => {} });
    await vi.advanceTimersByTimeAsync(33_999);
    expect(mods.connection.Connection.state).toBe('connecting');
    await vi.advanceTimersByTimeAsync(1);
    await boot;
    expect(mods.connection.Connection.state).toBe('connected');
  });

  it('reads the count of changes before any store starts, then keeps one wait open', async () => {
    shell.commands.set('get_backend_info', () => INFO);
    shell.json('GET', '/health', { ok: true });
    shell.json('GET', '/changes', { feed: 'f1', seq: 3, tasks: 2, recording: 1 });
    shell.on('GET', '/changes?feed=f1&since=3', () => new Promise(() => {}));
    const mods = await loadModules();
    const seenByStores: string[][] = [];
    const paths = () => shell.requests('GET').map((r) => r.path).filter((p) => p.startsWith('/changes'));
    await mods.connection.Connection.boot({
      afterConnect: [() => seenByStores.push(paths())],
      refreshTasks: async () => {},
    });
    expect(seenByStores[0][0]).toBe('/changes');
    await vi.advanceTimersByTimeAsync(120_000);
    expect(paths()).toEqual(['/changes', '/changes?feed=f1&since=3']);
  });
});

describe('changes pushed by the backend', () => {
  /** Scripts the count and answers each wait when the test calls the returned function. */
  function scriptedWaits(first: Record<string, unknown>) {
    shell.commands.set('get_backend_info', () => INFO);
    shell.json('GET', '/health', { ok: true });
    shell.json('GET', '/changes', first);
    const pending: Array<(reply: { status: number; body: string }) => void> = [];
    for (const feed of ['f1', 'f2'])
      for (let seq = 0; seq < 10; seq++)
        shell.on('GET', `/changes?feed=${feed}&since=${seq}`, () => new Promise((r) => pending.push(r)));
    return (status: number, value: unknown) => pending.shift()!({ status, body: JSON.stringify(value) });
  }
  const waits = () => shell.requests('GET').filter((r) => r.path.startsWith('/changes?')).map((r) => r.path);

  it('a moved topic reloads only its followers; another backend process reloads every one', async () => {
    const answer = scriptedWaits({ feed: 'f1', seq: 3, tasks: 2, recording: 1 });
    const mods = await loadModules();
    const c = mods.connection.Connection;
    const tasks = vi.fn(() => Promise.reject(new Error('503 busy')));
    const recording = vi.fn();
    c.followTaskChanges(tasks);
    mods.changes.ChangeWatch.on('recording', recording);
    await c.boot({ afterConnect: [], refreshTasks: async () => {} });
    const cases: Array<[Record<string, unknown>, number, number, string]> = [
      [{ feed: 'f1', seq: 4, tasks: 3, recording: 1 }, 1, 0, '/changes?feed=f1&since=4'],
      [{ feed: 'f1', seq: 5, tasks: 3, recording: 2 }, 1, 1, '/changes?feed=f1&since=5'],
      [{ feed: 'f1', seq: 5, tasks: 3, recording: 2 }, 1, 1, '/changes?feed=f1&since=5'], // the wait ran out
      [{ feed: 'f2', seq: 0, tasks: 0, recording: 0 }, 2, 2, '/changes?feed=f2&since=0'],
    ];
    for (const [mark, taskCalls, recordingCalls, nextWait] of cases) {
      answer(200, mark);
      await vi.advanceTimersByTimeAsync(0);
      expect([tasks.mock.calls.length, recording.mock.calls.length, waits().at(-1)]).toEqual([
        taskCalls,
        recordingCalls,
        nextWait,
      ]);
    }
  });

  it('asks again 5 s after a failed wait; a refused one ends the watch', async () => {
    const answer = scriptedWaits({ feed: 'f1', seq: 3, tasks: 2, recording: 1 });
    const mods = await loadModules();
    await mods.connection.Connection.boot({ afterConnect: [], refreshTasks: async () => {} });
    expect(waits()).toHaveLength(1);
    answer(503, { detail: 'a newer wait for changes took this one\'s place' });
    await vi.advanceTimersByTimeAsync(4999);
    expect(waits()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(waits()).toHaveLength(2);
    answer(404, { detail: 'Not Found' });
    await vi.advanceTimersByTimeAsync(600_000);
    expect(waits()).toHaveLength(2);
  });

  it('changes during a task refresh bring one more refresh after it, not one each', async () => {
    const answer = scriptedWaits({ feed: 'f1', seq: 0, tasks: 0, recording: 0 });
    const mods = await loadModules();
    const ends: Array<() => void> = [];
    const tasks = vi.fn(() => new Promise<void>((r) => ends.push(r)));
    mods.connection.Connection.followTaskChanges(tasks);
    await mods.connection.Connection.boot({ afterConnect: [], refreshTasks: async () => {} });
    for (let seq = 1; seq <= 3; seq++) {
      answer(200, { feed: 'f1', seq, tasks: seq, recording: 0 });
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(tasks).toHaveBeenCalledTimes(1);
    ends.shift()!();
    await vi.advanceTimersByTimeAsync(0);
    expect(tasks).toHaveBeenCalledTimes(2);
    ends.shift()!();
    await vi.advanceTimersByTimeAsync(0);
    expect(tasks).toHaveBeenCalledTimes(2);
  });

  it('a task change does not refresh the tasks before the backend is connected', async () => {
    const answer = scriptedWaits({ feed: 'f1', seq: 0, tasks: 0, recording: 0 });
    const mods = await loadModules();
    const tasks = vi.fn(async () => {});
    mods.connection.Connection.followTaskChanges(tasks);
    void mods.changes.ChangeWatch.start();
    await vi.advanceTimersByTimeAsync(0);
    answer(200, { feed: 'f1', seq: 1, tasks: 1, recording: 0 });
    await vi.advanceTimersByTimeAsync(0);
    expect(tasks).not.toHaveBeenCalled();
  });
});
