// The record bar, live transcript, badge, consent dialog and shortcuts in headless Chromium, with a
// real brelvo-backend recording from a private sound server: espeak-ng speech played into its
// microphone and call audio, the configured Whisper model a scripted one in a private model cache,
// and a language model on 127.0.0.1 answering extraction and questions. The shell's side (read
// limit, notifications, ordered shortcut channels) is the stand-in of support.mjs.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { installScriptedWhisper, scriptedLanguageModel } from './session-jobs-fakes.mjs';
import { soundServerSkip, startSoundServer } from './sound-server.mjs';
import {
  closeBrowserAndSite,
  desktopShell,
  openBrowserAndSite,
  openPage,
  saveScreenshot,
  startBackend,
  waitUntil,
} from './support.mjs';

// What the scripted model hears in every utterance, whoever speaks.
const SENTENCE = 'Sam, can you send the budget numbers by Thursday?';
const MODEL = 'base.en';
const TASK = 'Send the budget numbers to Dana';

let browser;
let site;
before(async () => ({ browser, site } = await openBrowserAndSite()));
after(() => closeBrowserAndSite(browser, site));

const rowTexts = (page) =>
  page.$$eval('[data-transcript-strip] [data-seq]', (rows) =>
    rows.map((r) => ({
      text: r.querySelector('.text')?.textContent,
      speaker: r.querySelector('.speaker')?.textContent ?? null,
      italic: getComputedStyle(r.querySelector('.text')).fontStyle === 'italic',
    })),
  );
const systemText = (body) => body.messages?.find((m) => m.role === 'system')?.content ?? '';
const isExtraction = (body) => systemText(body).includes('You extract action items');
const messageText = (page) => page.locator('.bar [role="status"]').textContent().catch(() => '');

describe('meetings recorded from the record bar', { skip: soundServerSkip() }, () => {
  let sound;
  let llm;
  let models;
  let backend;
  let shell;
  let page;
  let problems;
  const status = async () => JSON.parse((await backend.request('GET', '/recording/status')).body);
  const switchOthers = () => page.getByRole('switch', { name: 'Record others' });

  before(async () => {
    sound = await startSoundServer();
    llm = await scriptedLanguageModel({
      fallback: { text: '[]' },
      answer: (body) => {
        const system = systemText(body);
        if (isExtraction(body)) return { text: JSON.stringify([{ task: TASK, owner: 'Sam' }]) };
        if (system.includes('LAST lines of this transcript excerpt')) return { text: JSON.stringify({ asked: true, question: SENTENCE }) };
        if (system.includes('MOST RECENT question')) {
          return { text: JSON.stringify({ found: true, question: SENTENCE, context: 'the budget review' }) };
        }
        return undefined;
      },
    });
    // The configured model is not in the cache until the missing-model case puts it there.
    models = mkdtempSync(path.join(tmpdir(), 'brelvo-models-'));
    backend = await startBackend({
      env: { PULSE_SERVER: sound.address, HF_HOME: path.join(models, 'hf'), HF_ENDPOINT: 'http://127.0.0.1:9' },
      config: {
        user_names: ['Sam'],
        llm: { provider: 'openai_compatible', model: 'fake-small', base_url: llm.url },
        save_transcripts: true,
        save_recordings: true,
        whisper_model: MODEL,
      },
    });
    shell = desktopShell(backend.bridge);
    ({ page, problems } = await openPage(browser, site.url, shell.bridge));
    await page.goto(site.url);
    await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
    await waitUntil(() => shell.shortcuts.has('CommandOrControl+Alt+M'), 60_000, 'the shortcuts');
  });

  after(async () => {
    await page?.context().close();
    await backend?.stop();
    await llm?.close();
    await sound?.stop();
    if (models) rmSync(models, { recursive: true, force: true });
  });

  test("the sound server's devices are listed; a missing model's start offers Retry, which records once it is there", async () => {
    const record = page.getByRole('button', { name: 'Record', exact: true });
    await waitUntil(() => record.isEnabled(), 60_000, 'devices');
    const listed = JSON.parse((await backend.request('GET', '/recording/devices')).body).devices;
    const microphones = listed.filter((d) => !d.virtual);
    // the server's microphone (a remapped sink monitor) is the default; the call audio is virtual
    assert.equal(microphones.find((d) => d.default)?.name, 'Remapped Monitor of Null Output', JSON.stringify(listed));
    assert.ok(listed.some((d) => d.virtual && d.id === 'system'), JSON.stringify(listed));
    const options = await page.getByLabel('Microphone').locator('option').allTextContents();
    assert.deepEqual(options, [
      'System default (auto)',
      ...microphones.map((d) => (d.default ? `${d.name} (default)` : d.name)),
    ]);
    assert.equal(await switchOthers().isChecked(), false);

    await record.click();
    const retry = page.getByRole('button', { name: 'Retry', exact: true });
    await retry.waitFor();
    // the whole path of the backend's own log, not one relative to some folder
    assert.ok((await messageText(page)).endsWith(`— details in ${path.join(backend.dataDir, 'recorder-errors.log')}`), await messageText(page));
    assert.equal((await status()).state, 'error');

    installScriptedWhisper(path.join(models, 'hf'), MODEL, `<|0.00|> ${SENTENCE}<|20.00|>`);
    await retry.click();
    const stop = page.getByRole('button', { name: 'Stop', exact: true });
    await stop.waitFor();
    await waitUntil(async () => (await status()).state === 'recording', 60_000, 'the recording');
    await stop.click();
    await record.waitFor();
    // the button reads Record again while the recorder is still stopping
    await waitUntil(async () => (await status()).state === 'idle', 60_000, 'the recorder idle');
  });

  test('one meeting: consent, live lines, the echo dropped, a question, mute, Stop by keyboard saves the transcript and the card', async () => {
    // Record others asks first; Enable waits for the consent box.
    await page.getByText('Record others', { exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Recording other participants' });
    await dialog.waitFor();
    const enable = dialog.getByRole('button', { name: 'Enable' });
    assert.equal(await enable.isDisabled(), true);
    await dialog.getByLabel(/Don't show this again/).check();
    assert.equal(await enable.isDisabled(), true);
    await dialog.getByLabel(/I confirm I have any required consent/).check();
    assert.equal(await enable.isDisabled(), false);
    assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)), 'the dialog holds the focus');
    await saveScreenshot(page, 'consent-dialog.png');
    await dialog.getByLabel(/Don't show this again/).uncheck();
    await enable.click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await switchOthers().isChecked(), true);
    assert.equal(JSON.parse((await backend.request('GET', '/config/consent')).body).others_dont_ask, false);

    const record = page.getByRole('button', { name: 'Record', exact: true });
    // a key press on a button that is still busy does nothing
    await waitUntil(() => record.isEnabled(), 60_000, 'Record ready');
    await record.focus();
    await page.keyboard.press('Enter');
    await page.getByText('Live transcript will appear here as people pause…').waitFor();
    await waitUntil(async () => Object.keys((await status()).levels ?? {}).length === 2, 60_000, 'both sources open');
    const badge = page.locator('[data-recording-badge]');
    // Each source's level is a meter, not a raw figure.
    await badge.getByRole('meter', { name: 'Others level' }).waitFor();
    await badge.getByRole('meter', { name: 'You level' }).waitFor();
    assert.doesNotMatch(await badge.textContent(), /\d\.\d\d/);
    const sid = (await status()).session_id;
    assert.equal((await status()).system_device, 'system');
    const t1 = await badge.locator('b').textContent();
    await waitUntil(async () => (await badge.locator('b').textContent()) !== t1, 60_000, 'the elapsed time to move');

    // The microphone hears the call's words: its line is their echo and goes, whichever is
    // decoded first. The backend takes an Others line for an echo only within a window after the
    // microphone's words began, counted to when the Others line is decoded, so the call's words
    // follow at once: nothing waited on here may stretch that window.
    await sound.play('test_mic_feed', 'Good morning everyone.');
    await sound.play('test_speaker', 'Good morning everyone.');
    await waitUntil(
      async () => JSON.stringify(await rowTexts(page)) === JSON.stringify([{ text: SENTENCE, speaker: 'Others', italic: false }]),
      60_000,
      'the line of Others alone',
    );
    await waitUntil(() => /echo (retracted|suppressed) \(You\)/.test(backend.output()), 60_000, 'the echo in the log');
    await waitUntil(async () => (await status()).suppressed_lines === 1, 60_000, 'one line dropped');
    await waitUntil(async () => /1 echo line dropped/.test(await badge.textContent()), 60_000, 'the dropped line on the badge');
    assert.deepEqual(await rowTexts(page), [{ text: SENTENCE, speaker: 'Others', italic: false }]);
    await saveScreenshot(page, 'recorder-live.png');

    // A question to the user is an alert and a notification; the question shortcut finds it.
    await waitUntil(() => shell.notifications.some((n) => n.title === 'Question for you'), 60_000, 'the notification');
    assert.deepEqual(shell.notifications.find((n) => n.title === 'Question for you'), { title: 'Question for you', body: SENTENCE });
    await shell.press(page, 'CommandOrControl+Alt+Q');
    await waitUntil(
      async () => (await messageText(page)) === `Asked of you: ${SENTENCE} — the budget review`,
      60_000,
      'the quick note',
    );

    // Mute by the button, unmute by a Pressed shortcut event; the tooltip names the keys as they are labelled.
    const muteTip = await page.getByRole('button', { name: 'Mute', exact: true }).getAttribute('aria-describedby');
    assert.equal(
      await page.locator(`#${muteTip}`).textContent(),
      "Mute your microphone — your audio won't be transcribed or saved (Ctrl+Alt+M)",
    );
    await page.getByRole('button', { name: 'Mute', exact: true }).click();
    await page.getByRole('button', { name: 'Muted', exact: true }).waitFor();
    // the button turns before the backend has heard of it
    await waitUntil(async () => (await status()).mic_muted === true, 60_000, 'muted in the backend');
    await shell.press(page, 'CommandOrControl+Alt+M');
    await page.getByRole('button', { name: 'Mute', exact: true }).waitFor();
    await waitUntil(async () => (await status()).mic_muted === false, 60_000, 'unmuted in the backend');

    // Ctrl+A selects the strip inside it and an input inside an input.
    await page.locator('[data-transcript-strip]').click();
    await page.keyboard.press('Control+a');
    const selected = await page.evaluate(() => window.getSelection()?.toString() ?? '');
    assert.match(selected, /Thursday\?/);
    assert.doesNotMatch(selected, /Brelvo|Pending/);
    await page.evaluate(() => {
      const input = document.createElement('input');
      input.id = 'probe';
      input.value = 'just this';
      document.querySelector('.bar')?.append(input);
    });
    await page.locator('#probe').focus();
    await page.keyboard.press('Control+a');
    assert.deepEqual(await page.$eval('#probe', (i) => [i.selectionStart, i.selectionEnd]), [0, 'just this'.length]);
    await page.evaluate(() => document.getElementById('probe')?.remove());

    // The stop answers before the model has extracted anything; the card comes with its job.
    const held = llm.hold(isExtraction);
    const stop = page.getByRole('button', { name: 'Stop', exact: true });
    await stop.focus();
    await page.keyboard.press('Enter');
    await waitUntil(async () => (await messageText(page)) === 'Transcript saved · extracting action items…', 60_000, 'the extracting note');
    await held.arrived;
    await waitUntil(async () => (await status()).state === 'idle', 60_000, 'the recorder idle while the model is held');
    assert.equal(backend.readQueue().length, 0, 'no card before the model answers');
    held.release();
    await waitUntil(async () => (await messageText(page)) === 'Transcript saved · extracted 1 action item', 60_000, 'the stop note');
    await page.getByText(TASK, { exact: true }).waitFor();
    await badge.waitFor({ state: 'detached' });

    const transcript = path.join(backend.dataDir, `transcript-${sid}.txt`);
    assert.ok(existsSync(transcript), `${transcript} was not written`);
    const lines = readFileSync(transcript, 'utf8').trimEnd().split('\n');
    assert.equal(lines.length, 1, lines.join('\n'));
    assert.match(lines[0], new RegExp(`Others: ${SENTENCE.replace(/[?]/g, '\\?')}$`));
    const manifest = JSON.parse(readFileSync(path.join(backend.dataDir, `session-${sid}.json`), 'utf8'));
    assert.equal(manifest.id, sid);
    const queue = backend.readQueue();
    assert.equal(queue.length, 1);
    assert.deepEqual([queue[0].task, queue[0].source, queue[0].session_id], [TASK, 'recording', sid]);
    const extraction = llm.requests.filter(isExtraction);
    assert.equal(extraction.length, 1);
    assert.match(JSON.stringify(extraction[0]), /Thursday/);
  });

  test('Escape in the consent dialog before a start records the microphone only', async () => {
    // "Record others" is still on and consent lasted one recording only
    assert.equal(await switchOthers().isChecked(), true);
    await page.getByRole('button', { name: 'Record', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Recording other participants' });
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    const stop = page.getByRole('button', { name: 'Stop', exact: true });
    await stop.waitFor();
    await waitUntil(async () => (await status()).state === 'recording', 60_000, 'the recording');
    assert.equal((await status()).system_device, null);
    // the model's preparation has the line until the recording runs
    await waitUntil(async () => (await messageText(page)) === "Recording without other participants' audio.", 60_000, 'the note');
    assert.equal(await switchOthers().isChecked(), false);
    const focused = await page.evaluate(() => document.activeElement?.textContent?.trim());
    assert.equal(focused, 'Stop', 'the focus is back on the record button');

    // The user speaks: a live line, final, with no speaker to tell apart and no call audio to
    // take it for an echo of.
    await sound.play('test_mic_feed', 'Good morning everyone.');
    await waitUntil(async () => (await rowTexts(page)).some((r) => r.text === SENTENCE && !r.italic), 60_000, 'the line of the microphone');
    assert.deepEqual(await rowTexts(page), [{ text: SENTENCE, speaker: null, italic: false }]);
    await stop.click();
    await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
    await waitUntil(async () => (await status()).state === 'idle', 60_000, 'the recorder idle');
    assert.deepEqual(problems, []);
  });
});

describe('recorder errors and empty states', () => {
  let backend;

  before(async () => {
    // no sound server reachable: the real backend cannot list any device
    backend = await startBackend({ env: { PULSE_SERVER: 'unix:/nonexistent/brelvo-no-sound' } });
  });

  after(async () => {
    await backend?.stop();
  });

  test('no sound server: the reason in plain words and Record disabled', async () => {
    const { page, problems } = await openPage(browser, site.url, desktopShell(backend.bridge).bridge);
    try {
      await page.goto(site.url);
      const record = page.getByRole('button', { name: 'Record', exact: true });
      await record.waitFor();
      await page.getByText("Can't reach this computer's sound system, so no microphone can be used. Check that sound works in other apps, then rescan the devices.").waitFor();
      assert.equal(await record.isDisabled(), true);
      assert.equal(await page.getByLabel('Microphone').locator('option:checked').textContent(), 'no microphone available');
      assert.deepEqual(problems, []);
    } finally {
      await page.context().close();
    }
  });
});
