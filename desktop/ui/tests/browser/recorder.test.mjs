// The record bar, live transcript, badge, consent dialog and shortcuts in headless Chromium.
// The recording routes come from a scripted recorder in the backend's shapes; tasks, settings and
// everything else from a real brelvo-backend. The shell's side (read limit, notifications,
// ordered shortcut channels) is the stand-in of support.mjs.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { scriptedRecorder } from './recorder-fakes.mjs';
import {
  closeBrowserAndSite,
  desktopShell,
  openBrowserAndSite,
  openPage,
  saveScreenshot,
  startBackend,
  waitUntil,
} from './support.mjs';

const READ_LIMIT_MS = 1500;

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
const messageText = (page) => page.locator('.bar [role="status"]').textContent().catch(() => '');

describe('a meeting from the record bar', () => {
  let backend;
  let rec;
  let shell;
  let page;
  let problems;

  before(async () => {
    backend = await startBackend({ config: { user_names: ['Sam'] } });
    rec = scriptedRecorder({
      fallback: backend.bridge,
      onStop: async (r) => {
        const texts = [...r.lines.values()].map((l) => l.text);
        const res = await backend.request(
          'POST',
          '/tasks/import',
          JSON.stringify([{ task: `Send the budget to Dana (${r.sessionId})`, owner: 'Sam', evidence: texts.slice(0, 1) }]),
        );
        return JSON.parse(res.body);
      },
    });
    const answerStatus = rec.bridge;
    // elapsed time moves with every status answer, as a running recording's does
    rec.bridge = async (cmd, args) => {
      if (cmd === 'backend_request' && args.path.startsWith('/recording/status') && rec.state === 'recording') rec.seconds += 1;
      return answerStatus(cmd, args);
    };
    shell = desktopShell(rec.bridge, { readLimitMs: READ_LIMIT_MS });
    ({ page, problems } = await openPage(browser, site.url, shell.bridge));
    await page.goto(site.url);
    await page.getByRole('button', { name: 'Record', exact: true }).waitFor({ timeout: 60_000 });
    await waitUntil(() => shell.shortcuts.has('CommandOrControl+Alt+M'), 20_000, 'the shortcuts');
  });

  after(async () => {
    await page?.context().close();
    await backend?.stop();
  });

  test('records: partial lines italic then final, the badge counts, a retract removes a partial', async () => {
    const record = page.getByRole('button', { name: 'Record', exact: true });
    await waitUntil(() => record.isEnabled(), 20_000, 'devices');
    await record.focus();
    await page.keyboard.press('Enter');
    await page.getByText('Live transcript will appear here as people pause…').waitFor();
    const first = rec.say('We should send the', { final: false });
    await waitUntil(async () => (await rowTexts(page))[0]?.italic === true, 10_000, 'a partial line');
    rec.say('We should send the budget to Dana.', { seq: first });
    rec.say('Sounds good to me.', { speaker: 'Others' });
    const uh = rec.say('uh', { final: false });
    await waitUntil(async () => (await rowTexts(page)).length === 3, 10_000, 'three rows');
    rec.retract(uh);
    await waitUntil(async () => (await rowTexts(page)).length === 2, 10_000, 'the retracted partial gone');
    assert.deepEqual(await rowTexts(page), [
      { text: 'We should send the budget to Dana.', speaker: 'You', italic: false },
      { text: 'Sounds good to me.', speaker: 'Others', italic: false },
    ]);
    const badge = page.locator('[data-recording-badge]');
    const t1 = await badge.locator('b').textContent();
    assert.match(t1, /^62:\d\d$/);
    await waitUntil(async () => (await badge.locator('b').textContent()) !== t1, 10_000, 'the elapsed time to move');
    assert.match(await badge.textContent(), /You\s+0\.31/);
    await saveScreenshot(page, 'recorder-live.png');
  });

  test('mutes by button and by a Pressed shortcut event, and unmutes', async () => {
    await page.getByRole('button', { name: 'Mute', exact: true }).click();
    await page.getByRole('button', { name: 'Muted', exact: true }).waitFor();
    assert.equal(rec.micMuted, true);
    await shell.press(page, 'CommandOrControl+Alt+M');
    await page.getByRole('button', { name: 'Mute', exact: true }).waitFor();
    assert.equal(rec.micMuted, false);
    await shell.press(page, 'CommandOrControl+Alt+M');
    await waitUntil(() => rec.micMuted === true, 10_000, 'muted by the shortcut');
    const muted = page.getByRole('button', { name: 'Muted', exact: true });
    await muted.focus();
    await page.keyboard.press('Enter');
    await waitUntil(() => rec.micMuted === false, 10_000, 'unmuted by keyboard');
    const mutes = rec.requests.filter((r) => r.path === '/recording/mic_muted').map((r) => r.body.muted);
    assert.deepEqual(mutes, [true, false, true, false]);
  });

  test('Record others goes through the consent dialog; Enable waits for the first box', async () => {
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
    await waitUntil(() => rec.systemDevice === 'system', 10_000, 'the Others source');
    assert.equal(await page.getByRole('switch', { name: 'Record others' }).isChecked(), true);
    assert.equal(rec.consent, false);
  });

  test('a question to the user shows a note and a notification; the question shortcut asks for a note', async () => {
    rec.alert('Sam, can you send the budget?');
    await waitUntil(async () => (await messageText(page)) === 'Question for you: Sam, can you send the budget?', 10_000, 'the alert');
    await waitUntil(() => shell.notifications.some((n) => n.title === 'Question for you'), 10_000, 'the notification');
    assert.deepEqual(shell.notifications.find((n) => n.title === 'Question for you'), {
      title: 'Question for you',
      body: 'Sam, can you send the budget?',
    });
    await shell.press(page, 'CommandOrControl+Alt+Q');
    await waitUntil(async () => (await messageText(page)) === 'Asked of you: Dana asked for the budget by Friday.', 10_000, 'the quick note');
  });

  test('Ctrl+A selects the strip inside it and an input inside an input', async () => {
    await page.locator('[data-transcript-strip]').click();
    await page.keyboard.press('Control+a');
    const selected = await page.evaluate(() => window.getSelection()?.toString() ?? '');
    assert.match(selected, /We should send the budget to Dana\./);
    assert.doesNotMatch(selected, /Brelvo|Pending/);
    await page.evaluate(() => {
      const input = document.createElement('input');
      input.id = 'probe';
      input.value = 'just this';
      document.querySelector('.bar')?.append(input);
    });
    await page.locator('#probe').focus();
    await page.keyboard.press('Control+a');
    const inInput = await page.$eval('#probe', (i) => [i.selectionStart, i.selectionEnd]);
    assert.deepEqual(inInput, [0, 'just this'.length]);
    await page.evaluate(() => document.getElementById('probe')?.remove());
  });

  test('Stop by keyboard saves the transcript and puts the card on the board', async () => {
    const stop = page.getByRole('button', { name: 'Stop', exact: true });
    await stop.focus();
    await page.keyboard.press('Enter');
    await waitUntil(async () => (await messageText(page)) === 'Transcript saved · extracted 1 action item(s)', 20_000, 'the stop note');
    await page.getByText('Send the budget to Dana (20250301-091501)').waitFor({ timeout: 20_000 });
    assert.equal(backend.readQueue().length, 1);
    assert.equal(await page.locator('[data-recording-badge]').count(), 0);
  });

  test('Escape in the consent dialog before a start records the microphone only', async () => {
    // "Record others" is still on and consent lasted one recording only
    await page.getByRole('button', { name: 'Record', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Recording other participants' });
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
    const start = rec.requests.filter((r) => r.path === '/recording/start').at(-1);
    assert.deepEqual(start.body, { device: null, system_device: null });
    assert.equal(await messageText(page), "Recording without other participants' audio.");
    assert.equal(await page.getByRole('switch', { name: 'Record others' }).isChecked(), false);
    const focused = await page.evaluate(() => document.activeElement?.textContent?.trim());
    assert.equal(focused, 'Stop', 'the focus is back on the record button');
  });

  test('a stop beyond the read limit finishes in the background and the card follows', async () => {
    let release;
    rec.stopGate = new Promise((r) => (release = r));
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await waitUntil(
      async () => (await messageText(page)) === 'Transcript saved · finishing summary in the background…',
      20_000,
      'the background note',
    );
    release();
    rec.stopGate = null;
    await page.getByText(`Send the budget to Dana (${rec.sessionId})`).waitFor({ timeout: 30_000 });
    assert.equal(backend.readQueue().length, 2);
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

  test('no devices: "Audio unavailable: …" and Record disabled', async () => {
    const { page, problems } = await openPage(browser, site.url, desktopShell(backend.bridge).bridge);
    try {
      await page.goto(site.url);
      const record = page.getByRole('button', { name: 'Record', exact: true });
      await record.waitFor({ timeout: 60_000 });
      await page.getByText(/^Audio unavailable: /).waitFor({ timeout: 20_000 });
      assert.equal(await record.isDisabled(), true);
      assert.equal(await page.getByLabel('Microphone').locator('option:checked').textContent(), 'no microphone available');
      assert.deepEqual(problems, []);
    } finally {
      await page.context().close();
    }
  });

  test('a refused microphone permission shows its help and starts nothing', async () => {
    const rec = scriptedRecorder({ fallback: backend.bridge });
    rec.granted = false;
    const shell = desktopShell(rec.bridge);
    const { page } = await openPage(browser, site.url, shell.bridge);
    try {
      await page.goto(site.url);
      const record = page.getByRole('button', { name: 'Record', exact: true });
      await record.waitFor({ timeout: 60_000 });
      await waitUntil(() => record.isEnabled(), 20_000, 'devices');
      await record.click();
      const dialog = page.getByRole('dialog', { name: 'Microphone permission needed' });
      await dialog.waitFor();
      await dialog.getByRole('button', { name: 'Open System Settings' }).click();
      await waitUntil(() => shell.opened.length === 1, 10_000, 'the opener');
      assert.deepEqual(shell.opened, ['x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone']);
      await dialog.getByRole('button', { name: 'Close' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal(rec.requests.filter((r) => r.path === '/recording/start').length, 0);
    } finally {
      await page.context().close();
    }
  });

  test('a refused start: "Recording error: 409 …"', async () => {
    const rec = scriptedRecorder({ fallback: backend.bridge });
    rec.startReply = { status: 409, body: JSON.stringify({ detail: 'recorder busy' }) };
    const { page } = await openPage(browser, site.url, desktopShell(rec.bridge).bridge);
    try {
      await page.goto(site.url);
      const record = page.getByRole('button', { name: 'Record', exact: true });
      await record.waitFor({ timeout: 60_000 });
      await waitUntil(() => record.isEnabled(), 20_000, 'devices');
      await record.click();
      await page.getByText('Recording error: 409 {"detail":"recorder busy"}').waitFor({ timeout: 20_000 });
      assert.equal(await page.locator('[data-transcript-strip]').count(), 0);
    } finally {
      await page.context().close();
    }
  });
});
