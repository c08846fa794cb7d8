// The task card, the "Edit task" dialog and the tool-arguments review in headless Chromium against
// a real brelvo-backend (edits land in its queue.json). Its tool servers are real programs over
// standard streams: the published reference server for a live call, the scripted tool server for
// a tracker with a lookup tool; the arguments are drafted by a language model on 127.0.0.1.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { scriptedLanguageModel } from './session-jobs-fakes.mjs';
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
import { requireComponent } from './components.mjs';
import { buildProgram } from './fake-programs.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../..');
const REFERENCE_SERVER = path.join(repoRoot, 'tests/mcp/interop/node_modules/@modelcontextprotocol/server-everything/dist/index.js');
const SCRIPTED_SERVER = process.env.BRELVO_FAKE_MCP_STDIO_BIN ?? buildProgram('tests/fakes/brelvo-fake-mcp-stdio');

function toolServersSkip() {
  const missing = [REFERENCE_SERVER, SCRIPTED_SERVER].filter((p) => !existsSync(p));
  return requireComponent(missing.length === 0, missing.join(', '));
}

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
    task: 'Fix the login bug on the website',
    context: 'Bo raised it in the standup',
    status: 'approved',
    suggested_tool: 'createissue',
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
  seedTask({
    id: 'e000000000000005',
    task: 'Say hello there to the team',
    status: 'approved',
    suggested_tool: 'echo',
    created_at: '2025-03-01T09:20:00+00:00',
  }),
];

// The tracker: an issue tool whose project a lookup tool finds.
const ISSUE_SCHEMA = {
  type: 'object',
  properties: {
    summary: { type: 'string' },
    projectKey: { type: 'string', description: 'Key of the project' },
    assigneeId: { type: 'string' },
    priority: { type: 'integer' },
  },
  required: ['summary', 'projectKey', 'assigneeId'],
};
const PROJECTS = [
  { id: 7, key: 'OPS', name: 'Operations' },
  { id: 8, key: 'WEB', name: 'Website' },
];
const text = (t) => [{ type: 'text', text: t }];

function trackerScript(dir) {
  const script = {
    log: path.join(dir, 'tracker.jsonl'),
    tools: [
      { name: 'createIssue', description: 'Create an issue in the tracker', inputSchema: ISSUE_SCHEMA },
      {
        name: 'searchProjects',
        description: 'Search projects',
        inputSchema: { type: 'object', properties: { query: { type: 'string' } } },
      },
    ],
    results: {
      createIssue: { content: text('{"key": "WEB-12"}') },
      searchProjects: { content: text(JSON.stringify(PROJECTS)) },
    },
  };
  const file = path.join(dir, 'tracker.json');
  writeFileSync(file, JSON.stringify(script));
  return file;
}

/** The tools/call requests the tracker received, by tool name. */
function trackerCalls(dir, name) {
  const log = path.join(dir, 'tracker.jsonl');
  if (!existsSync(log)) return [];
  return readFileSync(log, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l))
    .filter((e) => e.event === 'message' && e.message?.method === 'tools/call' && e.message.params?.name === name)
    .map((e) => e.message.params.arguments);
}

let browser;
let site;
before(async () => ({ browser, site } = await openBrowserAndSite()));
after(() => closeBrowserAndSite(browser, site));

describe('task card, editor and tool arguments', { skip: toolServersSkip() }, () => {
  let dir;
  let llm;
  let backend;
  let shell;
  let page;
  let problems;

  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), 'brelvo-tools-'));
    llm = await scriptedLanguageModel({ fallback: { text: '{}' } });
    const servers = [
      { id: 'everything', name: 'Everything', transport: 'stdio', command: process.execPath, args: [REFERENCE_SERVER, 'stdio'] },
      { id: 'tracker', name: 'Tracker', transport: 'stdio', command: SCRIPTED_SERVER, args: [trackerScript(dir)] },
    ];
    backend = await startBackend({
      tasks: SEED,
      config: {
        dry_run: true,
        llm: { provider: 'openai_compatible', model: 'fake-small', base_url: llm.url },
        mcp_servers: servers,
      },
    });
    // what the Discover button does in Settings: the tools of each server, asked of the server
    for (const server of servers) {
      const found = JSON.parse((await backend.request('POST', '/config/mcp/discover', JSON.stringify(server))).body);
      assert.equal(found.ok, true, JSON.stringify(found));
    }
    shell = desktopShell(backend.bridge);
    ({ page, problems } = await openPage(browser, site.url, shell.bridge));
    await page.goto(site.url);
    await page.locator('[data-task-id]').first().waitFor();
  });

  after(async () => {
    await page?.context().close();
    await backend?.stop();
    await llm?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const card = (id) => page.locator(`[data-task-id="${id}"]`);
  const stored = (id) => backend.readQueue().find((t) => t.id === id);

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
    await waitUntil(() => shell.opened.length === 1, 60_000, 'the opener');
    assert.deepEqual(shell.opened, ['https://tracker.example/ENG-7']);
    assert.equal(await card('e000000000000004').getByRole('button', { name: 'Open', exact: true }).count(), 0);
  });

  test('Edit saves the text, owner and tool into queue.json; the tools are those the servers offer', async () => {
    await card('e000000000000001').getByRole('button', { name: 'Edit', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Edit task' });
    await dialog.waitFor();
    const field = dialog.getByLabel('Task');
    assert.equal(await field.inputValue(), 'Send the budget report');
    await field.fill('   ');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.getByText("Task can't be empty.").waitFor();
    await field.fill('  Send the budget report to Dana ');
    await dialog.getByLabel('Owner').fill(' Sam ');
    await dialog.getByLabel('Execution tool').fill('createIssue');
    // the dialog asks for the tools as it opens
    const tools = ['createIssue', 'searchProjects', 'echo', 'get-sum'];
    const offered = await waitUntil(async () => {
      const values = await page.$$eval('#task-edit-tools option', (os) => os.map((o) => o.value));
      return tools.every((name) => values.includes(name)) && values;
    }, 60_000, `the tools ${tools}`);
    assert.equal(offered[0], 'none');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    const saved = stored('e000000000000001');
    assert.deepEqual([saved.task, saved.owner, saved.suggested_tool, saved.user_edited], ['Send the budget report to Dana', 'Sam', 'createissue', true]);
    await page.getByText('Send the budget report to Dana', { exact: true }).waitFor();
  });

  test('Review args by keyboard: the drafted form, a lookup picks a value, Save stores arguments and labels', async () => {
    // the draft invents an assignee and leaves the project out; a project search fills it
    llm.reply(
      { text: '{"summary": "Fix the login bug", "assigneeId": "u-999"}' },
      { text: '{"tool": "searchProjects", "arguments": {"query": "web"}}' },
      { text: '{"summary": "Fix the login bug", "projectKey": "WEB", "assigneeId": "u-999"}' },
    );
    const button = card('e000000000000002').getByRole('button', { name: 'Review args' });
    await button.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Tool call: createIssue' });
    await dialog.waitFor();
    await dialog.locator('#arg-summary').waitFor();
    assert.match(await dialog.textContent(), /from the card and the lookups below — review before running/);
    assert.deepEqual(await dialog.locator('.consulted').first().locator('.badge').allTextContents(), ['searchProjects']);
    assert.match(await dialog.textContent(), /⚠ The AI guessed assigneeId but it wasn't mentioned in the meeting, so it was cleared\./);
    assert.deepEqual(
      (await page.$$eval('[data-field]', (fs) => fs.map((f) => f.getAttribute('data-field')))).sort(),
      ['assigneeId', 'priority', 'projectKey', 'summary'],
    );
    assert.equal(await dialog.locator('#arg-summary').inputValue(), 'Fix the login bug');
    assert.deepEqual(trackerCalls(dir, 'searchProjects'), [{ query: 'web' }]);
    assert.deepEqual(stored('e000000000000002').tool_arguments, { summary: 'Fix the login bug', projectKey: 'WEB' });
    await saveScreenshot(page, 'tool-args-dialog.png');

    // the search button, reached by Tab from the field, opens the panel of the tracker's projects
    const asked = llm.requests.length;
    await dialog.locator('#arg-projectKey').fill('');
    await dialog.locator('#arg-projectKey').focus();
    await page.keyboard.type('site');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    const panel = dialog.locator('[data-lookup-panel="projectKey"]');
    await panel.getByRole('button', { name: /Website/ }).waitFor();
    assert.deepEqual(trackerCalls(dir, 'searchProjects').at(-1), { query: 'site' }, 'the typed text reached the tracker');
    assert.equal(llm.requests.length, asked, 'the lookup needed no model');
    await panel.getByRole('button', { name: /Website/ }).focus();
    await page.keyboard.press('Enter');
    await panel.waitFor({ state: 'detached' });
    assert.equal(await dialog.locator('#arg-projectKey').inputValue(), 'Website');
    assert.match(await dialog.locator('[data-field="projectKey"]').textContent(), /Sends\s*WEB/);

    await dialog.locator('#arg-assigneeId').fill('u-42');
    await dialog.locator('#arg-priority').fill('abc');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.getByText('"priority" must be a number.').waitFor();
    await dialog.locator('#arg-priority').fill('-3.9');
    await dialog.getByRole('button', { name: 'Save' }).focus();
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    const saved = stored('e000000000000002');
    assert.deepEqual(saved.tool_arguments, { summary: 'Fix the login bug', projectKey: 'WEB', assigneeId: 'u-42', priority: -3 });
    assert.deepEqual(saved.tool_argument_labels, { projectKey: 'Website' });
    await card('e000000000000002').getByRole('button', { name: 'Edit args' }).waitFor();
  });

  test('Edit args opens without a draft; Escape cancels and gives the focus back', async () => {
    const asked = llm.requests.length;
    const button = card('e000000000000002').getByRole('button', { name: 'Edit args' });
    await button.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Tool call: createIssue' });
    await dialog.waitFor();
    await dialog.locator('#arg-projectKey').waitFor();
    assert.equal(await dialog.locator('#arg-projectKey').inputValue(), 'Website');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Edit args');
    assert.equal(llm.requests.length, asked, 'no draft was asked for');
  });

  test('Execute in dry run: the stored preview and the warning, nothing called, the card stays in Approved', async () => {
    await card('e000000000000002').getByRole('button', { name: 'Execute' }).click();
    const json = card('e000000000000002').locator('[data-result-json]');
    await json.waitFor({ state: 'attached' });
    const shown = JSON.parse(await json.textContent());
    assert.equal(shown.status, 'dry_run');
    assert.deepEqual(shown.arguments, { summary: 'Fix the login bug', projectKey: 'WEB', assigneeId: 'u-42', priority: -3 });
    // Read as a preview, the record's JSON folded away under "Raw response".
    const preview = card('e000000000000002').locator('[data-result-preview]');
    assert.equal(await preview.locator('.action').textContent(), "Would call MCP tool 'createIssue' on server 'Tracker'");
    const rows = await preview.locator('dt, dd').allTextContents();
    assert.deepEqual(rows, ['summary:', 'Fix the login bug', 'projectKey:', 'WEB', 'assigneeId:', 'u-42', 'priority:', '-3']);
    assert.equal(await json.isVisible(), false);
    assert.doesNotMatch(await preview.textContent(), /task_id|dry_run|"would"/);
    await saveScreenshot(page, 'task-dry-run.png');
    assert.match(await card('e000000000000002').textContent(), /This was a dry run — nothing was actually created\./);
    assert.equal(await page.locator('[data-column="approved"] [data-task-id="e000000000000002"]').count(), 1);
    assert.deepEqual(stored('e000000000000002').execution_result, shown);
    assert.deepEqual(trackerCalls(dir, 'createIssue'), []);
    // a fresh start of the interface reads the same preview from the board
    await page.reload();
    const again = card('e000000000000002').locator('[data-result-json]');
    await again.waitFor({ state: 'attached' });
    assert.deepEqual(JSON.parse(await again.textContent()), shown);
  });

  test("a live call to the reference server: its schema drafted, reviewed, executed, its answer on the card", async () => {
    llm.reply({ text: '{"message": "hello there"}' });
    await card('e000000000000005').getByRole('button', { name: 'Review args' }).click();
    const dialog = page.getByRole('dialog', { name: 'Tool call: echo' });
    await dialog.waitFor();
    await dialog.locator('#arg-message').waitFor();
    assert.equal(await dialog.locator('#arg-message').inputValue(), 'hello there');
    const draftRequest = JSON.stringify(llm.requests.at(-1));
    assert.match(draftRequest, /Tool name: echo/);
    assert.match(draftRequest, /Say hello there to the team/);
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(stored('e000000000000005').tool_arguments, { message: 'hello there' });

    assert.equal((await backend.request('PUT', '/config/execution', JSON.stringify({ dry_run: false }))).status, 200);
    await card('e000000000000005').getByRole('button', { name: 'Execute' }).click();
    const executed = page.locator('[data-column="executed"] [data-task-id="e000000000000005"]');
    await executed.waitFor();
    await executed.locator('[data-result]').waitFor();
    assert.match(await executed.locator('[data-result]').textContent(), /Echo: hello there/);
    const result = stored('e000000000000005').execution_result;
    assert.deepEqual([result.status, result.dry_run, result.tool], ['done', false, 'echo']);
    assert.deepEqual(problems, []);
  });
});
