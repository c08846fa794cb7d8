// A real recording from the record bar in headless Chromium: a real brelvo-backend on a private
// PulseAudio server, espeak-ng speech played into its microphone, a scripted Whisper model, and
// a language model on 127.0.0.1 that holds the extraction until the test lets it answer.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { requirePrograms } from './components.mjs';
import { installScriptedWhisper, scriptedLanguageModel } from './session-jobs-fakes.mjs';
import { closeBrowserAndSite, desktopShell, openBrowserAndSite, openPage, startBackend, waitUntil } from './support.mjs';

const TOOLS = ['/usr/bin/pulseaudio', '/usr/bin/pactl', '/usr/bin/paplay', '/usr/bin/espeak-ng', '/usr/bin/sox'];
const needsTools = requirePrograms(TOOLS);

const SENTENCE = 'Let us review the budget numbers on Thursday.';

/** A private sound server with a speaker sink and a microphone fed from a sink of its own. */
async function privateSoundServer() {
  const dir = mkdtempSync(path.join(tmpdir(), 'brelvo-pulse-'));
  mkdirSync(path.join(dir, 'home'));
  mkdirSync(path.join(dir, 'run'), { mode: 0o700 });
  const socket = path.join(dir, 'native');
  const env = { ...process.env, HOME: path.join(dir, 'home'), XDG_RUNTIME_DIR: path.join(dir, 'run') };
  delete env.PULSE_SERVER;
  const server = spawn(
    '/usr/bin/pulseaudio',
    [
      '--daemonize=no',
      '--exit-idle-time=-1',
      '--disallow-exit=yes',
      '--use-pid-file=no',
      '-n',
      `--load=module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
      '--load=module-null-sink sink_name=test_speaker rate=48000 channels=2 norewinds=1',
      '--load=module-null-sink sink_name=test_mic_feed rate=48000 channels=1 norewinds=1',
      '--load=module-remap-source master=test_mic_feed.monitor source_name=test_mic',
      `--log-target=file:${path.join(dir, 'pulse.log')}`,
    ],
    { env, stdio: 'ignore' },
  );
  const exited = new Promise((r) => server.on('exit', r));
  const address = `unix:${socket}`;
  const pactl = (...args) => execFileSync('/usr/bin/pactl', args, { env: { ...env, PULSE_SERVER: address }, stdio: 'pipe' });
  await waitUntil(
    () => {
      try {
        pactl('info');
        return true;
      } catch {
        return false;
      }
    },
    20_000,
    'the sound server',
  );
  pactl('set-default-sink', 'test_speaker');
  pactl('set-default-source', 'test_mic');
  return {
    address,
    /** Speaks `text` into the microphone, then two seconds of quiet to close the utterance. */
    speak(text) {
      const wav = path.join(dir, 'speech.wav');
      const padded = path.join(dir, 'speech-padded.wav');
      execFileSync('/usr/bin/espeak-ng', ['-w', wav, text]);
      execFileSync('/usr/bin/sox', [wav, '-r', '48000', '-c', '1', padded, 'pad', '0', '2']);
      execFileSync('/usr/bin/paplay', ['-d', 'test_mic_feed', padded], { env: { ...env, PULSE_SERVER: address } });
    },
    async stop() {
      if (server.exitCode === null && server.signalCode === null) {
        server.kill('SIGTERM');
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

const messageText = (page) => page.locator('.bar [role="status"]').textContent().catch(() => '');

describe('a recorded meeting whose extraction outlasts the stop', { skip: needsTools }, () => {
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
