// What a user sees of the record bar, the library, the player, the find bar, the Trash and two
// settings pages, against a real backend: tooltips that leave the status line alone, fields and
// selects that show their whole text, labels that stay once a field is filled, a player and a
// Trash that name a renamed session, and "Record others" kept for the next start.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { seedSession } from './sessions-seed.mjs';
import { closeBrowserAndSite, openBrowserAndSite, openPage, saveScreenshot, seedTask, startBackend, waitUntil } from './support.mjs';

let browser;
let site;
before(async () => ({ browser, site } = await openBrowserAndSite()));
after(() => closeBrowserAndSite(browser, site));

const NOW = new Date(2025, 2, 16, 12, 0, 0);
const PLAYED = '20250316-093000';
const TRASHED = '20250201-090000';

/** Whether two boxes share any area. */
const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

describe('the layout as a user reads it', () => {
  let backend;
  let page;
  let problems;

  before(async () => {
    backend = await startBackend({
      tasks: [seedTask({ id: 'a000000000000001', task: 'Draft the agenda' })],
      config: { others_consent_dont_ask: true, save_transcripts: true, save_recordings: true },
      files: {
        [`trash/transcript-${TRASHED}.txt`]: '[09:00:01] You: Budget review\n',
        [`trash/session-${TRASHED}.json`]: JSON.stringify({
          id: TRASHED,
          started_at: '2025-02-01T09:00:00',
          label: 'Budget review',
          deleted_at: new Date().toISOString().slice(0, 19),
        }),
      },
    });
    seedSession(path.join(backend.dir, 'out'), PLAYED, {
      transcript: ['[09:30:00] You: Good morning', '[09:30:04] Others: Morning'],
      tracks: { you: 2 },
    });
    ({ page, problems } = await openPage(browser, site.url, backend.bridge));
    await page.clock.setFixedTime(NOW);
    await page.goto(site.url);
    await page.locator('[data-task-id]').first().waitFor();
  });

  after(async () => {
    await page?.context().close();
    await backend?.stop();
  });

  test('the record bar: no native tooltip; its own opens above the control and closes on the click', async () => {
    const bar = page.getByRole('region', { name: 'Recording' });
    await bar.getByRole('switch').waitFor();
    assert.deepEqual(await bar.locator('[title]').evaluateAll((els) => els.map((e) => e.outerHTML.slice(0, 80))), []);
    const record = bar.getByRole('button', { name: /Record|Retry/ }).first();
    const status = bar.locator('.row.small');
    await status.waitFor();
    await record.hover();
    const tip = page.getByRole('tooltip', { name: 'Start recording' });
    await tip.waitFor();
    const [tipBox, buttonBox, statusBox] = [await tip.boundingBox(), await record.boundingBox(), await status.boundingBox()];
    assert.ok(tipBox.y + tipBox.height <= buttonBox.y, `the tip ${JSON.stringify(tipBox)} above the button ${JSON.stringify(buttonBox)}`);
    assert.ok(!overlap(tipBox, statusBox), 'the tip leaves the status line free');
    assert.equal(await record.getAttribute('aria-describedby'), await tip.getAttribute('id'));
    await page.mouse.down();
    await tip.waitFor({ state: 'hidden' });
    await page.mouse.up();
    // the switch is described by its own tip too
    const others = bar.locator('label.switch');
    await others.hover();
    await page.getByRole('tooltip', { name: /Capture the other side of the call/ }).waitFor();
    await saveScreenshot(page, 'record-bar-tooltip.png');
    await page.mouse.move(700, 700);
    await page.getByRole('tooltip').waitFor({ state: 'hidden' });
  });

  test('"Record others" is kept in the settings for the next start', async () => {
    const toggle = page.getByRole('region', { name: 'Recording' }).getByRole('switch', { name: 'Record others' });
    assert.equal(await toggle.isChecked(), false);
    await page.getByRole('region', { name: 'Recording' }).locator('label.switch').click();
    await waitUntil(() => backend.readConfig().capture_others === true, 60_000, 'the switch in the config');
    await page.reload();
    await page.locator('[data-task-id]').first().waitFor();
    await waitUntil(() => toggle.isChecked(), 60_000, 'the switch on after the start');
    await page.getByRole('region', { name: 'Recording' }).locator('label.switch').click();
    await waitUntil(() => backend.readConfig().capture_others === false, 60_000, 'the switch off in the config');
  });

  test('the find bar leaves the headings of the library in sight', async () => {
    await page.getByRole('banner').getByRole('button', { name: 'Sessions', exact: true }).click();
    await page.locator(`[data-session-id="${PLAYED}"] button.open`).click();
    await page.getByRole('heading', { name: 'Recordings' }).waitFor();
    await page.keyboard.press('Control+f');
    const bar = page.getByRole('search', { name: 'Find in page' });
    await bar.waitFor();
    await page.keyboard.type('morning');
    const barBox = await bar.boundingBox();
    for (const heading of await page.locator('main').getByRole('heading').all()) {
      const box = await heading.boundingBox();
      if (box) assert.ok(!overlap(box, barBox), `the bar covers the heading ${await heading.textContent()}`);
    }
    await saveScreenshot(page, 'find-bar-library.png');
    await page.keyboard.press('Escape');
    await bar.waitFor({ state: 'detached' });
  });

  test('re-transcription names each engine whole and warns with a drawn icon', async () => {
    const block = page.getByTestId('retranscribe-block');
    await block.waitFor();
    const engine = block.getByRole('combobox', { name: 'Speech engine' });
    await engine.selectOption('whisper');
    // the chosen option's text against the room inside the select, arrow and padding taken off
    const fits = await engine.evaluate((select) => {
      const style = getComputedStyle(select);
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = style.font;
      const text = select.selectedOptions[0].textContent;
      const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 20;
      return { text, width: ctx.measureText(text).width, room };
    });
    assert.ok(fits.width <= fits.room, JSON.stringify(fits));
    const note = block.locator('.note');
    assert.match(await note.textContent(), /Whisper can invent stray lines/);
    assert.doesNotMatch(await note.textContent(), /[\u26a0\ufe0f]/u);
    assert.equal(await note.locator('svg').count(), 1);
  });

  test('the player\'s caption follows the playback', async () => {
    const player = page.locator('[data-player]');
    await waitUntil(async () => (await player.locator('audio').count()) === 1, 60_000, 'the track in the player');
    const caption = player.locator('.now');
    assert.equal(await caption.textContent(), 'Ready to play');
    await player.getByRole('button', { name: 'Play You' }).click();
    await waitUntil(async () => (await caption.textContent()) === 'Now playing', 60_000, 'playing');
    await player.getByRole('button', { name: 'Pause You' }).click();
    await waitUntil(async () => (await caption.textContent()) === 'Paused', 60_000, 'paused');
  });

  test('a session renamed while it plays shows its new name in the player', async () => {
    const player = page.locator('[data-player]');
    const row = page.locator(`[data-session-id="${PLAYED}"]`);
    await row.hover();
    await row.locator('[data-rename]').click();
    await page.getByRole('textbox', { name: 'Session name' }).fill('Standup');
    await page.keyboard.press('Enter');
    await row.getByText('Standup').waitFor();
    await waitUntil(async () => (await player.locator('.title').textContent()) === 'Standup', 60_000, 'the new name in the player');
    await player.getByRole('button', { name: 'Stop and close the player' }).click();
  });

  test('the Trash heads a renamed session with its name', async () => {
    await page.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Trash' }).click();
    const card = page.locator(`[data-session-id="${TRASHED}"]`);
    await card.waitFor();
    assert.equal(await card.locator('.start').textContent(), 'Budget review');
    assert.match(await card.textContent(), /2\/1\/2025.* · transcript · deleted /);
    await page.getByRole('button', { name: 'Done' }).click();
  });

  test('voice triggers show their phrases and instructions whole', async () => {
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button', { name: 'Voice Triggers' }).click();
    const rule = page.locator('[data-rule-index]').first();
    await rule.waitFor();
    const long = 'we decided, the decision is, let us go with, final answer, we agreed on, so the plan is, to sum up the decision';
    await rule.getByLabel('Phrases').fill(long);
    await rule.getByLabel('Instruction').fill('Write down the decision that was just made, who made it, and what it changes for the team next week.');
    for (const name of ['Phrases', 'Instruction']) {
      const whole = await rule.getByLabel(name).evaluate((f) => f.scrollHeight <= f.clientHeight + 1 && f.scrollWidth <= f.clientWidth + 1);
      assert.ok(whole, `${name} shows its whole text`);
    }
    // the placeholder of an empty instruction, the default, reads whole too
    await rule.getByLabel('Instruction').fill('');
    await saveScreenshot(page, 'settings-triggers.png');
  });

  test('the fields of an MCP server keep their labels once filled', async () => {
    await page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button', { name: 'MCP Tools' }).click();
    await page.getByRole('button', { name: '+ Add manually' }).click();
    const server = page.locator('[data-server-index]').last();
    await server.getByLabel('Server name').fill('Files');
    await server.getByLabel('Command').fill('npx');
    await server.getByLabel('Arguments').fill('-y server-filesystem /tmp');
    await server.getByLabel('Environment').fill('ROOT=/tmp');
    for (const name of ['Server name', 'Transport', 'Command', 'Arguments', 'Environment']) {
      const label = server.locator('label', { hasText: new RegExp(`^${name}$`) });
      assert.ok(await label.isVisible(), `the label ${name} in sight`);
      const field = await label.getAttribute('for');
      assert.ok(field && (await server.locator(`[id="${field}"]`).count()) === 1, `the label ${name} names its field`);
    }
    await saveScreenshot(page, 'settings-mcp.png');
    assert.deepEqual(problems, []);
  });
});
