import { describe, expect, it, vi } from 'vitest';
import { FakeShell, loadModules, removeShell, useFakeShell } from './harness';

let shell: FakeShell;

useFakeShell((s) => (shell = s));

describe('BackendClient in desktop mode', () => {
  it.each([
    ['no body', undefined, null],
    ['false', false, null],
    ['zero', 0, null],
    ['empty text', '', null],
    ['an object', { a: 1 }, '{"a":1}'],
  ])('sends %s as body %s', async (_name, body, sent) => {
    const { client } = await loadModules();
    shell.json('POST', '/x', { ok: true });
    await client.BackendClient('/x', { method: 'POST', body });
    expect(shell.invocations[0]).toEqual({ cmd: 'backend_request', args: { method: 'POST', path: '/x', body: sent } });
  });

  it('answers null for an empty body and parsed JSON otherwise', async () => {
    const { client } = await loadModules();
    shell.on('DELETE', '/empty', () => ({ status: 200, body: '' }));
    shell.json('GET', '/tasks?status=rejected', { tasks: [] });
    expect(await client.BackendClient('/empty', { method: 'DELETE' })).toBeNull();
    expect(await client.BackendClient('/tasks?status=rejected')).toEqual({ tasks: [] });
  });

  it.each([
    [404, '{"detail":"task not found"}', '404 {"detail":"task not found"}'],
    [503, '{"detail":"model unavailable"}', '503 {"detail":"model unavailable"}'],
    [199, '', '199 '],
    [300, 'moved', '300 moved'],
  ])('fails a %i answer with "{status} {body}"', async (status, body, message) => {
    const { client } = await loadModules();
    shell.on('GET', '/r', () => ({ status, body }));
    await expect(client.BackendClient('/r')).rejects.toThrow(new Error(message));
  });

  it('rethrows the shell text and logs backend_call_failed, except for the log routes', async () => {
    const { client, log } = await loadModules();
    shell.down = 'backend read failed: Resource temporarily unavailable';
    await expect(client.BackendClient('/recording/stop', { method: 'POST' })).rejects.toThrow(
      'backend read failed: Resource temporarily unavailable',
    );
    await expect(client.BackendClient('/diagnostics/log', { method: 'POST', body: { entries: [] } })).rejects.toThrow();
    await expect(client.BackendClient('/diagnostics/logs?limit=200')).rejects.toThrow();
    expect(log.FrontendLog.queued).toBe(1);

    shell.down = null;
    shell.json('POST', '/diagnostics/log', { ok: true });
    await log.FrontendLog.flush();
    expect(shell.requests('POST', '/diagnostics/log').at(-1)?.body).toEqual({
      entries: [
        {
          event: 'backend_call_failed',
          level: 'warn',
          fields: {
            path: '/recording/stop',
            method: 'POST',
            error: 'backend read failed: Resource temporarily unavailable',
          },
        },
      ],
    });
  });
});

describe('onBackendCallFailed', () => {
  it('tells each listener of a failed shell call until it stops listening', async () => {
    const { client } = await loadModules();
    const heard: unknown[] = [];
    const stop = client.onBackendCallFailed((failure) => heard.push(failure));
    client.onBackendCallFailed(() => {
      throw new Error('a broken listener');
    });
    shell.down = 'backend connect failed: Connection refused';
    await expect(client.BackendClient('/tasks')).rejects.toThrow('backend connect failed: Connection refused');
    stop();
    await expect(client.BackendClient('/tasks')).rejects.toThrow();
    expect(heard).toEqual([{ path: '/tasks', method: 'GET', error: 'backend connect failed: Connection refused' }]);
  });
});

describe('ActivityBar', () => {
  function slowRoute(ms: number) {
    return () => new Promise<{ status: number; body: string }>((r) => setTimeout(() => r({ status: 200, body: '{}' }), ms));
  }

  it('never shows for a call that ends within 250 ms', async () => {
    const { client, activity } = await loadModules();
    shell.on('GET', '/fast', slowRoute(200));
    const call = client.BackendClient('/fast');
    await vi.advanceTimersByTimeAsync(200);
    await call;
    await vi.advanceTimersByTimeAsync(500);
    expect(activity.ActivityBar.visible).toBe(false);
  });

  it('stays shown until the second of two overlapping calls ends', async () => {
    const { client, activity } = await loadModules();
    shell.on('GET', '/a', slowRoute(400));
    shell.on('GET', '/b', slowRoute(900));
    const a = client.BackendClient('/a');
    const b = client.BackendClient('/b');
    await vi.advanceTimersByTimeAsync(260);
    expect(activity.ActivityBar.visible).toBe(true);
    await vi.advanceTimersByTimeAsync(200);
    await a;
    expect(activity.ActivityBar.visible).toBe(true);
    await vi.advanceTimersByTimeAsync(500);
    await b;
    expect(activity.ActivityBar.visible).toBe(false);
    expect(activity.ActivityBar.pending).toBe(0);
  });

  it('does not count silent calls, and a failed call still ends', async () => {
    const { client, activity } = await loadModules();
    shell.on('GET', '/s', slowRoute(1000));
    const s = client.BackendClient('/s', { silent: true });
    await vi.advanceTimersByTimeAsync(300);
    expect(activity.ActivityBar.visible).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    await s;
    shell.on('GET', '/bad', () => ({ status: 500, body: 'x' }));
    await expect(client.BackendClient('/bad')).rejects.toThrow();
    expect(activity.ActivityBar.pending).toBe(0);
  });

  it('never counts below zero', async () => {
    const { activity } = await loadModules();
    activity.ActivityBar.end();
    activity.ActivityBar.start();
    await vi.advanceTimersByTimeAsync(250);
    expect(activity.ActivityBar.visible).toBe(true);
  });
});

describe('loadBackendInfo', () => {
  it('stores the shell answer in desktop mode', async () => {
    shell.commands.set('get_backend_info', () => ({ host: '127.0.0.1', port: 4321, token: 't', pid: 9 }));
    const { info } = await loadModules();
    expect(await info.loadBackendInfo()).toEqual({ host: '127.0.0.1', port: 4321, token: 't', pid: 9 });
    expect(info.backendInfo()?.port).toBe(4321);
  });

  it("rethrows the shell's text", async () => {
    shell.commands.set('get_backend_info', () => {
      throw 'backend not ready';
    });
    const { info } = await loadModules();
    await expect(info.loadBackendInfo()).rejects.toThrow(new Error('backend not ready'));
  });

  it('uses the development fallback with a warning in browser mode', async () => {
    removeShell();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { info } = await loadModules();
    const got = await info.loadBackendInfo();
    expect(got.host).toBe('127.0.0.1');
    expect(warn).toHaveBeenCalledOnce();
  });
});

describe('BackendClient in browser mode', () => {
  it('calls the development backend with the bearer token', async () => {
    removeShell();
    const fetchMock = vi.fn(async () => new Response('{"ok":true}', { status: 200 }));
    vi.stubGlobal('fetch', fetchMock);
    const { client } = await loadModules();
    expect(await client.BackendClient('/health')).toEqual({ ok: true });
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('http://127.0.0.1:8765/health');
    expect((init.headers as Record<string, string>).Authorization).toMatch(/^Bearer /);
    fetchMock.mockImplementationOnce(async () => new Response('{"detail":"x"}', { status: 409 }));
    await expect(client.BackendClient('/x', { method: 'POST', body: { a: 1 } })).rejects.toThrow('409 {"detail":"x"}');
    fetchMock.mockImplementationOnce(async () => new Response(null, { status: 204 }));
    expect(await client.BackendClient('/y', { method: 'DELETE' })).toBeNull();
    vi.unstubAllGlobals();
  });
});
