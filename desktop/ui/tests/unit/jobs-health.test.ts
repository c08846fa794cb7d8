import { describe, expect, it, vi } from 'vitest';
import { FakeShell, loadModules, useFakeShell } from './harness';

let shell: FakeShell;

useFakeShell((s) => (shell = s));

describe('JobPoller', () => {
  it('returns an answer that is not a running job at once', async () => {
    const { jobs } = await loadModules();
    shell.json('POST', '/sessions/x/summarize', { ok: true, text: 'done' });
    expect(await jobs.JobPoller('/sessions/x/summarize', { a: 1 })).toEqual({ ok: true, text: 'done' });
    expect(shell.requests()).toHaveLength(1);
  });

  it('polls every 1200 ms silently, reports progress and returns the done answer', async () => {
    const { jobs, activity } = await loadModules();
    shell.json('POST', '/long', { status: 'running', job_id: 'abc123' });
    const answers = [
      { status: 'running', progress: 0.25 },
      { status: 'running' },
      { status: 'done', removed: 3 },
    ];
    shell.on('GET', '/jobs/abc123', () => ({ status: 200, body: JSON.stringify(answers.shift()) }));
    const progress: number[] = [];
    const result = jobs.JobPoller('/long', { x: 1 }, { onProgress: (p) => progress.push(p) });
    await vi.advanceTimersByTimeAsync(1199);
    expect(shell.requests('GET')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.requests('GET')).toHaveLength(1);
    expect(activity.ActivityBar.visible).toBe(false);
    await vi.advanceTimersByTimeAsync(2400);
    await expect(result).resolves.toEqual({ status: 'done', removed: 3 });
    expect(progress).toEqual([0.25]);
    expect(shell.requests('POST')[0].body).toEqual({ x: 1 });
  });

  it('keeps polling an expired job until the deadline, then times out', async () => {
    const { jobs } = await loadModules();
    shell.json('POST', '/long', { status: 'running', job_id: 'gone' });
    shell.json('GET', '/jobs/gone', { detail: 'no such job (expired or never existed)' }, 404);
    const result = jobs.JobPoller('/long', null, { timeoutMs: 6000 });
    const outcome = expect(result).rejects.toThrow(new Error('timed out waiting for the result'));
    await vi.advanceTimersByTimeAsync(6000);
    await outcome;
    expect(shell.requests('GET', '/jobs/gone')).toHaveLength(5);
  });

  it.each([
    [{ status: 'error', code: 503, error: 'model "x" cannot be loaded' }, '503 model "x" cannot be loaded'],
    [{ status: 'error', code: 409 }, '409'],
    [{ status: 'error', error: 'disk full' }, 'disk full'],
    [{ status: 'error' }, 'job failed'],
  ])('fails an error job %j with %s', async (answer, message) => {
    const { jobs } = await loadModules();
    shell.json('POST', '/long', { status: 'running', job_id: 'j' });
    shell.json('GET', '/jobs/j', answer);
    const outcome = expect(jobs.JobPoller('/long')).rejects.toThrow(new Error(message));
    await vi.advanceTimersByTimeAsync(1200);
    await outcome;
  });
});

describe('HealthWait', () => {
  it('gives up after 40 attempts 250 ms apart', async () => {
    const { health } = await loadModules();
    shell.down = 'backend connect failed: Connection refused';
    let done = false;
    const result = health.HealthWait().then((r) => ((done = true), r));
    await vi.advanceTimersByTimeAsync(39 * 250 - 1);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await result).toBe(false);
    expect(shell.requests('GET', '/health')).toHaveLength(40);
  });

  it('returns true at the first ok answer', async () => {
    const { health } = await loadModules();
    const answers = [{ ok: false }, null, { ok: true, version: '3.0.2' }];
    shell.on('GET', '/health', () => {
      const next = answers.shift();
      return next === null ? { status: 500, body: 'boom' } : { status: 200, body: JSON.stringify(next) };
    });
    const result = health.HealthWait();
    await vi.advanceTimersByTimeAsync(500);
    expect(await result).toBe(true);
    expect(shell.requests('GET', '/health')).toHaveLength(3);
  });
});
