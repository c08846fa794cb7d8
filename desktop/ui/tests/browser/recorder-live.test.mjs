// A real recording from the record bar in headless Chromium: a real brelvo-backend on a private
// PulseAudio server, espeak-ng speech played into its microphone, a scripted Whisper model, and
// a language model on 127.0.0.1 that holds the extraction until the test lets it answer.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { installScriptedWhisper, scriptedLanguageModel } from './session-jobs-fakes.mjs';
import { missing, privateSoundServer } from './sound-server.mjs';
import { closeBrowserAndSite, desktopShell, openBrowserAndSite, openPage, startBackend, waitUntil } from './support.mjs';

const SENTENCE = 'Let us review the budget numbers on Thursday.';

const messageText = (page) => page.locator('.bar [role="status"]').textContent().catch(() => '');

describe('a recorded meeting whose extraction outlasts the stop', { skip: missing.length > 0 && `needs ${missing.join(', ')}` }, () => {
  let browser;
  let site;
  let sound;
  let llm;
  let models;
  let backend;
  let page;

  before(async () => {
    ({ browser, site } = await openBrowserAndSite());
    sound = await privateSoundServer();
    llm = await scriptedLanguageModel({ fallback: { text: '[]' } });
    models = mkdtempSync(path.join(tmpdir(), 'brelvo-models-'));
    installScriptedWhisper(path.join(models, 'hf'), 'small.en', `<|0.00|> ${SENTENCE}<|20.00|>`);
    backend = await startBackend({
      env: { PULSE_SERVER: sound.address, HF_HOME: path.join(models, 'hf'), HF_ENDPOINT: 'http://127.0.0.1:9' },
      config: {
        llm: { provider: 'openai_compatible', model: 'fake-small', base_url: llm.url },
        save_transcripts: true,
        whisper_model: 'small.en',
      },
    });
    const shell = desktopShell(backend.bridge);
    ({ page } = await openPage(browser, site.url, shell.bridge));
    await page.goto(site.url);
    await page.getByRole('button', { name: 'Record', exact: true }).waitFor({ timeout: 60_000 });
  });

  after(async () => {
    await page?.context().close();
    await backend?.stop();
    await llm?.close();
    await sound?.stop();
    if (models) rmSync(models, { recursive: true, force: true });
    await closeBrowserAndSite(browser, site);
  });

  test('the stop says the transcript is saved while extracting; the card comes with the job', async () => {
    const others = page.getByRole('switch', { name: 'Record others' });
    if (await others.isChecked()) await others.click();
    await page.getByRole('button', { name: 'Record', exact: true }).click();
    const status = async () => JSON.parse((await backend.request('GET', '/recording/status')).body);
    await waitUntil(async () => (await status()).state === 'recording', 60_000, 'the recording');
    sound.speak('Good morning everyone, let us look at the numbers for the third quarter.');
    await waitUntil(async () => (await status()).lines?.some((l) => l.final && l.text === SENTENCE), 60_000, 'a final line');

    llm.reply({ text: '[{"task": "Review the budget numbers"}]' });
    const held = llm.hold();
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await waitUntil(
      async () => (await messageText(page)) === 'Transcript saved · extracting action items…',
      60_000,
      'the extracting note',
    );
    await held.arrived;
    assert.equal(backend.readQueue().length, 0, 'no card before the model answers');
    assert.equal((await status()).state, 'idle');

    held.release();
    await waitUntil(
      async () => (await messageText(page)) === 'Transcript saved · extracted 1 action item(s)',
      60_000,
      'the extraction outcome',
    );
    await page.getByText('Review the budget numbers').first().waitFor({ timeout: 20_000 });
    const queue = backend.readQueue();
    assert.equal(queue.length, 1);
    assert.equal(queue[0].source, 'recording');
  });
});
