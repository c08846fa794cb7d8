// Re-transcription, speaker separation, summary and Ask in the session library, in headless
// Chromium against a real brelvo-backend: the jobs run in its worker with a scripted Whisper
// model and the stand-in speaker models; the language model is a scripted server on 127.0.0.1.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  installScriptedWhisper,
  installSpeakerModels,
  scriptedLanguageModel,
  writeSpeechFlac,
  writeTwoVoiceFlac,
} from './session-jobs-fakes.mjs';
import { readManifest, seedSession } from './sessions-seed.mjs';
import {
  closeBrowserAndSite,
  desktopShell,
  openBrowserAndSite,
  openPage,
  saveScreenshot,
  startBackend,
  waitUntil,
} from './support.mjs';

const LABELLED = '20250313-090000'; // separated speakers, a summary and a thread
const SPEECH = '20250312-090000'; // spoken audio for the re-transcription
const VOICES = '20250314-100000'; // two voices for the separation
const TEXT_ONLY = '20250311-090000';
const AUDIO_ONLY = '20250310-090000';

const SEEDED_ASK = {
  question: 'Who has the numbers?',
  answer: 'Speaker 2 has **them**.',
  scope: 'all',
  sessions_searched: 3,
  sessions_read: [SPEECH],
};

function seed(dataDir) {
  seedSession(dataDir, LABELLED, {
    transcript: ['[09:00:00] You: Morning', '[09:00:04] Others: Hi', '[09:00:09] Speaker 1: The budget', '[09:00:20] Speaker 2: I have the numbers'],
    tracks: { others: 2 },
    meta: {
      summary: { text: '## Seeded\n- first point', created_at: '2025-03-13T10:00:00', model: 'seed-model', auto: true },
      ask: [SEEDED_ASK],
    },
  });
  seedSession(dataDir, SPEECH, {
    transcript: ['[09:00:00] You: old words'],
    meta: { summary: { text: 'stale', created_at: '2025-03-12T10:00:00', model: 'seed-model' } },
  });
  writeSpeechFlac(path.join(dataDir, `recording-${SPEECH}-you.flac`));
  seedSession(dataDir, VOICES, {
    transcript: ['[10:00:02] Others: first low words', '[10:00:09] Others: then high words', '[10:00:16] Others: low again', '[10:00:23] Others: high again'],
  });
  writeTwoVoiceFlac(path.join(dataDir, `recording-${VOICES}-others.flac`), new Date(2025, 2, 14, 10, 0, 0));
  seedSession(dataDir, TEXT_ONLY, { transcript: ['[09:00:00] You: nothing recorded'] });
  seedSession(dataDir, AUDIO_ONLY, { tracks: { you: 1 } });
}

/** Records every forwarded call with its answer; `holdJobs` keeps job polls waiting. */
function recorder(inner) {
  const calls = [];
  let hold = null;
  const bridge = async (cmd, args) => {
    if (cmd !== 'backend_request') return inner(cmd, args);
    if (hold && args.method === 'GET' && args.path.startsWith('/jobs/')) await hold.promise;
    const answer = await inner(cmd, args);
    calls.push({ method: args.method, path: args.path, body: args.body ? JSON.parse(args.body) : null, answer });
    return answer;
  };
  return {
    bridge,
    calls,
    holdJobs() {
      let release;
      hold = { promise: new Promise((r) => (release = r)) };
      hold.release = release;
    },
    releaseJobs() {
      hold?.release();
      hold = null;
    },
    count: (method, p) => calls.filter((c) => c.method === method && c.path === p).length,
    /** The job id the last POST to `p` was given. */
    jobOf(p) {
      const c = calls.findLast((x) => x.method === 'POST' && x.path === p);
      return c ? JSON.parse(c.answer.body).job_id : null;
    },
  };
}

let browser;
let site;
before(async () => ({ browser, site } = await openBrowserAndSite()));
after(() => closeBrowserAndSite(browser, site));

describe('session jobs, summary and ask against a real backend', () => {
  let backend;
  let llm;
  let rec;
  let shell;
  let page;
  let problems;
  let dataDir;
  let models;

  const row = (id) => page.locator(`[data-session-id="${id}"]`);
  const select = async (id) => {
    await row(id).locator('button.open').click();
    await row(id).locator('button.open[aria-current="true"]').waitFor();
  };
  const side = () => page.getByRole('complementary', { name: 'Session details' });
  const retranscribeButton = () => side().getByRole('button', { name: /^Re-transcrib/ });
  const separateButton = () => side().getByRole('button', { name: /^(Separate speakers|Separating…)$/ });
  const summary = () => page.getByTestId('summary-section');
  const askSection = () => page.getByTestId('ask-section');
  const askInput = () => askSection().getByLabel('Ask a question about the transcript');
  const panelButton = () => page.getByRole('button', { name: 'Sessions' });
  const focusedText = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') || document.activeElement?.textContent?.trim());

  async function openPanel() {
    await panelButton().click();
    await page.getByRole('heading', { name: 'Saved sessions' }).waitFor();
    await row(LABELLED).waitFor();
  }

  async function backendJobDone(jobId) {
    let last;
    await waitUntil(
      async () => {
        last = JSON.parse((await backend.request('GET', `/jobs/${jobId}`)).body);
        return last.status !== 'running';
      },
      120_000,
      `job ${jobId}`,
    );
    return last;
  }

  before(async () => {
    models = mkdtempSync(path.join(tmpdir(), 'brelvo-models-'));
    installScriptedWhisper(path.join(models, 'hf'), 'small.en', '<|0.00|> Good night.<|1.00|>');
    installSpeakerModels(path.join(models, 'speakers'));
    llm = await scriptedLanguageModel();
    backend = await startBackend({
      config: { llm: { provider: 'openai_compatible', base_url: llm.url, model: 'fake-small' } },
      env: {
        HF_HOME: path.join(models, 'hf'),
        HF_ENDPOINT: 'http://127.0.0.1:9',
        BRELVO_DIARIZATION_MODELS: path.join(models, 'speakers'),
      },
    });
    dataDir = path.join(backend.dir, 'out');
    seed(dataDir);
    rec = recorder(backend.bridge);
    shell = desktopShell(rec.bridge);
    ({ page, problems } = await openPage(browser, site.url, shell.bridge));
    await page.goto(site.url);
    await openPanel();
  });

  after(async () => {
    await page?.context().close();
    await backend?.stop();
    await llm?.close();
    if (models) rmSync(models, { recursive: true, force: true });
  });

  test('the side sections before and without a selection, and without audio or transcript', async () => {
    assert.equal((await summary().textContent()).trim(), 'Select a session to view or generate its summary.');
    assert.equal((await askSection().textContent()).trim(), 'Select a session to ask questions about its transcript.');
    await select(TEXT_ONLY);
    await summary().getByRole('button', { name: 'Summarize' }).waitFor();
    assert.equal(await page.getByTestId('retranscribe-block').count(), 0, 'no audio: no job blocks');
    await select(AUDIO_ONLY);
    await summary().getByText('No transcript was saved for this session, so there is nothing to summarize.').waitFor();
    await page.getByTestId('retranscribe-block').waitFor();
  });

  test('re-transcribing separated speakers asks first; Escape cancels and gives the focus back', async () => {
    await select(LABELLED);
    const engine = side().getByLabel('Speech engine');
    assert.equal(await engine.inputValue(), 'whisper');
    const options = await engine.locator('option').evaluateAll((os) => os.map((o) => [o.textContent.trim(), o.disabled]));
    assert.deepEqual(options, [
      ['Whisper (whisper.cpp)', false],
      ['Parakeet (MLX, Apple Silicon) (unavailable)', true],
    ]);
    assert.equal(await side().getByLabel('Speech model').inputValue(), 'small.en');
    await side().getByText(/^\s*Whisper can invent stray lines/).waitFor();

    await retranscribeButton().focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('alertdialog');
    await dialog.waitFor();
    assert.equal(await dialog.getByRole('heading').textContent(), 'Re-transcribe this session?');
    await dialog.getByRole('button', { name: 'Re-transcribe anyway' }).waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await focusedText(), 'Re-transcribe');
    assert.equal(rec.count('POST', `/sessions/${LABELLED}/retranscribe`), 0);
  });

  test('re-transcribe: the running strip and text, then the result, the new transcript and no summary', async () => {
    await select(SPEECH);
    await summary().getByRole('button', { name: 'Re-summarize' }).waitFor();
    rec.holdJobs();
    await retranscribeButton().click();
    await side().getByRole('button', { name: 'Re-transcribing…' }).waitFor();
    await side().getByRole('progressbar', { name: 'Re-transcription progress' }).waitFor();
    assert.equal(await page.getByTestId('retranscribe-message').textContent(), 'Re-transcribing… this can take a while on a long session.');
    assert.ok(await separateButton().isDisabled(), 'one job per session');
    assert.equal(await page.getByRole('alertdialog').count(), 0, 'no speaker labels: no question');
    await saveScreenshot(page, 'session-retranscribing.png');
    // the strip shows before the request is answered
    const post = await waitUntil(() => rec.calls.findLast((c) => c.path === `/sessions/${SPEECH}/retranscribe`), 60_000, 'the re-transcription asked');
    assert.deepEqual(post.body, { engine: 'whisper', model: 'small.en' });

    const done = await backendJobDone(rec.jobOf(`/sessions/${SPEECH}/retranscribe`));
    assert.equal(done.status, 'done', JSON.stringify(done));
    rec.releaseJobs();
    await waitUntil(
      async () => (await page.getByTestId('retranscribe-message').textContent().catch(() => '')) === 'Re-transcribed — 1 turn. Summary cleared; re-summarize if you want one.',
      60_000,
      'the re-transcription result',
    );
    assert.equal(await side().getByRole('progressbar').count(), 0);
    assert.match(readFileSync(path.join(dataDir, `transcript-${SPEECH}.txt`), 'utf8'), /You: Good night\./);
    assert.equal(readManifest(dataDir, SPEECH).summary, undefined);
    await summary().getByRole('button', { name: 'Summarize', exact: true }).waitFor();
    await page.locator('[data-transcript]').getByText('Good night.').waitFor();
  });

  test('a separation that ends while the panel is closed is reported once, when its session is selected', async () => {
    await select(VOICES);
    await side().getByLabel('People on this call').fill('25');
    rec.holdJobs();
    await separateButton().click();
    await side().getByRole('button', { name: 'Separating…' }).waitFor();
    assert.equal(await page.getByTestId('diarize-message').textContent(), 'Separating speakers… runs on-device.');
    await side().getByRole('progressbar', { name: 'Speaker separation progress' }).waitFor();
    assert.ok(await retranscribeButton().isDisabled());
    const post = await waitUntil(() => rec.calls.findLast((c) => c.path === `/sessions/${VOICES}/diarize`), 60_000, 'the separation asked');
    assert.deepEqual(post.body, { retranscribe: false, diarize_you: false, num_speakers: 20, engine: 'whisper', model: 'small.en' });

    await panelButton().click(); // back to the board: the panel closes, the job goes on
    await page.getByRole('heading', { name: 'Saved sessions' }).waitFor({ state: 'detached' });
    const jobId = rec.jobOf(`/sessions/${VOICES}/diarize`);
    const done = await backendJobDone(jobId);
    assert.equal(done.status, 'done', JSON.stringify(done));
    rec.releaseJobs();
    await waitUntil(
      () => rec.calls.some((c) => c.path === `/jobs/${jobId}` && JSON.parse(c.answer.body).status === 'done'),
      60_000,
      'the store to see the end',
    );
    assert.match(readFileSync(path.join(dataDir, `transcript-${VOICES}.txt`), 'utf8'), /Speaker \d+:/);

    const lists = rec.count('GET', '/sessions');
    await openPanel();
    assert.equal(await page.getByTestId('diarize-message').count(), 0, 'nothing shown before the session is selected');
    await select(VOICES);
    const n = done.speakers;
    const expected = `Found ${n} speaker${n === 1 ? '' : 's'}. re-summarize if you want an updated summary.`;
    await waitUntil(
      async () => (await page.getByTestId('diarize-message').textContent().catch(() => '')) === expected,
      60_000,
      'the separation result',
    ).catch(async (e) => {
      throw new Error(`${e.message}: ${await side().textContent()} ${JSON.stringify(done)}`);
    });
    assert.equal(rec.count('GET', '/sessions'), lists + 2, 'the panel load and one reload for the result');
    await page.locator('[data-transcript]').getByText(/^Speaker \d+$/).first().waitFor();

    await panelButton().click();
    await openPanel();
    await select(VOICES);
    await page.locator('[data-transcript]').getByText(/^Speaker \d+$/).first().waitFor();
    assert.equal(await page.getByTestId('diarize-message').count(), 0, 'reported once');
    assert.equal(rec.count('GET', '/sessions'), lists + 3);
  });

  test('summarize renders Markdown with its line; links go to the opener and no javascript: link survives', async () => {
    await select(LABELLED);
    const text = page.getByTestId('summary-text');
    await text.getByRole('heading', { name: 'Seeded' }).waitFor();
    assert.match(await page.getByTestId('summary-generated').textContent(), /^Auto-generated .+ · seed-model$/);
    llm.reply({ text: '## Decisions\n- ship **it**\n\nSee [the doc](https://example.com/doc) and [x](javascript:alert(1))' });
    await summary().getByRole('button', { name: 'Re-summarize' }).click();
    await text.getByRole('heading', { name: 'Decisions' }).waitFor();
    assert.equal(await text.locator('strong').textContent(), 'it');
    assert.match(await page.getByTestId('summary-generated').textContent(), /^Generated .+ · fake-small$/);
    assert.equal(await page.locator('a[href^="javascript:" i]').count(), 0);
    assert.equal(readManifest(dataDir, LABELLED).summary.model, 'fake-small');

    const before = page.url();
    await text.getByRole('link', { name: 'the doc' }).click();
    await waitUntil(() => shell.opened.includes('https://example.com/doc'), 60_000, 'the opener');
    const stripped = text.locator('a', { hasText: /^x$/ });
    assert.equal(await stripped.getAttribute('href'), null, 'the javascript: target is gone');
    await stripped.click();
    assert.equal(page.url(), before);
    assert.deepEqual(shell.opened, ['https://example.com/doc']);
  });

  test('the full-screen summary opens and closes by keyboard and gives the focus back', async () => {
    const open = summary().getByRole('button', { name: 'View summary full screen' });
    await open.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    assert.match(await dialog.getByRole('heading').first().textContent(), /^Summary — .*2025/);
    await dialog.getByTestId('summary-full-text').getByRole('heading', { name: 'Decisions' }).waitFor();
    await saveScreenshot(page, 'session-summary-full.png');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await focusedText(), 'View summary full screen');
  });

  test('a "503" failure goes to the model banner, a "502" failure shows inline', async () => {
    llm.reply({ status: 500, error: 'llama runner: unable to load model: /models/blob-1' });
    await summary().getByRole('button', { name: 'Re-summarize' }).click();
    const banner = page.getByTestId('model-unavailable-banner');
    await banner.waitFor();
    await summary().getByRole('button', { name: 'Re-summarize' }).waitFor();
    assert.equal(await summary().getByRole('alert').count(), 0);
    await banner.getByRole('button', { name: 'Dismiss' }).click();

    llm.reply({ status: 500, error: 'internal boom' });
    await summary().getByRole('button', { name: 'Re-summarize' }).click();
    const inline = summary().getByRole('alert');
    await inline.waitFor();
    assert.match(await inline.textContent(), /^Couldn't summarize: 502 summarization failed: .*internal boom/);
    assert.equal(await banner.count(), 0);
    await page.getByTestId('summary-text').getByRole('heading', { name: 'Decisions' }).waitFor();
  });

  test('Ask shows the saved thread and appends an answer', async () => {
    const entries = askSection().getByTestId('ask-entry');
    assert.equal(await entries.count(), 1);
    const scope = entries.first().locator('.scope');
    assert.equal(await scope.textContent(), '· searched 3, read 1 sessions');
    assert.equal(await scope.getAttribute('title'), new Date(2025, 2, 12, 9, 0, 0).toLocaleString());
    assert.equal(await entries.first().locator('strong').last().textContent(), 'them');

    llm.reply({ text: '**Ana** owns the budget.' });
    await askInput().fill('Who owns the budget?');
    await askInput().press('Enter');
    await waitUntil(async () => (await entries.count()) === 2, 60_000, 'the answer');
    assert.equal(await entries.nth(1).locator('strong').first().textContent(), 'Who owns the budget?');
    assert.equal(await entries.nth(1).getByTestId('ask-answer').locator('strong').textContent(), 'Ana');
    assert.equal(await askInput().inputValue(), '');
    assert.equal(await askSection().getByTestId('ask-pending').count(), 0);
    const sent = rec.calls.findLast((c) => c.path === `/sessions/${LABELLED}/ask`).body;
    assert.equal(sent.scope, 'session');
    assert.match(sent.request_id, /^[A-Za-z0-9-]{8,64}$/);
    assert.equal(readManifest(dataDir, LABELLED).ask.length, 2);
    await askSection().scrollIntoViewIfNeeded();
    await saveScreenshot(page, 'session-ask.png');

    await askSection().getByRole('switch', { name: 'Ask across all saved sessions' }).check();
    assert.equal(await askInput().getAttribute('placeholder'), 'Ask across all saved sessions…');
    await askSection().getByRole('switch', { name: 'Ask across all saved sessions' }).uncheck();
    assert.equal(await askInput().getAttribute('placeholder'), 'Ask about this session…');
  });

  test('Stop answering: the cancel call, the question back, and the late answer not appended', async () => {
    const held = llm.hold();
    llm.reply({ text: 'A late answer.' });
    await askInput().fill('What about the budget?');
    await askInput().press('Enter');
    await held.arrived;
    const pending = askSection().getByTestId('ask-pending');
    assert.match(await pending.textContent(), /What about the budget\?\s*Answering…/);
    await askSection().getByRole('button', { name: 'Stop answering' }).click();
    assert.equal(await askInput().inputValue(), 'What about the budget?');
    assert.equal(await pending.count(), 0);
    // the model may hear the question before the page has the job's answer
    const asked = await waitUntil(() => rec.calls.findLast((c) => c.path === `/sessions/${LABELLED}/ask` && c.body.question === 'What about the budget?'), 60_000, 'the question answered with its job');
    await waitUntil(() => rec.count('POST', '/sessions/ask/cancel') === 1, 60_000, 'the cancel call');
    assert.deepEqual(rec.calls.findLast((c) => c.path === '/sessions/ask/cancel').body, { request_id: asked.body.request_id });

    held.release();
    const done = await backendJobDone(JSON.parse(asked.answer.body).job_id);
    assert.equal(done.cancelled, true, JSON.stringify(done));
    // the store's own poll sees the end too; nothing is appended
    await waitUntil(
      () => rec.calls.some((c) => c.path === `/jobs/${JSON.parse(asked.answer.body).job_id}` && JSON.parse(c.answer.body).status === 'done'),
      60_000,
      'the late answer',
    );
    assert.equal(await askSection().getByTestId('ask-entry').count(), 2);
    assert.equal(readManifest(dataDir, LABELLED).ask.length, 2);
    assert.equal(await askSection().getByRole('button', { name: 'Ask', exact: true }).isEnabled(), true);
  });

  test('Clear thread asks first and empties the thread on disk', async () => {
    await askInput().fill('');
    const clear = askSection().getByRole('button', { name: 'Clear Ask thread' });
    assert.equal(await clear.getAttribute('title'), 'Clear this thread (questions and answers saved with this session)');
    await clear.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('alertdialog');
    await dialog.waitFor();
    assert.equal(await dialog.getByRole('heading').textContent(), 'Clear this thread?');
    await dialog.getByRole('button', { name: 'Clear', exact: true }).focus();
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    await waitUntil(async () => (await askSection().getByTestId('ask-entry').count()) === 0, 60_000, 'the empty thread');
    assert.equal(readManifest(dataDir, LABELLED).ask, undefined);
    assert.equal(await clear.count(), 0);
    // Selecting on revokes the player's URLs of the session before, which the browser reports.
    assert.deepEqual(problems.filter((p) => !/Failed to load resource: net::ERR_FILE_NOT_FOUND/.test(p)), []);
  });
});
