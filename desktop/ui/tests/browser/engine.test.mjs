// The built-in engine card and the engine banners in headless Chromium, through the real desktop
// core (brelvo-shell-harness) with the real backend and the fake engine program: start, pulls,
// deaths and restarts are real processes. The model hub's search is a stand-in on 127.0.0.1.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { engineArchive, fakeReleaseHost } from './onboarding-fakes.mjs';
import { fakeEngineBinary, forwardEvents, startShell } from './shell-harness.mjs';
import { closeBrowserAndSite, openBrowserAndSite, openPage, saveScreenshot, waitUntil } from './support.mjs';

let browser;
let site;
before(async () => ({ browser, site } = await openBrowserAndSite()));
after(() => closeBrowserAndSite(browser, site));

/** The hub's model listing: every search answers the same two GGUF repositories. */
// Settings → AI Provider → the built-in engine, as yet stopped.
async function openLocalProvider(page) {
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button', { name: 'AI Provider' }).click();
  await page.getByLabel('Provider').selectOption('local');
  await page.getByTestId('model-picker').getByText('stopped', { exact: true }).waitFor();
}

async function fakeHubSearch() {
  const queries = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://x');
    if (url.pathname !== '/api/models') {
      res.writeHead(404).end();
      return;
    }
    queries.push(Object.fromEntries(url.searchParams));
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify([
      { id: 'someone/phi-mini-GGUF', downloads: 12345, likes: 3 },
      { id: 'other/tiny-GGUF', likes: 1 },
    ]));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, queries, close: () => new Promise((r) => server.close(r)) };
}

describe('engine and model picker through the desktop core', () => {
  let shell;
  let hub;
  let page;
  let problems;
  let holdFile;
  const picker = () => page.getByTestId('model-picker');
  const diedBanner = () => page.getByTestId('engine-died-banner');
  const enginePid = () => {
    const runtime = path.join(shell.dir, 'home/.local/share/app.brelvo.desktop/engine-runtime.json');
    return existsSync(runtime) ? JSON.parse(readFileSync(runtime, 'utf8')).pid : null;
  };
  const running = async () => (await shell.backend('GET', '/engine/status')).json.running === true;
  const deathsSeen = () => shell.lines.filter((l) => l.event === 'engine-died').length;

  before(async () => {
    hub = await fakeHubSearch();
    shell = await startShell({
      env: { HF_ENDPOINT: hub.url },
      config: { llm: { provider: 'anthropic', model: 'claude-sonnet-4-6', api_key_env: 'ANTHROPIC_API_KEY' } },
    });
    holdFile = path.join(shell.dir, 'pull-released');
    shell.setEngineControl({ pull_hold_file: holdFile });
    ({ page, problems } = await openPage(browser, site.url, shell.bridge));
    forwardEvents(shell, page);
    await page.goto(site.url);
    await page.getByRole('button', { name: 'Settings' }).waitFor();
  });

  after(async () => {
    await page?.context().close();
    await shell?.stop();
    await hub?.close();
  });

  test('stopped, then "Start local AI" by keyboard brings it up', async () => {
    await openLocalProvider(page);
    assert.equal(shell.engineStarts().length, 0);
    await picker().getByRole('button', { name: 'Start local AI' }).focus();
    await page.keyboard.press('Enter');
    await picker().getByText('running', { exact: true }).waitFor();
    assert.equal(shell.engineStarts().length, 1);
    assert.ok(await running());
  });

  test('a pull shows its bar and line, is cancelled, and a pull already running is joined', async () => {
    const field = picker().getByLabel('Model to download');
    await field.fill('llama3.2:1b');
    await field.press('Enter');
    const line = picker().getByTestId('pull-line');
    await waitUntil(async () => (await line.textContent().catch(() => ''))?.trim() === 'llama3.2:1b: downloading (50%)', 60_000, 'the pull at half way');
    assert.ok(await picker().getByRole('progressbar').isVisible());
    assert.ok(await picker().getByRole('button', { name: 'Download' }).isDisabled());
    await saveScreenshot(page, 'engine-picker-pulling.png');

    await picker().getByRole('button', { name: 'Cancel' }).click();
    await picker().getByTestId('pull-progress').waitFor({ state: 'detached' });
    assert.equal(await picker().getByTestId('pull-error').count(), 0);
    assert.equal(await field.inputValue(), 'llama3.2:1b', 'a cancelled download keeps the field');
    const afterCancel = await shell.backend('GET', '/engine/pull/status');
    assert.equal(afterCancel.json.cancelled, true);

    // Someone else's pull runs: the card's own request is refused with 409 and follows that one.
    const outside = await shell.backend('POST', '/engine/pull', { model: 'qwen2.5:0.5b' });
    assert.equal(outside.status, 200);
    await picker().getByRole('button', { name: 'qwen2.5:3b', exact: true }).click();
    await waitUntil(async () => (await line.textContent().catch(() => ''))?.trim() === 'qwen2.5:0.5b: downloading (50%)', 60_000, 'the joined pull');
    writeFileSync(holdFile, '');
    await picker().getByTestId('pull-progress').waitFor({ state: 'detached' });
    await picker().getByRole('list', { name: 'Installed models' }).getByText('qwen2.5:0.5b', { exact: true }).waitFor();
  });

  test('Use makes a model active; Delete asks first and removes it', async () => {
    await picker().getByRole('button', { name: 'Use qwen2.5:0.5b' }).click();
    await picker().getByText('active', { exact: true }).waitFor();
    const llm = await shell.backend('GET', '/config/llm');
    assert.equal(llm.json.model, 'qwen2.5:0.5b');

    await picker().getByRole('button', { name: 'Delete qwen2.5:0.5b' }).click();
    const dialog = page.getByRole('alertdialog');
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.ok((await shell.backend('GET', '/engine/status')).json.models.includes('qwen2.5:0.5b'));
    await picker().getByRole('button', { name: 'Delete qwen2.5:0.5b' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
    await picker().getByRole('list', { name: 'Installed models' }).waitFor({ state: 'detached' });
    assert.deepEqual((await shell.backend('GET', '/engine/status')).json.models, []);
  });

  test('a hub search fills the download box', async () => {
    const search = picker().getByLabel('Search the model hub');
    await search.fill('  phi ');
    await search.press('Enter');
    const results = picker().getByTestId('search-results');
    await results.waitFor();
    assert.equal(hub.queries.at(-1).search, 'phi');
    const first = results.getByRole('button', { name: /someone\/phi-mini-GGUF/ });
    assert.match((await first.textContent()) ?? '', /12,345 ↓/);
    assert.doesNotMatch((await results.getByRole('button', { name: /other\/tiny-GGUF/ }).textContent()) ?? '', /↓/);
    await first.focus();
    await page.keyboard.press('Enter');
    const filled = await picker().getByLabel('Model to download').inputValue();
    assert.match(filled, /\/someone\/phi-mini-GGUF$/);
    assert.match((await first.textContent()) ?? '', /✓/);
  });

  test('a killed engine is restarted; after three restarts in the hour the banner stays until Restart', async () => {
    await page.getByRole('button', { name: 'Done' }).click();
    for (let death = 1; death <= 3; death++) {
      const pid = enginePid();
      assert.ok(pid, 'the engine runs');
      process.kill(pid, 'SIGKILL');
      await waitUntil(() => deathsSeen() === death, 60_000, `death ${death} reported`);
      await waitUntil(() => shell.engineStarts().length === 1 + death, 60_000, `restart ${death}`);
      await waitUntil(running, 60_000, 'the engine back');
      await diedBanner().waitFor({ state: 'detached' });
    }
    process.kill(enginePid(), 'SIGKILL');
    await waitUntil(() => deathsSeen() === 4, 60_000, 'the fourth death');
    const banner = diedBanner();
    await banner.waitFor();
    assert.equal(await banner.getAttribute('role'), 'alert');
    assert.match((await banner.textContent()) ?? '', /Local AI stopped\./);
    assert.equal(shell.engineStarts().length, 4, 'no fourth automatic restart');
    await saveScreenshot(page, 'engine-died-banner.png');

    await banner.getByRole('button', { name: 'Restart' }).focus();
    await page.keyboard.press('Enter');
    await banner.waitFor({ state: 'detached' });
    await waitUntil(running, 60_000, 'the engine back after Restart');
    assert.equal(shell.engineStarts().length, 5);

    // The budget is spent: the next death keeps the banner; "Switch to cloud" opens the settings.
    process.kill(enginePid(), 'SIGKILL');
    await diedBanner().waitFor();
    await diedBanner().getByRole('button', { name: 'Switch to cloud' }).click();
    await page.getByRole('region', { name: 'Settings' }).waitFor();
    await diedBanner().waitFor({ state: 'detached' });
    assert.equal(shell.engineStarts().length, 5);
    assert.deepEqual(problems, []);
  });
});

describe('Settings installs a missing engine through the desktop core', () => {
  let shell;
  let host;
  let page;
  let problems;
  const picker = () => page.getByTestId('model-picker');
  const text = async (locator) => ((await locator.textContent().catch(() => '')) ?? '').replace(/\s+/g, ' ').trim();

  before(async () => {
    host = await fakeReleaseHost(engineArchive(fakeEngineBinary()));
    shell = await startShell({
      env: { BRELVO_ENGINE_BIN: '', ...host.env },
      config: { llm: { provider: 'anthropic', model: 'claude-sonnet-4-6', api_key_env: 'ANTHROPIC_API_KEY' } },
    });
    ({ page, problems } = await openPage(browser, site.url, shell.bridge));
    forwardEvents(shell, page);
    await page.goto(site.url);
    await page.getByRole('button', { name: 'Settings' }).waitFor();
  });

  after(async () => {
    await page?.context().close();
    await shell?.stop();
    await host?.close();
  });

  test('"Install local AI", its bar and byte line while the download is held, then running', async () => {
    await openLocalProvider(page);
    assert.equal(await picker().getByRole('button', { name: 'Start local AI' }).count(), 0);
    await picker().getByRole('button', { name: 'Install local AI' }).click();

    // Held at half: the installer has reported the whole 256 KiB chunks before it.
    const held = Math.floor(host.size / 2 / 262_144) * 262_144;
    const mb = (bytes) => (bytes / 1e6).toFixed(1);
    const line = picker().getByTestId('install-line');
    await waitUntil(async () => (await text(line)) === `${mb(held)} of ${mb(host.size)} MB`, 60_000, 'the byte line at half');
    assert.ok(await picker().getByRole('button', { name: 'Installing…' }).isDisabled());
    const bar = picker().getByTestId('install-progress').getByRole('progressbar');
    assert.equal(await bar.getAttribute('aria-valuenow'), String(Math.round((held * 100) / host.size)));
    assert.equal(shell.engineStarts().length, 0);
    await saveScreenshot(page, 'engine-install-settings.png');
    host.release();

    await picker().getByText('running', { exact: true }).waitFor();
    assert.equal(shell.engineStarts().length, 1, 'the installed engine was started');
    assert.equal(host.archiveRequests(), 1);
    assert.equal(await picker().getByTestId('install-progress').count(), 0);
    assert.equal(await picker().getByTestId('install-error').count(), 0);
    assert.deepEqual(problems, []);
  });
});
