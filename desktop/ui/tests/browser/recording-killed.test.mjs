// A recording whose backend is killed: the real desktop core (brelvo-shell-harness) runs the
// real backend on a private PulseAudio server with a scripted Whisper model, the page starts a
// recording from the record bar, and the backend process gets SIGKILL while it records. The
// desktop core restarts it; the window must say what happened and keep saying it.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { installScriptedWhisper } from './session-jobs-fakes.mjs';
import { forwardChannels, forwardEvents, startShell } from './shell-harness.mjs';
import { soundServerSkip, startSoundServer } from './sound-server.mjs';
import { closeBrowserAndSite, openBrowserAndSite, openPage, waitUntil } from './support.mjs';

// The page's clock stands still here: the note names this time.
const SEEN_AT = new Date(2025, 2, 16, 14, 7, 30);

describe('a recording whose backend is killed', { skip: soundServerSkip() }, () => {
  let browser;
  let site;
  let sound;
  let models;
  let shell;
  let page;
  let problems;
  // While set, the page's waits for changes wait for it.
  let changesHeld = null;
  // Answers of the recorder's status the page has been given.
  let statusAnswers = 0;

  before(async () => {
    ({ browser, site } = await openBrowserAndSite());
    sound = await startSoundServer();
    models = mkdtempSync(path.join(tmpdir(), 'brelvo-models-'));
    installScriptedWhisper(path.join(models, 'hf'), 'small.en', '<|0.00|> Hello there.<|2.00|>');
    shell = await startShell({
      env: { PULSE_SERVER: sound.address, HF_HOME: path.join(models, 'hf'), HF_ENDPOINT: 'http://127.0.0.1:9' },
      config: { save_transcripts: true, save_recordings: true, whisper_model: 'small.en' },
    });
    const bridge = async (cmd, args) => {
      const path = cmd === 'backend_request' ? args.path : '';
      if (changesHeld && path.startsWith('/changes')) await changesHeld;
      const answer = await shell.bridge(cmd, args);
      if (path.startsWith('/recording/status')) statusAnswers += 1;
      return answer;
    };
    ({ page, problems } = await openPage(browser, site.url, bridge));
    forwardEvents(shell, page);
    forwardChannels(shell, page);
    await page.clock.setFixedTime(SEEN_AT);
    await page.goto(site.url);
    await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
  });

  after(async () => {
    await page?.context().close();
    await shell?.stop();
    await sound?.stop();
    if (models) rmSync(models, { recursive: true, force: true });
    await closeBrowserAndSite(browser, site);
  });

  test('SIGKILL mid-recording leaves a note that stays', async () => {
    const others = page.getByRole('switch', { name: 'Record others' });
    if (await others.isChecked()) await others.click();
    await page.getByRole('button', { name: 'Record', exact: true }).click();
    const status = async () => (await shell.backend('GET', '/recording/status')).json;
    await waitUntil(async () => (await status()).state === 'recording', 60_000, 'the recording');
    // The page has seen it running.
    await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
    // Someone speaks: a block of audio and a line are on disk for the kill to leave.
    await sound.play('test_mic_feed', 'Good morning everyone, let us begin with the budget.');
    const dataDir = (await shell.backend('GET', '/metrics')).json.disk.output_dir;
    const sid = (await status()).session_id;
    const written = () =>
      readdirSync(dataDir)
        .filter((n) => n.startsWith(`recording-${sid}-`) && n.endsWith('.flac'))
        .reduce((sum, n) => sum + statSync(path.join(dataDir, n)).size, 0);
    await waitUntil(() => written() > 8 * 1024, 60_000, 'audio on disk');
    const transcript = path.join(dataDir, `transcript-${sid}.txt`);
    await waitUntil(() => existsSync(transcript) && statSync(transcript).size > 0, 60_000, 'the line on disk');

    const { value: info } = await shell.command('get_backend_info');
    const restored = shell.lines.filter((l) => l.event === 'backend-restored').length;
    // The page hears of the restarted backend's state only once the note is up (below).
    let release;
    changesHeld = new Promise((r) => (release = r));
    process.kill(info.pid, 'SIGKILL');
    await waitUntil(() => shell.lines.filter((l) => l.event === 'backend-restored').length > restored, 60_000, 'the restart');

    const note = page.locator('.bar [role="status"]');
    // What was written so far survives the kill; the library of the restarted backend says so.
    const text = "Recording stopped: the app's background service quit at 14:07. Its transcript and audio up to then are kept in Sessions.";
    let last = '';
    await waitUntil(async () => (last = ((await note.textContent().catch(() => '')) ?? '').trim()) === text, 60_000, 'the note').catch((e) => {
      throw new Error(`${e.message}; it reads: ${last}`);
    });
    await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
    // The restarted backend's answer (idle, no session), asked for when the page learns of the
    // new backend, leaves it standing.
    const seen = statusAnswers;
    release();
    changesHeld = null;
    await waitUntil(() => statusAnswers > seen, 60_000, 'a poll of the restarted backend');
    await page.evaluate(() => new Promise((r) => setTimeout(r)));
    assert.equal((await note.textContent()).trim(), text);
    assert.deepEqual(problems.filter((p) => !/backend not ready|connect failed/.test(p)), []);
  });
});
