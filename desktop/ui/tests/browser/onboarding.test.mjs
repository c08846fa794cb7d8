// The first-run wizard and the save notice in headless Chromium against the real backend. The full
// run goes through the real desktop core (brelvo-shell-harness): the engine is installed from a
// release host on 127.0.0.1, started as a real process (the fake engine), given its model and
// asked a test prompt; the speech model comes from a model hub on 127.0.0.1.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { engineArchive, fakeReleaseHost } from './onboarding-fakes.mjs';
import { fakeModelHub } from './settings-fakes.mjs';
import { fakeEngineBinary, forwardEvents, startShell } from './shell-harness.mjs';
import { closeBrowserAndSite, openBrowserAndSite, openPage, saveScreenshot, startBackend, waitUntil } from './support.mjs';

let browser;
let site;
before(async () => ({ browser, site } = await openBrowserAndSite()));
after(() => closeBrowserAndSite(browser, site));

const text = async (locator) => ((await locator.textContent().catch(() => '')) ?? '').replace(/\s+/g, ' ').trim();
const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent?.replace(/\s+/g, ' ').trim() ?? '');

/** A bridge that records each backend call once it has been answered. */
function recording(bridge) {
  const answered = [];
  return {
    answered,
    bridge: async (cmd, args) => {
      const value = await bridge(cmd, args);
      if (cmd === 'backend_request') answered.push(`${args.method} ${args.path}`);
      return value;
    },
  };
}

/** Waits until the page has had the onboarding answer and painted twice since. */
async function onboardingSettled(page, answered) {
  await waitUntil(() => answered.includes('GET /config/onboarding'), 60_000, 'the onboarding state read');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

describe('first run through the desktop core', () => {
  let shell;
  let hub;
  let host;
  let page;
  let problems;
  let calls;
  let pullHold;
  let chatHold;
  const wizard = () => page.getByTestId('onboarding-wizard');
  const notice = () => page.getByTestId('save-notice');
  const atStep = (step) => page.locator(`[data-testid="onboarding-wizard"][data-step="${step}"]`).waitFor();

  before(async () => {
    hub = await fakeModelHub({ size: 6_000_000, heldAt: 3_000_000 });
    host = await fakeReleaseHost(engineArchive(fakeEngineBinary()));
    // No engine program yet: the wizard installs it.
    shell = await startShell({
      env: { BRELVO_ENGINE_BIN: '', HF_ENDPOINT: hub.url, ...host.env },
      config: { onboarding_completed: false },
    });
    pullHold = path.join(shell.dir, 'pull-released');
    chatHold = path.join(shell.dir, 'chat-released');
    shell.setEngineControl({ pull_hold_file: pullHold, chat_hold_file: chatHold });
    calls = recording(shell.bridge);
    // No release notes seen yet: a run that shows the wizard must still not show them.
    ({ page, problems } = await openPage(browser, site.url, calls.bridge, { whatsNew: true }));
    forwardEvents(shell, page);
    await page.goto(site.url);
  });

  after(async () => {
    await page?.context().close();
    await shell?.stop();
    await host?.close();
    await hub?.close();
  });

  test('welcome → model → install → download → verify → done, then Load now and the save notice', async () => {
    await atStep('welcome');
    assert.equal((await shell.backend('GET', '/engine/status')).json.installed, false);
    assert.match(await text(wizard()), /Set up your local AI/);
    await saveScreenshot(page, 'onboarding-welcome.png');

    await wizard().getByRole('button', { name: 'Set up local AI' }).click();
    await atStep('model');
    await waitUntil(async () => (await wizard().getByLabel('Model tag').inputValue()) !== '', 60_000, 'the recommendation');
    assert.match(await text(wizard().getByTestId('memory-line')), /^Detected \d+ GB RAM — .+ is recommended\.$/);
    await wizard().getByLabel('Model', { exact: true }).selectOption('qwen2.5:0.5b');
    assert.equal(await wizard().getByLabel('Model tag').inputValue(), 'qwen2.5:0.5b');
    await saveScreenshot(page, 'onboarding-model.png');

    await wizard().getByRole('button', { name: 'Download & set up' }).click();
    await atStep('install');
    const installFigure = await waitUntil(
      async () => /^(\d+)%$/.exec(await text(wizard().getByTestId('install-figure'))),
      60_000,
      'the install part way',
    );
    assert.ok(Number(installFigure[1]) > 0 && Number(installFigure[1]) < 100);
    // Held at half: the installer has reported the whole 256 KiB chunks before it.
    const held = Math.floor(host.size / 2 / 262_144) * 262_144;
    const mb = (bytes) => (bytes / 1e6).toFixed(1);
    await waitUntil(
      async () => (await text(wizard().getByTestId('install-bytes'))) === `${mb(held)} of ${mb(host.size)} MB`,
      60_000,
      'the byte line at half',
    );
    assert.deepEqual(host.requests, ['/repos/ollama/ollama/releases/tags/v0.31.1', '/ollama/ollama/releases/download/v0.31.1/ollama-linux-amd64.tar.zst']);
    await saveScreenshot(page, 'onboarding-install.png');
    host.release();

    await atStep('download');
    assert.match(await text(wizard()), /Downloading qwen2\.5:0\.5b…/);
    await waitUntil(async () => (await text(wizard().getByTestId('pull-figure'))) === '50%', 60_000, 'the pull at half way');
    assert.equal(shell.engineStarts().length, 1, 'the installed engine was started');
    await saveScreenshot(page, 'onboarding-download.png');
    writeFileSync(pullHold, '');

    await atStep('verify');
    assert.match(await text(wizard()), /Checking the model responds…/);
    await saveScreenshot(page, 'onboarding-verify.png');
    writeFileSync(chatHold, '');

    await atStep('done');
    assert.match(await text(wizard()), /qwen2\.5:0\.5b is installed and responding \(\d+ ms\)\. Your local AI is ready/);
    const llm = (await shell.backend('GET', '/config/llm')).json;
    assert.deepEqual([llm.provider, llm.model, llm.managed_local], ['ollama', 'qwen2.5:0.5b', true]);
    await saveScreenshot(page, 'onboarding-done.png');

    await wizard().getByRole('button', { name: 'Load now' }).click();
    const figure = wizard().getByTestId('warm-up-figure');
    await waitUntil(async () => (await text(figure)) === 'Downloading the transcription model — 3 MB (1%)', 60_000, 'the speech model at 3 MB');
    assert.ok(await wizard().getByRole('button', { name: 'Loading…' }).isDisabled());
    assert.ok(await wizard().getByRole('button', { name: 'Skip for now' }).isDisabled());
    await saveScreenshot(page, 'onboarding-load-now.png');
    assert.equal((await shell.backend('GET', '/config/onboarding')).json.completed, false);
    hub.release();

    await wizard().waitFor({ state: 'detached' });
    assert.equal((await shell.backend('GET', '/config/onboarding')).json.completed, true);
    const speech = await shell.backend('GET', '/models/download/status?model=small.en&engine=whisper');
    assert.equal(speech.json.cached, true);
    assert.ok(calls.answered.includes('POST /engine/warm'));

    await notice().waitFor();
    assert.match(await text(notice()), /Your meetings aren't being saved yet/);
    assert.equal(await notice().locator('b').textContent(), "doesn't keep the transcript or audio");
    await saveScreenshot(page, 'onboarding-save-notice.png');
    await notice().getByRole('button', { name: 'Not now' }).click();
    await notice().waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => localStorage.getItem('cv_save_notice_seen')), '1');
    assert.equal(await page.getByRole('dialog', { name: "What's new" }).count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('whatsNewSeenVersion')), null);
    assert.deepEqual(problems, []);
  });

  test('the next start shows neither the wizard nor the notice', async () => {
    calls.answered.length = 0;
    await page.reload();
    await page.getByRole('button', { name: 'Settings' }).waitFor();
    await onboardingSettled(page, calls.answered);
    assert.equal(await wizard().count(), 0);
    assert.equal(await notice().count(), 0);
    assert.deepEqual(problems, []);
  });
});

describe('the wizard by keyboard against a backend without an engine', () => {
  let engineDir;
  let backends = [];
  let context;

  before(async () => {
    engineDir = mkdtempSync(path.join(tmpdir(), 'brelvo-engine-'));
  });

  after(async () => {
    await context?.close();
    for (const b of backends) await b.stop();
    rmSync(engineDir, { recursive: true, force: true });
  });

  // The release API is a closed port on this machine: the install fails before any download.
  const start = async () => {
    const backend = await startBackend({
      config: { onboarding_completed: false },
      env: {
        BRELVO_ENGINE_DIR: engineDir,
        BRELVO_ENGINE_BIN: '',
        BRELVO_ENGINE_RELEASE_HOST: 'http://127.0.0.1:1',
        BRELVO_ENGINE_RELEASE_API: 'http://127.0.0.1:1',
      },
    });
    backends.push(backend);
    return backend;
  };

  async function tabTo(page, label) {
    for (let i = 0; i < 12; i++) {
      if ((await focusedText(page)) === label) return;
      await page.keyboard.press('Tab');
    }
    throw new Error(`Tab never reached "${label}" (at "${await focusedText(page)}")`);
  }

  test('a failed install, Try again, Back and the hosted provider; the notice once over two runs', async () => {
    const first = await start();
    const opened = await openPage(browser, site.url, first.bridge);
    context = opened.context;
    const page = opened.page;
    const wizard = page.getByTestId('onboarding-wizard');
    const atStep = (step) => page.locator(`[data-testid="onboarding-wizard"][data-step="${step}"]`).waitFor();
    await page.goto(site.url);

    await atStep('welcome');
    await tabTo(page, 'Set up local AI');
    await page.keyboard.press('Enter');
    await atStep('model');
    assert.equal(await focusedText(page), 'Choose a model', 'each step starts at its heading');
    await waitUntil(async () => (await wizard.getByLabel('Model tag').inputValue()) !== '', 60_000, 'the recommendation');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'SELECT');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Model tag');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('phi3:mini');
    await tabTo(page, 'Download & set up');
    await page.keyboard.press('Enter');

    await atStep('error');
    assert.equal(await focusedText(page), "Setup didn't finish");
    assert.match(
      await text(wizard.getByTestId('setup-error')),
      /^cannot verify the engine download: the release host cannot be reached \(.+\); check the internet connection and try again, or use a hosted provider with your own API key$/,
    );
    await saveScreenshot(page, 'onboarding-error.png');
    await tabTo(page, 'Try again');
    await page.keyboard.press('Enter');
    await atStep('model');
    assert.equal(await wizard.getByLabel('Model tag').inputValue(), 'phi3:mini');
    await tabTo(page, 'Back');
    await page.keyboard.press('Enter');
    await atStep('welcome');
    await tabTo(page, "I'll use my own API key instead");
    await page.keyboard.press('Enter');

    await wizard.waitFor({ state: 'detached' });
    assert.equal(JSON.parse((await first.request('GET', '/config/onboarding')).body).completed, true);
    const settings = page.getByRole('region', { name: 'Settings' });
    await settings.waitFor();
    assert.equal(await settings.locator('[aria-current="page"]').getAttribute('data-category'), 'provider');
    // Nothing is chosen for a user who brings a key, and nothing covers the page yet.
    const provider = page.getByLabel('Provider');
    assert.equal(await provider.locator('option:checked').textContent(), 'Choose a provider…');
    assert.equal(await page.getByLabel('Model', { exact: true }).count(), 0);
    const notice = page.getByTestId('save-notice');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await notice.count(), 0);
    await saveScreenshot(page, 'onboarding-own-key.png');
    await provider.selectOption('openai');
    // The provider's own model, not the one the local engine would have used.
    await waitUntil(async () => (await page.getByLabel('Custom model').inputValue().catch(() => '')) === 'gpt-4o-mini', 60_000, 'the OpenAI model');
    await page.getByLabel('API key', { exact: true }).waitFor();
    // Leaving Settings gives the notice its turn.
    await page.getByRole('button', { name: 'Done' }).click();
    await notice.waitFor();
    await tabTo(page, 'Open Settings');
    await page.keyboard.press('Enter');
    await notice.waitFor({ state: 'detached' });
    assert.equal(await settings.locator('[aria-current="page"]').getAttribute('data-category'), 'storage');
    assert.deepEqual(opened.problems, []);
    await page.close();

    // Another start that needs onboarding, in the same browser profile: skipped, and no notice.
    const second = await start();
    const calls = recording(second.bridge);
    const { page: again, problems } = await openPage(browser, site.url, calls.bridge, { context });
    await again.goto(site.url);
    const wizard2 = again.getByTestId('onboarding-wizard');
    await wizard2.waitFor();
    await wizard2.getByRole('button', { name: "I'll use my own API key instead" }).click();
    await wizard2.waitFor({ state: 'detached' });
    await waitUntil(() => calls.answered.includes('POST /config/onboarding/complete'), 60_000, 'the completion');
    await again.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await again.getByTestId('save-notice').count(), 0);
    assert.deepEqual(problems, []);
  });
});
