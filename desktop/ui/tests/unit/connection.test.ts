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

  it('refreshes the tasks every 5 s only while connected, ignoring failures', async () => {
    shell.commands.set('get_backend_info', () => INFO);
    shell.json('GET', '/health', { ok: true });
    const mods = await loadModules();
    const c = mods.connection.Connection;
    const refresh = vi.fn(() => Promise.reject(new Error('503 busy')));
    const stop = c.startTaskRefresh(refresh);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(refresh).not.toHaveBeenCalled();
    await c.boot({ afterConnect: [], refreshTasks: async () => {} });
    await vi.advanceTimersByTimeAsync(15_000);
    expect(refresh).toHaveBeenCalledTimes(3);
    stop();
    await vi.advanceTimersByTimeAsync(15_000);
    expect(refresh).toHaveBeenCalledTimes(3);
  });
});
