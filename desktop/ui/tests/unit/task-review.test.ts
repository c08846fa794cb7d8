import { describe, expect, it } from 'vitest';
import { FakeShell, loadModules, makeTask, useFakeShell } from './harness';

let shell: FakeShell;

useFakeShell((s) => {
  shell = s;
  s.json('POST', '/diagnostics/log', { ok: true });
  s.json('GET', '/tasks', { tasks: [] });
});

const SCHEMA = {
  type: 'object',
  properties: {
    project: { type: 'string', description: 'Project key' },
    count: { type: 'integer' },
    ratio: { type: 'number' },
    urgent: { type: 'boolean' },
    notify: { type: 'boolean' },
    labels: { type: 'array' },
    kind: { type: 'string', enum: ['Bug', 'Task'] },
  },
  required: ['project', 'urgent'],
};

describe('collecting the form', () => {
  type Values = Record<string, string | boolean>;
  const base: Values = { project: ' ENG ', count: '', ratio: '', urgent: false, notify: false, labels: '', kind: '' };
  const cases: Array<[string, Values, string, unknown]> = [
    ['trims texts, sends a required false, leaves an optional false out', {}, '{}', { ok: true, args: { project: 'ENG', urgent: false } }],
    ['integers are cut toward zero', { count: '-3.9' }, '{}', { ok: true, args: { project: 'ENG', count: -3, urgent: false } }],
    ['3.9 sends 3', { count: '3.9' }, '{}', { ok: true, args: { project: 'ENG', count: 3, urgent: false } }],
    ['a number keeps its fraction', { ratio: '0.25' }, '{}', { ok: true, args: { project: 'ENG', ratio: 0.25, urgent: false } }],
    ['"abc" is not a number', { ratio: 'abc' }, '{}', { ok: false, error: '"ratio" must be a number.' }],
    ['Infinity is not a number either', { count: 'Infinity' }, '{}', { ok: false, error: '"count" must be a number.' }],
    ['an array must be JSON', { labels: '[1,' }, '{}', { ok: false, error: '"labels" must be valid JSON.' }],
    ['an array is parsed', { labels: '["a"]', notify: true }, '{}', { ok: true, args: { project: 'ENG', urgent: false, notify: true, labels: ['a'] } }],
    ['an unlisted argument survives', {}, '{"cloudId": "c-1", "project": "OLD"}', { ok: true, args: { cloudId: 'c-1', project: 'ENG', urgent: false } }],
    ['an unparsable text contributes nothing', { project: '' }, '{oops', { ok: true, args: { urgent: false } }],
  ];

  it.each(cases)('%s', async (_name, over, argsText, expected) => {
    const { toolArgs } = await loadModules();
    const fields = toolArgs.fieldsFromSchema(SCHEMA);
    expect(toolArgs.collectForm(fields, { ...base, ...over }, argsText)).toEqual(expected);
  });

  it('builds fields in property order and seeds values by type', async () => {
    const { toolArgs } = await loadModules();
    const fields = toolArgs.fieldsFromSchema({ properties: { a: { type: 'boolean' }, b: {}, c: { type: 'object' }, d: { type: ['string', 'null'], enum: [1, 'x'] } }, required: ['b'] });
    expect(fields).toEqual([
      { key: 'a', type: 'boolean', required: false, enumVals: null, description: '' },
      { key: 'b', type: 'string', required: true, enumVals: null, description: '' },
      { key: 'c', type: 'object', required: false, enumVals: null, description: '' },
      { key: 'd', type: 'string', required: false, enumVals: ['1', 'x'], description: '' },
    ]);
    expect([
      toolArgs.seedValue(fields[0], 'true'),
      toolArgs.seedValue(fields[0], true),
      toolArgs.seedValue(fields[1], null),
      toolArgs.seedValue(fields[1], 42),
      toolArgs.seedValue(fields[2], { x: 1 }),
    ]).toEqual([false, true, '', '42', '{\n  "x": 1\n}']);
  });

  it('a search carries the other plain fields that hold a value', async () => {
    const { toolArgs } = await loadModules();
    const fields = toolArgs.fieldsFromSchema(SCHEMA);
    expect(toolArgs.searchValues(fields, { project: ' ENG ', count: ' ', urgent: true, notify: false, labels: '["x"]', kind: 'Bug' }, 'project')).toEqual({
      urgent: true,
      kind: 'Bug',
    });
  });
});

describe('evidence marks', () => {
  const cases: Array<[string, string, string[], Array<[string, boolean]>]> = [
    ['no phrases shows the excerpt plain', 'Hello there', ['  '], [['Hello there', false]]],
    ['an empty excerpt shows nothing', '', ['x'], []],
    [
      'case and blank runs are ignored; one mark for both words',
      'we should send\nthe Budget  report soon',
      ['budget report', 'send the'],
      [['we should ', false], ['send\nthe', true], [' ', false], ['Budget  report', true], [' soon', false]],
    ],
    ['pattern characters are taken literally', 'cost (approx.) $5+', ['(approx.)', '$5+'], [['cost ', false], ['(approx.)', true], [' ', false], ['$5+', true]]],
    ['markup stays text', 'see <img src=x onerror=alert(1)> now', ['<img src=x'], [['see ', false], ['<img src=x', true], [' onerror=alert(1)> now', false]]],
  ];

  it.each(cases)('%s', async (_name, excerpt, evidence, parts) => {
    const { toolArgs } = await loadModules();
    expect(toolArgs.highlightParts(excerpt, evidence).map((p) => [p.text, p.mark])).toEqual(parts);
  });
});

describe('recorder texts', () => {
  it.each([
    [3725, '62:05'],
    [59.9, '0:59'],
    [0, '0:00'],
    [undefined, '0:00'],
  ])('%s seconds read %s', async (seconds, text) => {
    const { recorderFormat } = await loadModules();
    expect(recorderFormat.minSec(seconds as number)).toBe(text);
  });

  const status = (over: Record<string, unknown>) => ({ state: 'recording', lines: [], ...over }) as never;
  it.each([
    ['the error state wins', status({ state: 'error', error: null, warning: 'w' }), 'n', 'unknown error', true],
    [
      'the error names the log the backend wrote',
      status({ state: 'error', error: 'no microphone', error_log: '/home/u/.local/share/brelvo/recorder-errors.log' }),
      '',
      'no microphone — details in /home/u/.local/share/brelvo/recorder-errors.log',
      true,
    ],
    ['starting before the size is known', status({ state: 'starting', model: 'small.en' }), 'n', 'Preparing model "small.en" — first run downloads it', false],
    ['starting with elapsed time', status({ state: 'starting', model: 'small.en', loading_seconds: 5 }), '', 'Preparing model "small.en" — first run downloads it · 0:05', false],
    ['starting with the download size', status({ state: 'starting', model: 'm', download_mb: 120, loading_seconds: 65 }), '', 'Preparing model "m" — 120 MB on disk · 1:05 (one-time download)', false],
    ['then the note', status({ warning: 'quiet mic' }), 'Saved', 'Saved', false],
    ['then the warning', status({ warning: 'quiet mic' }), '', 'quiet mic', false],
    ['else nothing', status({}), '', '', false],
  ])('%s', async (_name, s, note, text, error) => {
    const { recorderFormat } = await loadModules();
    expect(recorderFormat.messageLine(s, note, false)).toEqual({ text, error });
  });

  it('an error note is shown destructive', async () => {
    const { recorderFormat } = await loadModules();
    expect(recorderFormat.messageLine({ state: 'idle', lines: [] } as never, 'Recording error: x', true)).toEqual({ text: 'Recording error: x', error: true });
  });
});

describe('TaskStore review', () => {
  const withArgs = makeTask({
    id: 't1',
    status: 'approved',
    suggested_tool: 'create_issue',
    tool_arguments: { project: 'ENG', summary: ' ' },
    tool_argument_labels: { project: 'Engineering' },
  });

  it('stored arguments open from the schema alone, without a draft', async () => {
    shell.json('GET', '/tasks/t1/tool-schema', { ok: true, tool: 'Create_Issue', schema: { properties: { project: {}, summary: {} }, required: ['project', 'summary'] }, server_id: 'jira' });
    const { tasks } = await loadModules();
    await tasks.TaskStore.reviewArgs(withArgs as never);
    const r = tasks.TaskStore.reviewing!;
    expect([r.seq, r.tool, r.serverId, r.missing, r.labels, r.argsText]).toEqual([
      1,
      'Create_Issue',
      'jira',
      ['summary'],
      { project: 'Engineering' },
      JSON.stringify({ project: 'ENG', summary: ' ' }, null, 2),
    ]);
    expect(shell.requests('POST', '/tasks/t1/prepare')).toEqual([]);
  });

  it('a schema that cannot be fetched opens with the task tool and no schema', async () => {
    shell.json('GET', '/tasks/t1/tool-schema', { detail: 'no tool' }, 400);
    const { tasks } = await loadModules();
    await tasks.TaskStore.reviewArgs(withArgs as never);
    expect([tasks.TaskStore.reviewing?.schema, tasks.TaskStore.reviewing?.tool, tasks.TaskStore.reviewing?.missing]).toEqual([null, 'create_issue', []]);
  });

  it('a rebuild drafts afresh, drops the labels and refreshes the board', async () => {
    shell.json('POST', '/tasks/t1/prepare', {
      ok: true,
      arguments: { project: 'ENG' },
      missing: ['summary'],
      unverified: ['assignee'],
      lookups: [{ tool: 'search_projects', ok: true }],
      schema: SCHEMA,
      tool: 'create_issue',
      server_id: 'jira',
    });
    const { tasks } = await loadModules();
    await tasks.TaskStore.reviewArgs(withArgs as never, { rebuild: true });
    const r = tasks.TaskStore.reviewing!;
    expect([r.labels, r.unverified, r.lookups, tasks.TaskStore.preparing]).toEqual([{}, ['assignee'], [{ tool: 'search_projects', ok: true }], null]);
    expect(shell.requests('GET', '/tasks').length).toBe(1);
  });

  it.each([
    ['a model failure', { status: 200, body: { ok: false, error: 'model offline' } }, 'Could not prepare arguments: model offline'],
    ['a model failure without text', { status: 200, body: { ok: false } }, 'Could not prepare arguments: unknown error'],
    ['a refusal', { status: 400, body: { detail: 'task has no execution tool to prepare' } }, 'Could not prepare arguments: 400 {"detail":"task has no execution tool to prepare"}'],
  ])('%s shows in the board banner and opens nothing', async (_name, reply, error) => {
    shell.json('POST', '/tasks/t1/prepare', reply.body, reply.status);
    const { tasks } = await loadModules();
    tasks.TaskStore.error = 'old';
    await tasks.TaskStore.reviewArgs(makeTask({ id: 't1', suggested_tool: 'create_issue' }) as never);
    expect([tasks.TaskStore.error, tasks.TaskStore.reviewing, tasks.TaskStore.preparing]).toEqual([error, null, null]);
  });

  it('nothing opens while another preparation runs', async () => {
    const { tasks } = await loadModules();
    tasks.TaskStore.preparing = 'other';
    await tasks.TaskStore.reviewArgs(withArgs as never);
    expect([tasks.TaskStore.reviewing, shell.requests().filter((r) => r.path.startsWith('/tasks/')).length]).toEqual([null, 0]);
  });

  it.each([
    ['not JSON', '{', 'Not valid JSON.'],
    ['an array', '[1]', 'Arguments must be a JSON object.'],
    ['null', 'null', 'Arguments must be a JSON object.'],
    ['a text', '"x"', 'Arguments must be a JSON object.'],
  ])('saving %s keeps the dialog open with an error', async (_name, text, error) => {
    shell.json('GET', '/tasks/t1/tool-schema', { ok: false });
    const { tasks } = await loadModules();
    await tasks.TaskStore.reviewArgs(withArgs as never);
    tasks.TaskStore.reviewing!.argsText = text;
    await tasks.TaskStore.saveReviewedArgs();
    expect(tasks.TaskStore.reviewing?.error).toBe(error);
    expect(shell.requests('PATCH')).toEqual([]);
  });

  it('saves the arguments with only the labels of fields still present', async () => {
    shell.json('GET', '/tasks/t1/tool-schema', { ok: false });
    shell.json('PATCH', '/tasks/t1', makeTask({ id: 't1' }));
    const { tasks } = await loadModules();
    await tasks.TaskStore.reviewArgs(withArgs as never);
    const r = tasks.TaskStore.reviewing!;
    r.labels = { project: 'Engineering', gone: 'Nobody', summary: '' };
    r.argsText = '{"project": "ENG", "summary": "Fix it"}';
    await tasks.TaskStore.saveReviewedArgs();
    expect(shell.requests('PATCH', '/tasks/t1').map((q) => q.body)).toEqual([
      { tool_arguments: { project: 'ENG', summary: 'Fix it' }, tool_argument_labels: { project: 'Engineering' } },
    ]);
    expect(tasks.TaskStore.reviewing).toBe(null);
  });

  it('a refused save keeps the review with the message and not busy', async () => {
    shell.json('GET', '/tasks/t1/tool-schema', { ok: false });
    shell.json('PATCH', '/tasks/t1', { detail: 'task not found' }, 404);
    const { tasks } = await loadModules();
    await tasks.TaskStore.reviewArgs(withArgs as never);
    await tasks.TaskStore.saveReviewedArgs();
    expect([tasks.TaskStore.reviewing?.error, tasks.TaskStore.reviewing?.busy]).toEqual(['Could not save: 404 {"detail":"task not found"}', false]);
  });

  it('a field search sends its defaults and turns a failed call into an answer', async () => {
    shell.json('POST', '/tasks/t1/field-options', { ok: true, field: 'project', options: [{ value: 'ENG', label: 'Engineering' }], tool: 'search', lookup_tools: ['search'], manual: false });
    const { tasks } = await loadModules();
    const answer = await tasks.TaskStore.searchFieldOptions('t1', 'project', 'eng');
    expect(answer.options).toEqual([{ value: 'ENG', label: 'Engineering' }]);
    expect(shell.requests('POST', '/tasks/t1/field-options')[0].body).toEqual({ field: 'project', query: 'eng', tool: null, values: null, reset: false });
    shell.down = 'backend read failed: timed out';
    expect(await tasks.TaskStore.searchFieldOptions('t1', 'project', 'eng')).toEqual({ ok: false, options: [], error: 'backend read failed: timed out' });
  });
});
