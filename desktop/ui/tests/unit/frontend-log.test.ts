import { describe, expect, it, vi } from 'vitest';
import { FakeShell, loadModules, removeShell, useFakeShell } from './harness';

let shell: FakeShell;

useFakeShell((s) => (shell = s));

function batches() {
  return shell.requests('POST', '/diagnostics/log').map((r) => (r.body as { entries: unknown[] }).entries);
}

describe('FrontendLog', () => {
  it('sends one batch 3 s after the first entry', async () => {
    const { log } = await loadModules();
    shell.json('POST', '/diagnostics/log', { ok: true });
    log.FrontendLog.log('a');
    await vi.advanceTimersByTimeAsync(1000);
    log.FrontendLog.logError('b', { why: 'x' });
    await vi.advanceTimersByTimeAsync(1999);
    expect(batches()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(batches()).toEqual([
      [
        { event: 'a', level: 'info', fields: {} },
        { event: 'b', level: 'error', fields: { why: 'x' } },
      ],
    ]);
  });

  it('flushes fifty at once and arms a new timer for the fifty-first', async () => {
    const { log } = await loadModules();
    shell.json('POST', '/diagnostics/log', { ok: true });
    for (let i = 0; i < 50; i++) log.FrontendLog.log('e', { i });
    await vi.advanceTimersByTimeAsync(0);
    expect(batches().map((b) => b.length)).toEqual([50]);
    log.FrontendLog.log('e', { i: 50 });
    await vi.advanceTimersByTimeAsync(2999);
    expect(batches()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(batches().map((b) => b.length)).toEqual([50, 1]);
  });

  it.each([
    [2000, 2000],
    [2001, 2001],
  ])('a text field of %i characters is sent as %i characters', async (length, sentLength) => {
    const { log } = await loadModules();
    shell.json('POST', '/diagnostics/log', { ok: true });
    log.FrontendLog.log('cut', { text: 'x'.repeat(length), n: 5, nested: { long: 'y'.repeat(3000) } });
    await log.FrontendLog.flush();
    const fields = batches()[0][0] as { fields: { text: string; n: number; nested: { long: string } } };
    expect(fields.fields.text).toHaveLength(sentLength);
    if (length > 2000) expect(fields.fields.text.endsWith('x…')).toBe(true);
    expect(fields.fields.n).toBe(5);
    expect(fields.fields.nested.long).toHaveLength(3000);
  });

  it('falls back to the shell file in order and drops the rest at the first failed write', async () => {
    const { log } = await loadModules();
    shell.down = 'backend connect failed: Connection refused';
    const lines: string[] = [];
    shell.commands.set('append_frontend_log', (args) => {
      if (lines.length === 2) throw 'disk full';
      lines.push(args.line as string);
      return null;
    });
    for (const name of ['one', 'two', 'three', 'four']) log.FrontendLog.log(name, { skip: undefined, keep: 1 }, 'warn');
    await log.FrontendLog.flush();
    expect(lines.map((l) => JSON.parse(l).event)).toEqual(['one', 'two']);
    const first = JSON.parse(lines[0]);
    expect(Object.keys(first)).toEqual(['ts', 'level', 'source', 'event', 'fields']);
    expect(first).toMatchObject({ level: 'warn', source: 'frontend', fields: { keep: 1 } });
    expect(first.fields).not.toHaveProperty('skip');
    expect(first.ts).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(shell.invocations.filter((i) => i.cmd === 'append_frontend_log')).toHaveLength(3);
  });

  it('drops a failed batch in browser mode', async () => {
    removeShell();
    const fetchMock = vi.fn(async () => {
      throw new TypeError('Failed to fetch');
    });
    vi.stubGlobal('fetch', fetchMock);
    const { log } = await loadModules();
    log.FrontendLog.log('lost');
    await log.FrontendLog.flush();
    expect(fetchMock).toHaveBeenCalledOnce();
    expect(log.FrontendLog.queued).toBe(0);
    vi.unstubAllGlobals();
  });

  it('logs uncaught errors and rejections, and flushes when the page is hidden', async () => {
    const { log } = await loadModules();
    shell.json('POST', '/diagnostics/log', { ok: true });
    log.FrontendLog.installGlobalErrorHandlers();
    log.FrontendLog.installGlobalErrorHandlers();
    const err = new Error('kaboom');
    window.dispatchEvent(new ErrorEvent('error', { message: 'Uncaught Error: kaboom', error: err, filename: 'app.js', lineno: 3, colno: 7 }));
    window.dispatchEvent(new ErrorEvent('error', { message: '' }));
    const rejection = new Event('unhandledrejection') as Event & { reason: unknown };
    rejection.reason = 'plain reason';
    window.dispatchEvent(rejection);
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(0);
    const [batch] = batches() as Array<Array<{ event: string; fields: Record<string, unknown> }>>;
    expect(batch.map((e) => e.event)).toEqual(['window_error', 'window_error', 'unhandled_rejection']);
    expect(batch[0].fields).toMatchObject({ error: 'kaboom', file: 'app.js:3:7' });
    expect(batch[0].fields.stack).toContain('kaboom');
    expect(batch[1].fields).toEqual({ error: 'unknown' });
    expect(batch[2].fields).toEqual({ error: 'plain reason' });
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
  });
});
