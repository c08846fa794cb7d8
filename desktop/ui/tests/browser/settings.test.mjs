// The settings panel in headless Chromium against a real brelvo-backend: config.json is read back
// after each change. Voice profiles are seeded with the store's own code; tools are discovered
// from the pinned reference tool server; the model server, model hub, tool registry, Secret
// Service and a tool server behind a sign-in are local stand-ins.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, renameSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { buildProgram, missingComponents, referenceServer, referenceToolNames, startProgram } from './fake-programs.mjs';
import { fakeLanguageModel, fakeModelHub, secretService } from './settings-fakes.mjs';
import {
  closeBrowserAndSite,
  openBrowserAndSite,
  openPage,
  saveScreenshot,
  scriptedBridge,
  startBackend,
  waitUntil,
} from './support.mjs';

const KEY = 'sk-test-4f1e9d0c-not-for-anyone';

let browser;
let site;
before(async () => ({ browser, site } = await openBrowserAndSite()));
after(() => closeBrowserAndSite(browser, site));

const seedStore = buildProgram('tests/fakes/brelvo-seed-store');
const signInServers = buildProgram('tests/fakes/brelvo-fake-mcp-signin');

/** What the registry answers for any search: a package server, one needing a secret, one that cannot run. */
const REGISTRY_PAGE = {
  servers: [
    {
      server: {
        name: 'io.github.someone/files',
        title: 'Files',
        description: 'Reads <b>files</b>',
        version: '1.0.0',
        repository: { url: 'https://github.com/someone/files', source: 'github' },
        packages: [{ registryType: 'npm', identifier: 'files-server', transport: { type: 'stdio' } }],
      },
      _meta: { 'io.modelcontextprotocol.registry/official': { status: 'active' } },
    },
    {
      server: {
        name: 'com.example/notes',
        title: 'Notes',
        description: 'Keeps notes',
        version: '2.1.0',
        websiteUrl: 'https://example.com/notes',
        packages: [
          {
            registryType: 'pypi',
            identifier: 'notes-mcp',
            transport: { type: 'stdio' },
            packageArguments: [{ type: 'positional', value: '--stdio' }],
            environmentVariables: [{ name: 'NOTES_TOKEN', isRequired: true, isSecret: true }],
          },
        ],
      },
    },
    { server: { name: 'info/only', title: 'Only info', description: '', version: '' } },
    // Withdrawn entries are never offered.
    { server: { name: 'gone/away', title: 'Gone' }, _meta: { 'io.modelcontextprotocol.registry/official': { status: 'deleted' } } },
  ],
  metadata: { count: 4 },
};

/** The registry's listing protocol on 127.0.0.1; records the path and query of every request. */
async function fakeRegistry() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const url = new URL(req.url ?? '/', 'http://x');
    if (req.method !== 'GET' || url.pathname !== '/v0.1/servers') return res.writeHead(404).end();
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(REGISTRY_PAGE));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, requests, close: () => new Promise((r) => server.close(r)) };
}

describe('settings against a real backend', { skip: missingComponents([seedStore, signInServers, referenceServer]) }, () => {
  let keyring;
  let llm;
  let hub;
  let registry;
  let signIn;
  let backend;
  let page;
  let problems;
  let dir;
  let referenceTools;
  const calls = [];

  const configOnDisk = () => backend.readConfig();
  const bodiesSent = (method, p) =>
    calls.filter((c) => c.cmd === 'backend_request' && c.args.method === method && c.args.path === p).map((c) => c.args.body ?? '');
  const nav = (label) => page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button', { name: label });
  const open = async (label) => {
    await nav(label).click();
    await waitUntil(async () => (await nav(label).getAttribute('aria-current')) === 'page', 60_000, `${label} selected`);
  };

  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), 'brelvo-settings-'));
    keyring = await secretService(path.join(dir, 'keyring'));
    llm = await fakeLanguageModel();
    hub = await fakeModelHub();
    registry = await fakeRegistry();
    signIn = await startProgram(signInServers);
    referenceTools = await referenceToolNames();
    // Voice profiles as enrolment leaves them, in the store the backend then opens.
    const store = path.join(dir, 'store.db');
    const env = { ...keyring.env, BRELVO_STORE: store };
    execFileSync(seedStore, [store, 'person:Dana=1', 'person:Sam=2', 'person:Sammy=3'], { env: { ...process.env, ...env } });
    backend = await startBackend({
      env: { ...env, HF_HOME: path.join(dir, 'hf'), HF_ENDPOINT: hub.url, BRELVO_MCP_REGISTRY_URL: registry.url },
      config: {
        llm: { provider: 'anthropic', model: 'claude-sonnet-4-6', api_key_env: 'ANTHROPIC_API_KEY' },
        mcp_servers: [
          { id: 'files', name: 'Files', transport: 'stdio', command: 'fs-server', args: ['/tmp'], env: { ROOT_TOKEN: 'hidden-value' }, url: null, headers: {}, enabled: true },
        ],
      },
    });
    const bridge = async (cmd, args) => {
      calls.push({ cmd, args });
      if (cmd.startsWith('plugin:global-shortcut|') || cmd === 'plugin:opener|open_url') return null;
      return backend.bridge(cmd, args);
    };
    ({ page, problems } = await openPage(browser, site.url, bridge));
    await page.goto(site.url);
    await page.getByRole('button', { name: 'Settings' }).waitFor();
    await waitUntil(() => calls.some((c) => c.cmd === 'backend_request' && c.args.path === '/config/tags'), 60_000, 'the settings load');
  });

  after(async () => {
    await page?.context().close();
    await backend?.stop();
    await llm?.close();
    await registry?.close();
    await signIn?.stop();
    hub?.release();
    hub?.close();
    keyring?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  test('every category is reachable from the navigation; Done closes and reopening shows the last one', async () => {
    // Set outside the interface; an autosave must keep them.
    const put = await backend.request(
      'PUT',
      '/config/llm',
      JSON.stringify({ provider: 'anthropic', model: 'claude-sonnet-4-6', api_key_env: 'ANTHROPIC_API_KEY', max_tokens: 1234, temperature: 0.3 }),
    );
    assert.equal(put.status, 200);
    await page.getByRole('button', { name: 'Settings' }).click();
    const labels = ['AI Provider', 'Recording & Storage', 'People', 'Voice Triggers', 'Keyboard Shortcuts', 'Tasks', 'MCP Tools', 'Integrations', 'Updates', 'AI Prompts', 'Logs & Diagnostics'];
    for (const label of labels) {
      await open(label);
      const current = await page.locator('nav[aria-label="Settings categories"] [aria-current="page"]').allTextContents();
      assert.deepEqual(current.map((t) => t.trim()), [label]);
    }
    await open('Tasks');
    await page.getByRole('button', { name: 'Done' }).click();
    await page.getByRole('region', { name: 'Settings' }).waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Settings' }).click();
    assert.equal(await nav('Tasks').getAttribute('aria-current'), 'page');
    await page.getByRole('heading', { name: 'Tasks' }).waitFor();
  });

  test('the keyboard moves through the navigation', async () => {
    await nav('Tasks').focus();
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    assert.equal(await nav('MCP Tools').getAttribute('aria-current'), 'page');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Space');
    assert.equal(await nav('Keyboard Shortcuts').getAttribute('aria-current'), 'page');
  });

  test('provider: a key kept in the keyring, the model list of the server, the test lines', async () => {
    await open('AI Provider');
    await page.getByLabel('Provider').selectOption('openai_compatible');
    await page.getByLabel('Base URL').fill(llm.url);
    await page.getByLabel('Base URL').blur();
    // The key line describes the saved provider, which the autosave brings.
    await waitUntil(() => configOnDisk().llm?.provider === 'openai_compatible', 60_000, 'the provider on disk');
    await page.getByLabel('API key', { exact: true }).fill(KEY);
    await page.getByRole('button', { name: 'Save key' }).click();
    await page.getByTestId('key-status').filter({ hasText: 'Saved ✓' }).waitFor();
    await page.getByText('Stored in your keychain ✓').waitFor();
    assert.match(keyring.search('service', 'brelvo-mcp'), new RegExp(KEY));
    await page.getByTestId('model-status').filter({ hasText: '2 models available' }).waitFor();
    assert.deepEqual(await page.getByLabel('Model', { exact: true }).locator('option').allTextContents(), ['fake-large', 'fake-small', 'Custom…']);

    await page.getByLabel('Model', { exact: true }).selectOption('fake-large');
    await waitUntil(() => configOnDisk().llm?.model === 'fake-large', 60_000, 'the model on disk');
    const llmOnDisk = configOnDisk().llm;
    assert.equal(llmOnDisk.provider, 'openai_compatible');
    assert.equal(llmOnDisk.base_url, llm.url);
    assert.equal(llmOnDisk.max_tokens, 1234);
    assert.equal(llmOnDisk.temperature, 0.3);
    assert.ok(!JSON.stringify(configOnDisk()).includes(KEY), 'the key is not in config.json');
    assert.ok(bodiesSent('PUT', '/config/llm').every((b) => !b.includes(KEY)), 'no autosave carries the key');

    await page.getByRole('button', { name: 'Test connection' }).click();
    await page.getByTestId('test-result').filter({ hasText: /^OK — fake-large \(\d+\.\ds\): ok$/ }).waitFor();
    assert.ok(llm.requests.some((r) => r.authorization === `Bearer ${KEY}`), 'the server got the key from the keyring');
    await saveScreenshot(page, 'settings-provider.png');

    await page.getByLabel('Model', { exact: true }).selectOption({ label: 'Custom…' });
    await page.getByLabel('Custom model').fill('not-served');
    await page.getByLabel('Custom model').press('Enter');
    await page.getByTestId('model-warning').filter({ hasText: 'Saved, but this model failed a connection test' }).waitFor();
    assert.equal(configOnDisk().llm.model, 'not-served');
    await page.getByRole('button', { name: 'Test connection' }).click();
    await page.getByTestId('test-result').filter({ hasText: /^Failed: / }).waitFor();

    await page.getByRole('button', { name: 'Clear', exact: true }).click();
    await page.getByTestId('key-status').filter({ hasText: 'Cleared.' }).waitFor();
    assert.doesNotMatch(keyring.search('service', 'brelvo-mcp'), new RegExp(KEY));
    await page.getByText('No key set. Your key is stored in your OS keychain, never in a config file.').waitFor();
  });

  test("provider: a model from the provider before gives way to the new one's listed default", async () => {
    const ollama = await fakeLanguageModel({ models: ['qwen2', 'llama3.1'] });
    try {
      await open('AI Provider');
      const model = page.getByLabel('Model', { exact: true });
      await page.getByLabel('Provider').selectOption('openai_compatible');
      await page.getByLabel('Base URL').fill(llm.url);
      await page.getByLabel('Base URL').blur();
      await model.selectOption('fake-small');
      await waitUntil(() => configOnDisk().llm?.model === 'fake-small', 60_000, 'fake-small on disk');

      await page.getByLabel('Provider').selectOption('ollama');
      await page.getByLabel('Base URL').fill(ollama.url);
      await page.getByLabel('Base URL').blur();
      await page.getByTestId('model-status').filter({ hasText: '2 models available' }).waitFor();
      await waitUntil(async () => (await model.locator('option:checked').textContent()) === 'llama3.1', 60_000, 'the listed default chosen');
      assert.equal(await page.getByLabel('Custom model').count(), 0);
      await waitUntil(() => configOnDisk().llm?.provider === 'ollama' && configOnDisk().llm?.model === 'llama3.1', 60_000, 'llama3.1 on disk');
    } finally {
      await ollama.close();
    }
  });

  test('prompts: an edit is saved as an override, a reset removes it', async () => {
    await open('AI Prompts');
    // The summary prompt is stored under a key of its own; any other shows the override map.
    const first = page.locator('[data-prompt-id]:not([data-prompt-id="session_summary"])').first();
    const id = await first.getAttribute('data-prompt-id');
    await first.locator('textarea').fill('Only list what was promised, nothing else.');
    await first.getByText('· modified').waitFor();
    await waitUntil(() => configOnDisk().prompts?.[id] === 'Only list what was promised, nothing else.', 60_000, 'the override on disk');
    await first.getByRole('button', { name: 'Reset to default' }).click();
    await waitUntil(() => !configOnDisk().prompts?.[id], 60_000, 'the override gone');
    assert.equal(await first.getByText('· modified').count(), 0);
  });

  test('storage: values reach the disk clamped; a speech model downloads ahead', async () => {
    await open('Recording & Storage');
    await page.getByLabel('Save transcripts (.txt)').check();
    await page.getByLabel('Working hours end').fill('25');
    await page.getByLabel('Working hours end').blur();
    await waitUntil(() => configOnDisk().save_transcripts === true && configOnDisk().working_hours_end === 23, 60_000, 'storage on disk');
    await page.getByText('Auto-summarize transcripts when a recording stops').waitFor();
    // The separation library is installed with the project, so the backend reports it ready and
    // no reason shows.
    await page.getByText('Separate speakers', { exact: false }).waitFor();
    assert.equal(await page.getByTestId('diarization-reason').count(), 0);
    // Engines this machine lacks are offered disabled, with the backend's reason.
    const parakeet = page.getByLabel('Transcription engine').locator('option[value="parakeet"]');
    assert.equal(await parakeet.isDisabled(), true);
    assert.match(await parakeet.textContent(), / — \S/);

    const button = page.getByTestId('model-download');
    assert.equal((await button.textContent()).trim(), 'Download now');
    await button.click();
    await button.filter({ hasText: /^Downloading… 3 MB$/ }).waitFor();
    assert.equal(await button.isDisabled(), true);
    await saveScreenshot(page, 'settings-storage.png');
    hub.release();
    await button.filter({ hasText: 'Downloaded ✓' }).waitFor();
    assert.equal(await button.isDisabled(), true);
  });

  test('people: rename (a refusal keeps the editor), merge with its banner, forget', async () => {
    await open('People');
    const row = (name) => page.locator('[data-person-id]').filter({ hasText: name });
    await page.locator('[data-person-id]').first().waitFor();
    assert.deepEqual(await page.locator('[data-person-id] .muted').allTextContents(), ['1 sample', '2 samples', '3 samples']);
    await row('Dana').getByRole('button', { name: 'Rename' }).click();
    await page.getByLabel('Name', { exact: true }).fill('Sam');
    await page.getByLabel('Name', { exact: true }).press('Enter');
    await page.getByRole('alert').filter({ hasText: '409' }).waitFor();
    assert.equal(await page.getByLabel('Name', { exact: true }).inputValue(), 'Sam');
    await page.getByLabel('Name', { exact: true }).fill('Dana K.');
    await page.getByLabel('Name', { exact: true }).press('Enter');
    await row('Dana K.').waitFor();

    await row('Sammy').getByRole('button', { name: 'Merge' }).click();
    await page.getByTestId('merge-banner').filter({ hasText: 'Merging Sammy' }).waitFor();
    await row('Sam').filter({ hasNotText: 'Sammy' }).getByRole('button', { name: 'Sam', exact: true }).click();
    assert.equal(await page.getByTestId('merge-banner').count(), 0);
    const dialog = page.getByRole('alertdialog');
    await dialog.getByText('Merge these people?').waitFor();
    await dialog.getByRole('button', { name: 'Merge' }).click();
    await waitUntil(async () => (await page.locator('[data-person-id]').count()) === 2, 60_000, 'the merged list');
    assert.match(await row('Sam').filter({ hasNotText: 'Dana' }).textContent(), /5 samples/);
    const stored = async () => JSON.parse((await backend.request('GET', '/people')).body).people.map((p) => [p.name, p.samples]);
    assert.deepEqual(await stored(), [['Dana K.', 1], ['Sam', 5]]);

    await row('Dana K.').getByRole('button', { name: 'Forget this person' }).click();
    await page.getByRole('alertdialog').getByText('Forget Dana K.?').waitFor();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Forget' }).click();
    await waitUntil(async () => (await page.locator('[data-person-id]').count()) === 1, 60_000, 'the forgotten person gone');
    assert.deepEqual(await stored(), [['Sam', 5]]);
  });

  test('triggers: a new rule takes the focus and is saved once edited; removing asks first', async () => {
    await open('Voice Triggers');
    const before = configOnDisk().triggers?.length ?? 0;
    await page.getByRole('button', { name: '+ Add trigger' }).click();
    const rows = page.locator('[data-rule-index]');
    const last = rows.last();
    assert.equal(await last.getByLabel('Label').evaluate((el) => el === document.activeElement), true);
    await page.keyboard.type('Decision');
    await last.getByLabel('Phrases').fill('we decided, decision is');
    await waitUntil(() => configOnDisk().triggers?.some((r) => r.label === 'Decision'), 60_000, 'the rule on disk');
    assert.deepEqual(configOnDisk().triggers.find((r) => r.label === 'Decision').phrases, ['we decided', 'decision is']);
    await last.getByRole('button', { name: 'Remove this trigger' }).click();
    await page.getByRole('alertdialog').getByText('Remove “Decision”?').waitFor();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Remove' }).click();
    await waitUntil(() => (configOnDisk().triggers ?? []).length === before, 60_000, 'the rule removed');
  });

  test('shortcuts: a captured chord is saved and registered; a conflict disables Save', async () => {
    await open('Keyboard Shortcuts');
    await page.getByRole('button', { name: 'Edit Mute / unmute microphone' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Edit shortcut — Mute / unmute microphone').waitFor();
    await page.keyboard.press('Control+Alt+K');
    assert.equal((await dialog.getByTestId('captured-chord').textContent()).trim(), 'Ctrl+Alt+K');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    await waitUntil(() => configOnDisk().hotkeys?.mute === 'CommandOrControl+Alt+K', 60_000, 'the chord on disk');
    // registered once the backend has stored it
    const registered = () => calls.filter((c) => c.cmd === 'plugin:global-shortcut|register').map((c) => c.args.shortcuts[0]);
    await waitUntil(() => registered().includes('CommandOrControl+Alt+K'), 60_000, 'the chord registered');

    // By keyboard alone: Edit, the chord, Tab to Save, Enter.
    await page.getByRole('button', { name: 'Edit Summarize last 5 minutes' }).focus();
    await page.keyboard.press('Enter');
    await dialog.waitFor();
    await page.keyboard.press('Control+Alt+K');
    await dialog.getByTestId('chord-conflict').filter({ hasText: 'Already used by "Mute / unmute microphone" — pick another.' }).waitFor();
    assert.equal(await dialog.getByRole('button', { name: 'Save' }).isDisabled(), true);
    await page.keyboard.press('F9');
    assert.equal(await dialog.getByTestId('chord-conflict').count(), 0);
    await dialog.getByRole('button', { name: 'Cancel' }).focus();
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    await waitUntil(() => configOnDisk().hotkeys?.summary === 'F9', 60_000, 'the keyboard-made chord on disk');

    await page.getByRole('button', { name: 'Edit What was I just asked?' }).click();
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(configOnDisk().hotkeys?.question ?? 'CommandOrControl+Alt+Q', 'CommandOrControl+Alt+Q');
  });

  test('tasks: live execution is sent at once and put back when refused; tags save on leaving the field', async () => {
    await open('Tasks');
    const live = page.getByLabel('Live execution (let tools really act)');
    await live.check();
    await waitUntil(() => configOnDisk().dry_run === false, 60_000, 'live execution on disk');
    // A configuration the backend cannot save: a folder stands where the file is renamed to.
    const file = path.join(backend.dir, 'config.json');
    renameSync(file, `${file}.kept`);
    mkdirSync(path.join(file, 'in-the-way'), { recursive: true });
    try {
      await live.click();
      await page.getByTestId('execution-error').filter({ hasText: '500' }).waitFor();
      assert.match(await page.getByTestId('execution-error').textContent(), /could not save the configuration/);
      assert.equal(await live.isChecked(), true);
    } finally {
      rmSync(file, { recursive: true, force: true });
      renameSync(`${file}.kept`, file);
    }
    assert.equal(configOnDisk().dry_run, false);

    const tags = page.getByLabel('Task tags');
    await tags.fill(' follow-up ,, Risk, risk ');
    assert.notDeepEqual(configOnDisk().task_tags, ['follow-up', 'Risk']);
    await tags.press('Tab');
    await waitUntil(() => JSON.stringify(configOnDisk().task_tags) === JSON.stringify(['follow-up', 'Risk']), 60_000, 'the tags on disk');
  });

  test('tool servers: added by hand, discovered, signed in and out; the directory and its warning', async () => {
    await open('MCP Tools');
    const rows = page.locator('[data-server-index]');
    const masking = () => rows.first().getByLabel('Environment').evaluate((el) => getComputedStyle(el).webkitTextSecurity);
    assert.equal(await masking(), 'disc');
    await rows.first().getByRole('button', { name: 'Show values' }).click();
    assert.equal(await masking(), 'none');
    assert.equal(await rows.first().getByLabel('Environment').inputValue(), 'ROOT_TOKEN=hidden-value');

    await page.getByRole('button', { name: '+ Add manually' }).click();
    const added = rows.last();
    assert.equal(await added.getByLabel('Server name').evaluate((el) => el === document.activeElement), true);
    await page.keyboard.type('My  Server');
    await added.getByLabel('Command').fill(process.execPath);
    await added.getByLabel('Arguments').fill(`${referenceServer} stdio`);
    const savedServer = (id) => (configOnDisk().mcp_servers ?? []).find((s) => s.id === id);
    await waitUntil(() => savedServer('my--server')?.args?.at(-1) === 'stdio', 60_000, 'the new server saved');
    assert.equal(savedServer('my--server').command, process.execPath);
    await added.getByRole('button', { name: 'Discover tools' }).click();
    // Every tool the reference server lists, as it lists them.
    await added.getByRole('button', { name: `${referenceTools.length} tools` }).waitFor();
    assert.ok(referenceTools.includes('echo'), `the reference server lists ${referenceTools}`);
    assert.deepEqual(await added.locator('.chip').allTextContents(), referenceTools);

    const protectedUrl = `http://127.0.0.1:${signIn.fields.port}/mcp`;
    await added.getByLabel('Transport').selectOption('http');
    await added.getByLabel('URL').fill(protectedUrl);
    await waitUntil(() => savedServer('my--server')?.url === protectedUrl, 60_000, 'the address saved');
    await added.getByRole('button', { name: 'Discover tools' }).click();
    await added.getByTestId('auth-note').filter({ hasText: 'This server requires authorization' }).waitFor();
    await added.getByRole('button', { name: 'Sign in' }).click();
    const authorize = await waitUntil(
      () => calls.find((c) => c.cmd === 'plugin:opener|open_url')?.args.url,
      60_000,
      'the sign-in page opened',
    );
    assert.equal(new URL(authorize).origin, `http://127.0.0.1:${signIn.fields.auth_port}`);
    // The user's browser: the sign-in page sends it back to the backend's callback.
    const landed = await fetch(authorize);
    assert.equal(landed.status, 200, await landed.text());
    await added.getByText('signed in').waitFor();
    assert.ok(calls.some((c) => c.args?.path === '/config/mcp/auth/status?id=my--server'));
    assert.deepEqual(await added.locator('.chip').allTextContents(), ['search_issues']);
    const mcpState = async () => JSON.parse((await backend.request('GET', '/config/mcp')).body);
    assert.equal((await mcpState()).authenticated['my--server'], true);
    await added.getByRole('button', { name: 'sign out' }).click();
    await waitUntil(async () => (await added.getByText('signed in').count()) === 0, 60_000, 'signed out');
    await waitUntil(async () => (await mcpState()).authenticated['my--server'] === false, 60_000, 'the tokens forgotten');

    await page.getByRole('button', { name: 'Browse directory' }).click();
    await page.getByRole('alert').filter({ hasText: 'Third-party servers — use at your own risk' }).waitFor();
    await page.getByLabel('Search the MCP registry').fill('notes');
    await page.getByLabel('Search the MCP registry').press('Enter');
    const card = (name) => page.locator(`[data-registry-name="${name}"]`);
    await card('io.github.someone/files').waitFor();
    assert.ok(calls.some((c) => c.args?.path === '/mcp/registry?search=notes&limit=20'));
    assert.deepEqual(registry.requests, ['/v0.1/servers?limit=20&version=latest&search=notes']);
    assert.equal(await page.locator('[data-registry-name="gone/away"]').count(), 0);
    assert.equal(await card('io.github.someone/files').getByRole('button', { name: 'Added' }).isDisabled(), true);
    assert.equal(await card('info/only').getByRole('button', { name: 'Add' }).isDisabled(), true);
    assert.match(await card('io.github.someone/files').textContent(), /by github\.com\/someone \(GitHub-verified\)/);
    assert.equal(await card('io.github.someone/files').locator('b').count(), 0, 'descriptions are text');
    await rows.first().getByRole('button', { name: 'Hide values' }).click();
    await card('info/only').scrollIntoViewIfNeeded();
    await saveScreenshot(page, 'settings-mcp.png');

    const discoveriesBefore = calls.filter((c) => c.args?.path === '/config/mcp/discover').length;
    await card('com.example/notes').getByRole('button', { name: 'Add' }).click();
    const confirm = page.getByRole('alertdialog');
    await confirm.getByText('Runs: uvx notes-mcp --stdio with the environment variables NOTES_TOKEN').waitFor();
    await confirm.getByRole('button', { name: 'Add' }).click();
    await card('com.example/notes').getByRole('button', { name: 'Added' }).waitFor();
    await waitUntil(
      () => (configOnDisk().mcp_servers ?? []).some((s) => s.name === 'Notes' && s.command === 'uvx' && s.args.join(' ') === 'notes-mcp --stdio'),
      60_000,
      'the registry server saved',
    );
    assert.equal(calls.filter((c) => c.args?.path === '/config/mcp/discover').length, discoveriesBefore, 'nothing ran');
  });

  test('no page errors or policy violations', () => {
    assert.deepEqual(problems, []);
  });
});

describe('settings empty and error states', () => {
  test('failed loads show their states and a failed section is never saved', async () => {
    const { bridge, calls } = scriptedBridge({
      routes: {
        'GET /health': { body: { ok: true } },
        'GET /tasks': { body: { tasks: [] } },
        'GET /config/llm': {
          body: { provider: 'anthropic', model: '', api_key_env: '', api_key_present: true, api_key_source: 'keychain', key_storage_backend: 'file' },
        },
        'POST /config/llm/models': { body: { ok: false, models: [], error: 'no key' } },
        'GET /config/mcp': { status: 500, body: { detail: 'broken' } },
        'GET /config/tags': { body: { tags: [], capture_mode: 'strict' } },
        'GET /config/prompts': { status: 500, body: { detail: 'broken' } },
        'GET /people': { body: { people: [] } },
        'GET /mcp/registry?search=&limit=20': { body: { ok: false, servers: [], error: 'could not reach registry: offline' } },
        'PUT /config/llm': { body: { ok: true } },
        'PUT /config/tags': { status: 500, body: { detail: 'disk full' } },
      },
    });
    const { page, context } = await openPage(browser, site.url, async (cmd, args) =>
      cmd.startsWith('plugin:') ? null : bridge(cmd, args),
    );
    try {
      await page.goto(site.url);
      await page.getByRole('button', { name: 'Settings' }).click();
      const nav = (label) => page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button', { name: label });
      await page.getByText("Couldn't list models — enter one manually below.").waitFor();
      // The fallback secret file is owner-only, not encrypted.
      await page.getByText('Stored in an owner-only file ✓').waitFor();
      await page.getByRole('button', { name: 'Clear', exact: true }).waitFor();
      await nav('AI Prompts').click();
      await page.getByText("Couldn't load the prompt list — is the backend running?").waitFor();
      await nav('People').click();
      await page.getByText(/^No one yet\./).waitFor();
      await nav('MCP Tools').click();
      await page.getByRole('button', { name: 'Browse directory' }).click();
      await page.getByRole('button', { name: 'Search' }).click();
      await page.getByTestId('registry-error').filter({ hasText: 'could not reach registry: offline' }).waitFor();
      await nav('Tasks').click();
      await page.getByLabel('Task tags').fill('x');
      await page.getByLabel('Task tags').press('Tab');
      const status = page.getByRole('region', { name: 'Settings' }).getByRole('status');
      await status.filter({ hasText: 'Save failed' }).waitFor();
      const puts = calls.filter((c) => c.cmd === 'backend_request' && c.args.method === 'PUT').map((c) => c.args.path);
      assert.ok(!puts.includes('/config/mcp') && !puts.includes('/config/prompts'), `sent ${puts}`);
    } finally {
      await context.close();
    }
  });
});
