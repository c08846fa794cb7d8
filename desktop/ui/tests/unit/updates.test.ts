import { describe, expect, it, vi } from 'vitest';
import { FakeShell, removeShell, useFakeShell } from './harness';

let shell: FakeShell;
useFakeShell((s) => {
  shell = s;
});

async function load() {
  vi.resetModules();
  return {
    updater: await import('../../src/lib/updates/updater-store.svelte'),
    whatsNew: await import('../../src/lib/updates/whats-new.svelte'),
    notes: await import('../../src/lib/updates/release-notes'),
    log: await import('../../src/lib/core/frontend-log'),
  };
}

const logged = async (log: Awaited<ReturnType<typeof load>>['log']) => {
  const sent: string[] = [];
  shell.on('POST', '/diagnostics/log', (body) => {
    for (const e of (body as { entries: Array<{ event: string }> }).entries) sent.push(e.event);
    return { status: 200, body: '{}' };
  });
  await log.FrontendLog.flush();
  return sent;
};

describe('UpdaterStore', () => {
  it('reads the version once and ignores a failing read', async () => {
    const { updater } = await load();
    shell.commands.set('plugin:app|version', () => {
      throw 'no app plugin';
    });
    await updater.UpdaterStore.init();
    expect(updater.UpdaterStore.currentVersion).toBe('');
    shell.commands.set('plugin:app|version', () => '3.0.2');
    await updater.UpdaterStore.init();
    await updater.UpdaterStore.init();
    expect(updater.UpdaterStore.currentVersion).toBe('3.0.2');
    expect(shell.invocations.filter((i) => i.cmd === 'plugin:app|version')).toHaveLength(2);
  });

  type Answer = () => { rid: number; version: string; body?: string } | null;
  it.each<[string, Answer, string, string, string]>([
    ['an offer', () => ({ rid: 4, version: '3.0.3', body: '## New\nthings' }), 'available', '', 'update_available'],
    ['an offer without notes', () => ({ rid: 4, version: '3.0.3' }), 'available', '', 'update_available'],
    ['nothing newer', () => null, 'uptodate', '', 'update_check_uptodate'],
    [
      'a failure',
      (): null => {
        throw 'no update server is configured in this build';
      },
      'error',
      "Couldn't check for updates: no update server is configured in this build",
      'update_check_failed',
    ],
  ])('check with %s', async (_name, answer, phase, error, event) => {
    const { updater, log } = await load();
    const U = updater.UpdaterStore;
    let release: (() => void) | null = null;
    shell.commands.set(
      'plugin:updater|check',
      () =>
        new Promise((resolve, reject) => {
          release = () => {
            try {
              resolve(answer());
            } catch (e) {
              reject(e);
            }
          };
        }),
    );
    const done = U.check();
    expect(U.phase).toBe('checking');
    await vi.waitUntil(() => release !== null);
    release!();
    await done;
    expect(U.phase).toBe(phase);
    expect(U.error).toBe(error);
    if (phase === 'available') {
      expect(U.newVersion).toBe('3.0.3');
      expect(U.notes).toBe(answer()?.body ?? '');
    }
    expect(await logged(log)).toEqual([event]);
  });

  it('outside the desktop a check ends at once in the desktop-only error', async () => {
    removeShell();
    const { updater } = await load();
    expect(updater.UpdaterStore.supported).toBe(false);
    await updater.UpdaterStore.check();
    expect(updater.UpdaterStore.phase).toBe('error');
    expect(updater.UpdaterStore.error).toBe('In-app updates are only available in the desktop app.');
  });

  async function offered() {
    const modules = await load();
    shell.commands.set('plugin:updater|check', () => ({ rid: 9, version: '3.0.3', body: 'notes' }));
    await modules.updater.UpdaterStore.check();
    return modules;
  }

  it('downloads with progress, installs, logs and relaunches', async () => {
    const { updater, log } = await offered();
    const U = updater.UpdaterStore;
    let finish: (() => void) | null = null;
    let events = 0;
    shell.commands.set('plugin:updater|download_and_install', (args) => {
      expect(args.rid).toBe(9);
      events = args.onEvent as number;
      return new Promise<null>((r) => (finish = () => r(null)));
    });
    shell.commands.set('plugin:process|restart', () => null);
    const done = U.downloadAndInstall();
    expect(U.phase).toBe('downloading');
    expect(U.progress).toBe(0);
    await vi.waitUntil(() => finish !== null);
    shell.send(events, { event: 'Started', data: { contentLength: 2_000_000 } });
    shell.send(events, { event: 'Progress', data: { chunkLength: 1_000_000 } });
    shell.send(events, { event: 'Progress', data: { chunkLength: 500_000 } });
    expect(U.progress).toBe(75);
    shell.send(events, { event: 'Progress', data: { chunkLength: 900_000 } });
    expect(U.progress).toBe(100); // more than announced never shows more than 100
    shell.send(events, { event: 'Finished' });
    finish!();
    await done;
    expect(U.phase).toBe('ready');
    expect(shell.invocations.map((i) => i.cmd)).toContain('plugin:process|restart');
    const sent = shell.requests('POST', '/diagnostics/log').flatMap((r) => (r.body as { entries: Array<{ event: string; fields: unknown }> }).entries);
    expect(sent.map((e) => [e.event, e.fields])).toContainEqual(['update_installed', { version: '3.0.3' }]);
    expect(await logged(log)).toEqual([]);
  });

  it('without a size the bar stays at 0 until Finished', async () => {
    const { updater } = await offered();
    const U = updater.UpdaterStore;
    let events = 0;
    let finish: (() => void) | null = null;
    shell.commands.set('plugin:updater|download_and_install', (args) => {
      events = args.onEvent as number;
      return new Promise<null>((r) => (finish = () => r(null)));
    });
    shell.commands.set('plugin:process|restart', () => null);
    const done = U.downloadAndInstall();
    await vi.waitUntil(() => finish !== null);
    shell.send(events, { event: 'Started', data: {} });
    shell.send(events, { event: 'Progress', data: { chunkLength: 4096 } });
    expect(U.progress).toBeNull();
    shell.send(events, { event: 'Finished' });
    expect(U.progress).toBe(100);
    finish!();
    await done;
  });

  it('a refused package ends in the updater message and logs the failure', async () => {
    const { updater, log } = await offered();
    const U = updater.UpdaterStore;
    shell.commands.set('plugin:updater|download_and_install', () => {
      throw 'the update was signed with another key (0000000000000000, expected 1111111111111111)';
    });
    await logged(log);
    await U.downloadAndInstall();
    expect(U.phase).toBe('error');
    expect(U.error).toBe('Update failed: the update was signed with another key (0000000000000000, expected 1111111111111111)');
    expect(await logged(log)).toEqual(['update_install_failed']);
    expect(shell.invocations.map((i) => i.cmd)).not.toContain('plugin:process|restart');
  });

  it('does nothing without a pending update', async () => {
    const { updater } = await load();
    await updater.UpdaterStore.downloadAndInstall();
    expect(updater.UpdaterStore.phase).toBe('idle');
    expect(shell.invocations).toHaveLength(0);
  });
});

describe('WhatsNewDialog', () => {
  it.each([
    ['3.0.2', false, '3.0'],
    ['3.0.3', true, '3.0'],
    ['3.1.0', false, null],
    ['', false, null],
  ] as const)('with "3.0.2" seen, arming %j opens: %s', async (version, open, series) => {
    localStorage.setItem('whatsNewSeenVersion', '3.0.2');
    const { whatsNew } = await load();
    const W = whatsNew.WhatsNewDialog;
    W.arm(version);
    expect(W.open).toBe(open);
    expect(W.release?.version ?? null).toBe(series);
    if (open) expect(W.release?.headline).toBe('Speakers that follow you across meetings');
  });

  it('dismissing stores the full version; the same version stays closed next start', async () => {
    localStorage.clear();
    let { whatsNew } = await load();
    whatsNew.WhatsNewDialog.arm('3.0.2');
    expect(whatsNew.WhatsNewDialog.open).toBe(true);
    whatsNew.WhatsNewDialog.dismiss();
    expect(whatsNew.WhatsNewDialog.open).toBe(false);
    expect(localStorage.getItem('whatsNewSeenVersion')).toBe('3.0.2');
    ({ whatsNew } = await load());
    whatsNew.WhatsNewDialog.arm('3.0.2');
    expect(whatsNew.WhatsNewDialog.open).toBe(false);
  });

  it('blocked storage shows the notes at every start and never breaks', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('blocked', 'SecurityError');
    });
    const setItem = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('blocked', 'SecurityError');
    });
    for (let run = 0; run < 2; run++) {
      const { whatsNew } = await load();
      whatsNew.WhatsNewDialog.arm('3.0.2');
      expect(whatsNew.WhatsNewDialog.open).toBe(true);
      expect(() => whatsNew.WhatsNewDialog.dismiss()).not.toThrow();
      expect(whatsNew.WhatsNewDialog.open).toBe(false);
    }
    expect(setItem).toHaveBeenCalledTimes(2);
  });

  it('the release notes carry six items with demos', async () => {
    const { notes } = await load();
    const r = notes.notesFor('3.0.9')!;
    expect(r.items.map((i) => [i.kind, i.demo])).toEqual([
      ['feature', 'recognize'],
      ['feature', 'suggest'],
      ['feature', 'people'],
      ['fix', 'transcript'],
      ['feature', 'split'],
      ['fix', 'reliable'],
    ]);
  });
});
