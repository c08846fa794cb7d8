// The task card, the "Edit task" dialog and the tool-arguments review in headless Chromium. Tasks
// live in a real brelvo-backend (edits land in its queue.json); the tool-preparation routes
// (schema, draft, field lookups, execution) and the tool-server list are scripted answers in the
// backend's shapes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  closeBrowserAndSite,
  desktopShell,
  openBrowserAndSite,
  openPage,
  saveScreenshot,
  seedTask,
  startBackend,
  waitUntil,
} from './support.mjs';

const EXCERPT = 'Dana: we should send\nthe Budget  report by Friday. <img src=x onerror="window.__pwned=1"> thanks';

const SEED = [
  seedTask({
    id: 'e000000000000001',
    task: 'Send the budget report',
    excerpt: EXCERPT,
    evidence: ['send the budget report', '  '],
    created_at: '2025-03-01T09:00:00+00:00',
  }),
  seedTask({
    id: 'e000000000000002',
    task: 'File the login bug',
    status: 'approved',
    suggested_tool: 'create_issue',
    created_at: '2025-03-01T09:05:00+00:00',
  }),
  seedTask({
    id: 'e000000000000003',
    task: 'Ticket filed',
    status: 'executed',
    suggested_tool: 'create_issue',
    execution_result: {
      tool: 'create_issue',
      dry_run: false,
      status: 'done',
      result: { headline: 'Created ENG-7 <b>now</b>', url: 'https://tracker.example/ENG-7', fields: { Project: 'ENG' } },
    },
    created_at: '2025-03-01T09:10:00+00:00',
  }),
  seedTask({
    id: 'e000000000000004',
    task: 'Suspicious result',
    status: 'executed',
    execution_result: { tool: 'x', dry_run: false, status: 'done', result: { headline: 'Done', url: 'javascript:window.__pwned=2' } },
    created_at: '2025-03-01T09:15:00+00:00',
  }),
];

const SCHEMA = {
  type: 'object',
  properties: {
    project: { type: 'string', description: 'Project key' },
    summary: { type: 'string' },
    priority: { type: 'integer' },
    urgent: { type: 'boolean' },
  },
  required: ['project', 'summary', 'urgent'],
};

let browser;
let site;
before(async () => ({ browser, site } = await openBrowserAndSite()));
after(() => closeBrowserAndSite(browser, site));

describe('task card, editor and tool arguments', () => {
  let backend;
  let shell;
  let page;
  let problems;
  const scripted = [];
  const executed = new Map();

  before(async () => {
    backend = await startBackend({ tasks: SEED, config: { dry_run: true } });
    const json = (body, status = 200) => ({ status, body: JSON.stringify(body) });
    const inner = async (cmd, args) => {
      if (cmd !== 'backend_request') return backend.bridge(cmd, args);
      const { method, path } = args;
      const body = args.body ? JSON.parse(args.body) : null;
      const m = path.match(/^\/tasks\/([0-9a-f]{16})\/(prepare|tool-schema|field-options|execute)$/);
      if (m) {
        scripted.push({ route: m[2], id: m[1], body });
        const task = backend.readQueue().find((t) => t.id === m[1]);
        if (m[2] === 'tool-schema') return json({ ok: true, tool: 'create_issue', schema: SCHEMA, server_id: 'tracker' });
        if (m[2] === 'prepare') {
          const draft = { summary: 'Login fails', assignee_hint: 'kept' };
          await backend.request('PATCH', `/tasks/${m[1]}`, JSON.stringify({ tool_arguments: draft }));
          return json({
            ok: true,
            task,
            arguments: draft,
            missing: ['project', 'urgent'],
            unverified: ['project'],
            lookups: [{ tool: 'search_projects', ok: true }, { tool: 'lookup_user', ok: false }],
            schema: SCHEMA,
            tool: 'create_issue',
            server_id: 'tracker',
          });
        }
        if (m[2] === 'field-options') {
          const options = [
            { value: 'ENG', label: 'Engineering' },
            { value: 'OPS', label: 'OPS' },
          ].filter((o) => !body.query || o.label.toLowerCase().includes(body.query.toLowerCase()));
          return json({ ok: true, field: body.field, options, tool: 'search_projects', error: null, needs_auth: false, lookup_tools: ['search_projects', 'list_projects'], manual: false });
        }
        const result = {
          tool: 'create_issue',
          dry_run: true,
          task_id: m[1],
          at: '2025-03-01T10:00:00Z',
          status: 'dry_run',
          would: 'call create_issue',
          summary: 'Would create an issue',
          arguments: task.tool_arguments,
        };
        executed.set(m[1], result);
        return json({ task: { ...task, execution_result: result }, result });
      }
      if (method === 'GET' && path === '/config/mcp') {
        return json({
          servers: [{ id: 'tracker', name: 'Tracker', transport: 'http', url: 'http://127.0.0.1:9/mcp', enabled: true }],
          tools: { tracker: [{ name: 'create_issue' }, { name: 'search_projects' }] },
          authenticated: {},
          token_backend: 'file',
        });
      }
      const answer = await backend.bridge(cmd, args);
      // the stored preview of a dry run, as the backend keeps it on the task
      if (method === 'GET' && path === '/tasks' && answer.status === 200 && executed.size > 0) {
        const list = JSON.parse(answer.body);
        for (const t of list.tasks) if (executed.has(t.id)) t.execution_result = executed.get(t.id);
        return json(list);
      }
      return answer;
    };
    shell = desktopShell(inner);
    ({ page, problems } = await openPage(browser, site.url, shell.bridge));
    await page.goto(site.url);
    await page.locator('[data-task-id]').first().waitFor({ timeout: 60_000 });
  });

  after(async () => {
    await page?.context().close();
    await backend?.stop();
  });

  const card = (id) => page.locator(`[data-task-id="${id}"]`);

  test('the excerpt marks the evidence and keeps markup as text', async () => {
    const c = card('e000000000000001');
    const toggle = c.getByRole('button', { name: 'Show transcript' });
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    await toggle.click();
    assert.equal(await c.getByRole('button', { name: 'Hide transcript' }).getAttribute('aria-expanded'), 'true');
    const excerpt = c.locator('[data-excerpt]');
    assert.deepEqual(await excerpt.locator('mark').allTextContents(), ['send\nthe Budget  report']);
    assert.equal(await excerpt.textContent(), EXCERPT);
    assert.equal(await excerpt.locator('img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  });

  test('a result summary opens only a web link; another scheme shows none', async () => {
    const done = card('e000000000000003');
    assert.match(await done.locator('[data-result]').textContent(), /Created ENG-7 <b>now<\/b>/);
    assert.match(await done.locator('[data-result] dl').textContent(), /Project:\s*ENG/);
    await done.getByRole('button', { name: 'Open', exact: true }).click();
    await waitUntil(() => shell.opened.length === 1, 10_000, 'the opener');
    assert.deepEqual(shell.opened, ['https://tracker.example/ENG-7']);
    assert.equal(await card('e000000000000004').getByRole('button', { name: 'Open', exact: true }).count(), 0);
  });

  test('Edit saves the text, owner and tool into queue.json', async () => {
    await card('e000000000000001').getByRole('button', { name: 'Edit', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Edit task' });
    await dialog.waitFor();
    const text = dialog.getByLabel('Task');
    assert.equal(await text.inputValue(), 'Send the budget report');
    await text.fill('   ');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.getByText("Task can't be empty.").waitFor();
    await text.fill('  Send the budget report to Dana ');
    await dialog.getByLabel('Owner').fill(' Sam ');
    await dialog.getByLabel('Execution tool').fill('create_issue');
    assert.deepEqual(await page.$$eval('#task-edit-tools option', (os) => os.map((o) => o.value)), ['none', 'create_issue', 'search_projects']);
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    const saved = backend.readQueue().find((t) => t.id === 'e000000000000001');
    assert.deepEqual([saved.task, saved.owner, saved.suggested_tool, saved.user_edited], ['Send the budget report to Dana', 'Sam', 'create_issue', true]);
    await page.getByText('Send the budget report to Dana', { exact: true }).waitFor();
  });

  test('Review args by keyboard: form from the schema, a lookup picks a value, Save stores arguments and labels', async () => {
    const button = card('e000000000000002').getByRole('button', { name: 'Review args' });
    await button.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Tool call: create_issue' });
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /from the card and the lookups below — review before running/);
    assert.deepEqual(await dialog.locator('.consulted').first().locator('.badge').allTextContents(), ['search_projects', 'lookup_user']);
    assert.match(await dialog.textContent(), /⚠ The AI guessed project but it wasn't mentioned in the meeting, so it was cleared\./);
    assert.deepEqual(await page.$$eval('[data-field]', (fs) => fs.map((f) => f.getAttribute('data-field'))), ['project', 'summary', 'priority', 'urgent']);
    assert.equal(await dialog.locator('#arg-summary').inputValue(), 'Login fails');
    await saveScreenshot(page, 'tool-args-dialog.png');

    // the search button, reached by Tab from the field, opens the panel
    await dialog.locator('#arg-project').focus();
    await page.keyboard.type('eng');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    const panel = dialog.locator('[data-lookup-panel="project"]');
    await panel.getByRole('button', { name: /Engineering/ }).waitFor();
    assert.equal(scripted.filter((s) => s.route === 'field-options').at(-1).body.query, 'eng');
    assert.deepEqual(scripted.filter((s) => s.route === 'field-options').at(-1).body.values, { summary: 'Login fails' });
    await panel.getByRole('button', { name: /Engineering/ }).focus();
    await page.keyboard.press('Enter');
    await panel.waitFor({ state: 'detached' });
    assert.equal(await dialog.locator('#arg-project').inputValue(), 'Engineering');
    assert.match(await dialog.locator('[data-field="project"]').textContent(), /Sends\s*ENG/);

    await dialog.locator('#arg-priority').fill('abc');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.getByText('"priority" must be a number.').waitFor();
    await dialog.locator('#arg-priority').fill('-3.9');
    await dialog.getByRole('button', { name: 'Save' }).focus();
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    const saved = backend.readQueue().find((t) => t.id === 'e000000000000002');
    assert.deepEqual(saved.tool_arguments, { assignee_hint: 'kept', project: 'ENG', summary: 'Login fails', priority: -3, urgent: false });
    assert.deepEqual(saved.tool_argument_labels, { project: 'Engineering' });
    await card('e000000000000002').getByRole('button', { name: 'Edit args' }).waitFor();
  });

  test('Edit args opens without a draft; Escape cancels and gives the focus back', async () => {
    const prepares = scripted.filter((s) => s.route === 'prepare').length;
    const button = card('e000000000000002').getByRole('button', { name: 'Edit args' });
    await button.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Tool call: create_issue' });
    await dialog.waitFor();
    assert.equal(await dialog.locator('#arg-project').inputValue(), 'Engineering');
    assert.equal(scripted.filter((s) => s.route === 'prepare').length, prepares);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Edit args');
  });

  test('Execute in dry run: the result JSON and the warning, the card stays in Approved', async () => {
    await card('e000000000000002').getByRole('button', { name: 'Execute' }).click();
    const json = card('e000000000000002').locator('[data-result-json]');
    await json.waitFor({ timeout: 20_000 });
    assert.equal(JSON.parse(await json.textContent()).status, 'dry_run');
    assert.match(await card('e000000000000002').textContent(), /This was a dry run — nothing was actually created\./);
    assert.equal(await page.locator('[data-column="approved"] [data-task-id="e000000000000002"]').count(), 1);
    assert.deepEqual(problems, []);
  });
});
