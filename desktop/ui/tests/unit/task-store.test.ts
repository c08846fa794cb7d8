import { describe, expect, it, vi } from 'vitest';
import { FakeShell, loadModules, makeTask, useFakeShell } from './harness';

let shell: FakeShell;

useFakeShell((s) => {
  localStorage.clear();
  shell = s;
  shell.json('POST', '/diagnostics/log', { ok: true });
});

describe('board columns', () => {
  it('puts failed tasks under Approved, executed under Done and rejected nowhere', async () => {
    const { board } = await loadModules();
    const tasks = ['pending', 'approved', 'failed', 'executed', 'rejected'].map((status, i) =>
      makeTask({ id: `id${i}`, status }),
    ) as never[];
    const ids = board.BOARD_COLUMNS.map((c) => board.columnTasks(tasks, c, 'oldest').map((t) => t.id));
    expect(board.BOARD_COLUMNS.map((c) => c.title)).toEqual(['Pending', 'Approved', 'Done']);
    expect(ids).toEqual([['id0'], ['id1', 'id2'], ['id3']]);
  });

  it('orders by created_at then id as text; newest reverses both', async () => {
    const { board } = await loadModules();
    const tasks = [
      makeTask({ id: 'b', created_at: '2025-01-02T00:00:00+00:00' }),
      makeTask({ id: 'c', created_at: '2025-01-01T00:00:00+00:00' }),
      makeTask({ id: 'a', created_at: '2025-01-02T00:00:00+00:00' }),
      makeTask({ id: 'z', created_at: undefined }),
    ] as never[];
    const pending = board.BOARD_COLUMNS[0];
    expect(board.columnTasks(tasks, pending, 'oldest').map((t) => t.id)).toEqual(['z', 'c', 'a', 'b']);
    expect(board.columnTasks(tasks, pending, 'newest').map((t) => t.id)).toEqual(['b', 'a', 'c', 'z']);
  });
});

describe('refreshes that bring nothing new', () => {
  const list = (...specs: Array<[string, string]>) => specs.map(([id, task]) => makeTask({ id, task })) as never[];

  it.each([
    ['the same tasks', list(['a', 'x'], ['b', 'y']), true, [true, true]],
    ['one task changed', list(['a', 'x'], ['b', 'z']), false, [true, false]],
    ['another order', list(['b', 'y'], ['a', 'x']), false, [true, true]],
    ['one task more', list(['a', 'x'], ['b', 'y'], ['c', 'w']), false, [true, true, false]],
    ['one task fewer', list(['a', 'x']), false, [true]],
  ])('%s', async (_name, next, whole, kept) => {
    const { board } = await loadModules();
    const old = list(['a', 'x'], ['b', 'y']) as Array<{ id: string }>;
    const out = board.keepUnchanged(old as never[], next) as Array<{ id: string }>;
    expect(out === (old as unknown)).toBe(whole);
    expect(out.map((t) => old.includes(t))).toEqual(kept);
    expect(out.map((t) => t.id)).toEqual((next as Array<{ id: string }>).map((t) => t.id));
  });
});

describe('ColumnSortStore', () => {
  it.each([
    [null, { pending: 'newest', approved: 'newest', executed: 'newest' }],
    ['{"executed":"oldest"}', { pending: 'newest', approved: 'newest', executed: 'oldest' }],
    ['{"pending":"sideways","approved":"oldest"}', { pending: 'newest', approved: 'oldest', executed: 'newest' }],
    ['["oldest"]', { pending: 'newest', approved: 'newest', executed: 'newest' }],
    ['not json', { pending: 'newest', approved: 'newest', executed: 'newest' }],
    ['"oldest"', { pending: 'newest', approved: 'newest', executed: 'newest' }],
  ])('loads %s as %j', async (stored, expected) => {
    if (stored !== null) localStorage.setItem('taskboard.columnSort.v1', stored);
    const { sort } = await loadModules();
    const got = Object.fromEntries(
      (['pending', 'approved', 'executed'] as const).map((s) => [s, sort.ColumnSortStore.direction(s)]),
    );
    expect(got).toEqual(expected);
  });

  it('writes the whole map at each toggle and comes back to newest', async () => {
    const { sort } = await loadModules();
    const setItem = vi.spyOn(Storage.prototype, 'setItem');
    sort.ColumnSortStore.toggle('pending');
    expect(localStorage.getItem('taskboard.columnSort.v1')).toBe('{"pending":"oldest"}');
    sort.ColumnSortStore.toggle('pending');
    expect(sort.ColumnSortStore.direction('pending')).toBe('newest');
    expect(setItem.mock.calls.map((c) => c[1])).toEqual(['{"pending":"oldest"}', '{"pending":"newest"}']);
  });

  it('still toggles when local storage refuses writes', async () => {
    const { sort } = await loadModules();
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('quota', 'QuotaExceededError');
    });
    sort.ColumnSortStore.toggle('approved');
    expect(sort.ColumnSortStore.direction('approved')).toBe('oldest');
  });
});

describe('TaskStore', () => {
  it('refresh replaces the tasks and lets failures through', async () => {
    const { tasks } = await loadModules();
    shell.json('GET', '/tasks', { tasks: [makeTask()] });
    await tasks.TaskStore.refresh();
    expect(tasks.TaskStore.tasks.map((t) => t.id)).toEqual(['0000000000000001']);
    shell.json('GET', '/tasks', { detail: 'boom' }, 500);
    await expect(tasks.TaskStore.refresh()).rejects.toThrow('500 {"detail":"boom"}');
  });

  it('setStatus posts the move, refreshes, and reloads the Trash when asked', async () => {
    const { tasks } = await loadModules();
    shell.json('POST', '/tasks/abc/status', makeTask({ id: 'abc', status: 'pending' }));
    shell.json('GET', '/tasks', { tasks: [makeTask({ id: 'abc' })] });
    shell.json('GET', '/tasks?status=rejected', {});
    await tasks.TaskStore.setStatus('abc', 'pending', true);
    expect(shell.requests().map((r) => `${r.method} ${r.path}`)).toEqual([
      'POST /tasks/abc/status',
      'GET /tasks',
      'GET /tasks?status=rejected',
    ]);
    expect(shell.requests('POST', '/tasks/abc/status')[0].body).toEqual({ status: 'pending' });
    expect(tasks.TaskStore.tasks).toHaveLength(1);
    expect(tasks.TaskStore.trash).toEqual([]);
  });

  it.each([
    [
      'a forbidden move',
      () => ({ status: 409, body: '{"detail":"cannot move task abc from executed to pending"}' }),
      'Could not change status: 409 {"detail":"cannot move task abc from executed to pending"}',
    ],
    ['a dead backend', null, 'Could not change status: backend not ready'],
  ])('setStatus words %s', async (_name, route, message) => {
    const { tasks } = await loadModules();
    if (route) shell.on('POST', '/tasks/abc/status', route);
    else shell.down = 'backend not ready';
    await tasks.TaskStore.setStatus('abc', 'pending');
    expect(tasks.TaskStore.error).toBe(message);
  });

  it.each([
    [{ task: makeTask({ status: 'failed' }), result: { error: 'tool said no' } }, 'Execution failed: tool said no'],
    [{ task: makeTask({ status: 'failed' }), result: {} }, 'Execution failed: see the card for details'],
    [{ task: makeTask({ status: 'executed' }), result: { ok: true } }, ''],
  ])('execute answers %j with the error %j', async (answer, message) => {
    const { tasks } = await loadModules();
    tasks.TaskStore.error = 'old error';
    shell.json('POST', '/tasks/t1/execute', answer);
    shell.json('GET', '/tasks', { tasks: [answer.task] });
    let executingDuring: string | null = null;
    shell.on('GET', '/tasks', () => ((executingDuring = tasks.TaskStore.executing), { status: 200, body: '{"tasks":[]}' }));
    await tasks.TaskStore.execute('t1');
    expect(tasks.TaskStore.error).toBe(message);
    expect(executingDuring).toBe('t1');
    expect(tasks.TaskStore.executing).toBeNull();
  });

  it('execute reports the backend refusal and writes a dry run to the console', async () => {
    const { tasks } = await loadModules();
    shell.json('POST', '/tasks/t1/execute', { detail: "task t1 is 'pending', must be 'approved' to dispatch" }, 409);
    await tasks.TaskStore.execute('t1');
    expect(tasks.TaskStore.error).toBe(
      `Execution failed: 409 {"detail":"task t1 is 'pending', must be 'approved' to dispatch"}`,
    );
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    shell.json('POST', '/tasks/t1/execute', { task: makeTask({ status: 'approved' }), result: { dry_run: true, would: 'x' } });
    shell.json('GET', '/tasks', { tasks: [] });
    await tasks.TaskStore.execute('t1');
    expect(info).toHaveBeenCalledWith('Dry run (no external side effect):', { dry_run: true, would: 'x' });
    expect(tasks.TaskStore.error).toBe('');
  });

  it('retry approves then executes, and stops with its own wording when approval fails', async () => {
    const { tasks } = await loadModules();
    shell.json('POST', '/tasks/t1/status', { detail: 'no such task: t1' }, 404);
    await tasks.TaskStore.retry('t1');
    expect(tasks.TaskStore.error).toBe('Could not retry: 404 {"detail":"no such task: t1"}');
    expect(shell.requests('POST', '/tasks/t1/execute')).toHaveLength(0);
    shell.json('POST', '/tasks/t1/status', makeTask({ status: 'approved' }));
    shell.json('POST', '/tasks/t1/execute', { task: makeTask({ status: 'executed' }), result: {} });
    shell.json('GET', '/tasks', { tasks: [] });
    await tasks.TaskStore.retry('t1');
    expect(shell.requests('POST', '/tasks/t1/execute')).toHaveLength(1);
  });

  it('confirmHardDelete asks with a title cut to 60 characters and deletes on confirmation', async () => {
    const { tasks, confirm } = await loadModules();
    const long = 'é'.repeat(59) + 'xyz';
    tasks.TaskStore.confirmHardDelete(makeTask({ id: 'd1', task: long }) as never);
    expect(confirm.ConfirmDialogStore.title).toBe(`Permanently delete “${'é'.repeat(59)}x”?`);
    expect(confirm.ConfirmDialogStore.body).toBe("This can't be undone.");
    expect(confirm.ConfirmDialogStore.confirmLabel).toBe('Remove');
    tasks.TaskStore.confirmHardDelete(makeTask({ id: 'd1', task: '' }) as never);
    expect(confirm.ConfirmDialogStore.title).toBe('Permanently delete “this item”?');
    shell.json('DELETE', '/tasks/d1', { detail: 'task not found' }, 404);
    shell.json('GET', '/tasks?status=rejected', { tasks: [] });
    await confirm.ConfirmDialogStore.confirm();
    expect(tasks.TaskStore.error).toBe('Could not delete: 404 {"detail":"task not found"}');
    expect(shell.requests('GET', '/tasks?status=rejected')).toHaveLength(1);
  });

  it('emptyTrash asks nothing for an empty Trash and counts the to-dos otherwise', async () => {
    const { tasks, confirm } = await loadModules();
    tasks.TaskStore.emptyTrash();
    expect(confirm.ConfirmDialogStore.open).toBe(false);
    expect(shell.requests()).toHaveLength(0);
    tasks.TaskStore.trash = [makeTask({ status: 'rejected' })] as never[];
    tasks.TaskStore.emptyTrash();
    expect(confirm.ConfirmDialogStore.title).toBe('Permanently delete all 1 to-do in the Trash?');
    tasks.TaskStore.trash = [makeTask(), makeTask({ id: '2' })] as never[];
    tasks.TaskStore.emptyTrash();
    expect(confirm.ConfirmDialogStore.title).toBe('Permanently delete all 2 to-dos in the Trash?');
    shell.down = 'backend connect failed: Connection refused';
    await confirm.ConfirmDialogStore.confirm();
    expect(tasks.TaskStore.error).toBe('Could not empty Trash: backend connect failed: Connection refused');
  });

  it('loadTrash keeps the list on failure', async () => {
    const { tasks } = await loadModules();
    shell.json('GET', '/tasks?status=rejected', { tasks: [makeTask({ status: 'rejected' })] });
    await tasks.TaskStore.loadTrash();
    shell.down = 'backend not ready';
    await tasks.TaskStore.loadTrash();
    expect(tasks.TaskStore.trash).toHaveLength(1);
  });

  it('loadMcpTools collects tool names of enabled servers once each', async () => {
    const { tasks } = await loadModules();
    shell.json('GET', '/config/mcp', {
      servers: [{ id: 'jira' }, { id: 'off', enabled: false }, { id: 'mail', enabled: true }],
      tools: {
        jira: [{ name: 'create_issue' }, { description: 'unnamed' }, { name: 'search' }],
        off: [{ name: 'hidden' }],
        mail: [{ name: 'search' }, { name: 'send_mail' }],
      },
    });
    await tasks.TaskStore.loadMcpTools();
    expect(tasks.TaskStore.mcpTools).toEqual(['create_issue', 'search', 'send_mail']);
  });

  it('saveEdit patches the edited task, closes the editor and refreshes', async () => {
    const { tasks } = await loadModules();
    await tasks.TaskStore.saveEdit({ task: 'x' });
    expect(shell.requests()).toHaveLength(0);
    tasks.TaskStore.editing = makeTask({ id: 'e1' }) as never;
    shell.json('PATCH', '/tasks/e1', makeTask({ id: 'e1', task: 'New' }));
    shell.json('GET', '/tasks', { tasks: [] });
    await tasks.TaskStore.saveEdit({ task: 'New', owner: '', suggested_tool: 'none' });
    expect(shell.requests('PATCH', '/tasks/e1')[0].body).toEqual({ task: 'New', owner: '', suggested_tool: 'none' });
    expect(tasks.TaskStore.editing).toBeNull();
  });
});

describe('TaskStore sign-in', () => {
  const server = { id: 'jira srv', name: 'Jira', transport: 'http', url: 'https://jira.example.test/mcp' };

  it.each([
    [{ servers: [] }, null, 'Server "jira srv" is no longer configured.'],
    [{ servers: [server] }, { ok: false, error: 'server needs an id and a url' }, 'Could not start sign-in: server needs an id and a url'],
    [{ servers: [server] }, { ok: true }, 'Could not start sign-in: unknown error'],
  ])('reports %j / %j as %s', async (config, start, message) => {
    const { tasks } = await loadModules();
    shell.json('GET', '/config/mcp', config);
    if (start) shell.json('POST', '/config/mcp/auth/start', start);
    const reports: string[] = [];
    expect(await tasks.TaskStore.signIn('jira srv', (t) => reports.push(t))).toBe(false);
    expect(reports).toEqual([message]);
  });

  it('opens the browser and polls every 1.5 s until the sign-in is done', async () => {
    const { tasks } = await loadModules();
    shell.commands.set('plugin:opener|open_url', () => null);
    shell.json('GET', '/config/mcp', { servers: [server] });
    shell.json('POST', '/config/mcp/auth/start', { ok: true, authorize_url: 'https://auth.example.test/x' });
    const states = ['pending', 'pending', 'ok'];
    shell.on('GET', '/config/mcp/auth/status?id=jira%20srv', () => ({
      status: 200,
      body: JSON.stringify({ status: states.shift() }),
    }));
    const result = tasks.TaskStore.signIn('jira srv', () => {});
    await vi.advanceTimersByTimeAsync(4500);
    expect(await result).toBe(true);
    expect(shell.requests('POST', '/config/mcp/auth/start')[0].body).toEqual(server);
    expect(shell.invocations.find((i) => i.cmd === 'plugin:opener|open_url')?.args).toEqual({
      url: 'https://auth.example.test/x',
    });
  });

  it.each([
    [{ status: 'error', error: 'denied' }, 'Sign-in failed: denied'],
    [{ status: 'error' }, 'Sign-in failed: authorization failed'],
  ])('a status %j ends with %s', async (status, message) => {
    const { tasks } = await loadModules();
    shell.commands.set('plugin:opener|open_url', () => null);
    shell.json('GET', '/config/mcp', { servers: [server] });
    shell.json('POST', '/config/mcp/auth/start', { ok: true, authorize_url: 'https://a.test' });
    shell.json('GET', '/config/mcp/auth/status?id=jira%20srv', status);
    const reports: string[] = [];
    const result = tasks.TaskStore.signIn('jira srv', (t) => reports.push(t));
    await vi.advanceTimersByTimeAsync(1500);
    expect(await result).toBe(false);
    expect(reports).toEqual([message]);
  });

  it('gives up after 5 minutes and the task stays failed', async () => {
    const { tasks } = await loadModules();
    shell.commands.set('plugin:opener|open_url', () => null);
    shell.json('GET', '/config/mcp', { servers: [server] });
    shell.json('POST', '/config/mcp/auth/start', { ok: true, authorize_url: 'https://a.test' });
    shell.json('GET', '/config/mcp/auth/status?id=jira%20srv', { status: 'pending' });
    const failed = makeTask({ id: 'f1', status: 'failed', execution_result: { error: 'expired', needs_auth: true, server_id: 'jira srv' } });
    const run = tasks.TaskStore.signInAndRetry(failed as never);
    expect(tasks.TaskStore.authRetrying).toBe('f1');
    await vi.advanceTimersByTimeAsync(5 * 60 * 1000);
    await run;
    expect(tasks.TaskStore.error).toBe('Timed out waiting for the browser sign-in.');
    expect(tasks.TaskStore.authRetrying).toBeNull();
    expect(shell.requests('POST', '/tasks/f1/status')).toHaveLength(0);
  });

  it('signInAndRetry does nothing without a server id or while another retry runs', async () => {
    const { tasks } = await loadModules();
    await tasks.TaskStore.signInAndRetry(makeTask({ status: 'failed', execution_result: { error: 'x' } }) as never);
    tasks.TaskStore.authRetrying = 'other';
    await tasks.TaskStore.signInAndRetry(
      makeTask({ status: 'failed', execution_result: { needs_auth: true, server_id: 's' } }) as never,
    );
    expect(shell.requests()).toHaveLength(0);
  });

  it('a failing call ends the sign-in with its message', async () => {
    const { tasks } = await loadModules();
    shell.down = 'backend not ready';
    const reports: string[] = [];
    expect(await tasks.TaskStore.signIn('s', (t) => reports.push(t))).toBe(false);
    expect(reports).toEqual(['Sign-in failed: backend not ready']);
  });
});
