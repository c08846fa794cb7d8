// The session library and the player bar in headless Chromium, against a real brelvo-backend
// whose data folder holds seeded sessions; every change is checked on disk.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { readManifest, seedSession, sessionFiles } from './sessions-seed.mjs';
import { closeBrowserAndSite, openBrowserAndSite, openPage, saveScreenshot, startBackend, waitUntil } from './support.mjs';

// A Sunday at noon, local time: the week began this morning.
const NOW = new Date(2025, 2, 16, 12, 0, 0);

const XSS = '<img src=x onerror="window.__pwned=1"> the <b>budget</b>';

const MAIN = '20250316-093000';
const YESTERDAY = '20250315-140000';
const FRIDAY_LATE = '20250314-235900';
const EARLY_MONTH = '20250302-100000';
const LAST_MONTH = '20250220-100000';
const BLOCKS = '20241101-100000';

function seedLibrary(dataDir) {
  seedSession(dataDir, MAIN, {
    transcript: [
      '[09:30:00] You: Good morning everyone',
      '[09:30:04] Others: Morning',
      '[09:30:09] Speaker 1: Let us look at ' + XSS,
      '[09:31:10] Speaker 2: I have the numbers',
      'a note without a stamp',
      '[09:32:00] Speaker 1: Second meeting starts here',
    ],
    tracks: { you: 2, others: 2 },
    meta: {
      turns: { total: 5, by_speaker: { You: 1, Others: 1, unlabeled: 0, 'Speaker 1': 2, 'Speaker 2': 1 } },
      duration_seconds: 4503,
      words_total: 27,
      summary: { text: '## Budget\n- numbers shared', created_at: '2025-03-16T10:00:00', model: 'fake' },
      speaker_suggestions: { 'Speaker 1': { name: 'Dana', confidence: 0.83 } },
      ask: [{ question: 'Who has the numbers?', answer: 'Speaker 2.', scope: 'session', sessions_searched: 1, sessions_read: [] }],
    },
  });
  seedSession(dataDir, YESTERDAY, {
    transcript: ['[14:00:00] You: Short call', '[14:00:05] Others: Bye'],
    tracks: { you: 1 },
    meta: { label: 'Vendor call' },
  });
  seedSession(dataDir, FRIDAY_LATE, {
    transcript: ['[23:59:00] You: Late note'],
    meta: { label: 'A very long meeting name that cannot fit into the list column at all' },
  });
  seedSession(dataDir, EARLY_MONTH, { transcript: ['[10:00:00] You: Early in the month'] });
  seedSession(dataDir, LAST_MONTH, { transcript: ['[10:00:00] Others: Last month'] });
  seedSession(dataDir, BLOCKS, { tracks: { you: 1, others: 1, 'you-2': 1, 'others-2': 1 } });
}

let browser;
let site;
before(async () => ({ browser, site } = await openBrowserAndSite()));
after(() => closeBrowserAndSite(browser, site));

const row = (page, id) => page.locator(`[data-session-id="${id}"]`);

async function openLibrary(page, url) {
  await page.clock.setFixedTime(NOW);
  await page.goto(url);
  await page.getByRole('button', { name: 'Sessions' }).click();
  await page.getByRole('heading', { name: 'Saved sessions' }).waitFor();
}

// The list is flat: each group's header row, then its session rows.
function groupsShown(page) {
  return page.evaluate(() => {
    const groups = [];
    for (const el of document.querySelectorAll('[aria-label="Saved sessions"] [data-group], [aria-label="Saved sessions"] [data-session-id]')) {
      if (el.hasAttribute('data-group')) groups.push({ head: el.textContent.replace(/\s+/g, ' ').trim(), ids: [] });
      else groups.at(-1).ids.push(el.getAttribute('data-session-id'));
    }
    return groups;
  });
}

describe('session library against a real backend', () => {
  let backend;
  let page;
  let problems;
  let dataDir;

  before(async () => {
    backend = await startBackend();
    dataDir = path.join(backend.dir, 'out');
    seedLibrary(dataDir);
    ({ page, problems } = await openPage(browser, site.url, backend.bridge));
    await openLibrary(page, site.url);
    await row(page, MAIN).waitFor();
  });

  after(async () => {
    await page?.context().close();
    await backend?.stop();
  });

  test('lists the sessions grouped by date with the storage line', async () => {
    assert.deepEqual(await groupsShown(page), [
      { head: 'Today 1', ids: [MAIN] },
      { head: 'Yesterday 1', ids: [YESTERDAY] },
      { head: 'Last week 1', ids: [FRIDAY_LATE] },
      { head: 'This month 1', ids: [EARLY_MONTH] },
      { head: 'Last month 1', ids: [LAST_MONTH] },
      { head: 'Older 1', ids: [BLOCKS] },
    ]);
    assert.match(await page.locator('.storage').textContent(), /^\d+(\.\d)? KB on disk · audio \d+(\.\d)? KB$/);
    assert.match(await row(page, YESTERDAY).textContent(), /Vendor call\s*transcript · 1 recording/);
    assert.match(await row(page, MAIN).textContent(), /5 turns · transcript · summary · 2 recordings/);
    assert.match(await row(page, BLOCKS).textContent(), /4 recordings/);
    await page.getByRole('button', { name: /^Last week/ }).click();
    assert.equal(await row(page, FRIDAY_LATE).count(), 0);
    await page.getByRole('button', { name: /^Last week/ }).click();
    assert.equal(await row(page, FRIDAY_LATE).count(), 1);

    // a name wider than its box scrolls while hovered
    const box = row(page, FRIDAY_LATE).locator('.name-box');
    await row(page, FRIDAY_LATE).hover();
    const shift = await box.evaluate((b) => [b.classList.contains('marquee-run'), b.style.getPropertyValue('--marquee-x'), b.scrollWidth - b.clientWidth]);
    assert.deepEqual(shift.slice(0, 2), [true, `-${shift[2] + 6}px`]);
    await page.mouse.move(700, 700);
    assert.deepEqual(await box.evaluate((b) => [b.classList.contains('marquee-run'), b.style.getPropertyValue('--marquee-x')]), [false, '']);
    await row(page, YESTERDAY).hover();
    assert.equal(await row(page, YESTERDAY).locator('.marquee-run').count(), 0);
  });

  test('selecting shows the transcript as text with coloured speakers and the stats line', async () => {
    await row(page, MAIN).getByRole('button', { name: /5 turns/ }).click();
    await page.locator('[data-transcript] [data-speaker]').first().waitFor();
    assert.equal(
      await page.locator('[data-stats]').textContent(),
      '5 turns   •   You 1 · Others 1   •   75:03   •   27 words',
    );
    const speakers = await page.$$eval('[data-transcript] [data-speaker]', (cells) =>
      cells.map((c) => [c.textContent.trim(), getComputedStyle(c).color]),
    );
    assert.deepEqual(
      speakers.map(([n]) => n),
      ['You', 'Others', 'Speaker 1', 'Speaker 2', 'Speaker 1'],
    );
    const colour = Object.fromEntries(speakers.map(([n, c]) => [n, c]));
    assert.equal(new Set(Object.values(colour)).size, 4);
    const hsl = (h) =>
      page.evaluate((hue) => {
        const probe = document.createElement('span');
        probe.style.color = `hsl(${hue} 70% 62%)`;
        document.body.append(probe);
        const c = getComputedStyle(probe).color;
        probe.remove();
        return c;
      }, h);
    assert.deepEqual([colour.Others, colour['Speaker 1'], colour['Speaker 2']], [await hsl(38), await hsl(150), await hsl(275)]);
    const text = await page.locator('[data-transcript]').textContent();
    assert.ok(text.includes(XSS), 'markup shows as text');
    assert.equal(await page.locator('[data-transcript] img, [data-transcript] b').count(), 0);
    assert.equal(await page.locator('[data-transcript]').getByText('a note without a stamp').count(), 1);
    // one split button, in the hovered line, for every stamped line but the first
    const splitIn = async (text) => {
      await page.locator('[data-transcript] [data-line]').filter({ hasText: text }).hover();
      const buttons = page.locator('[data-transcript]').getByRole('button', { name: 'Split here' });
      return [await buttons.count(), await page.locator('[data-transcript] [data-line]').filter({ hasText: text }).getByRole('button', { name: 'Split here' }).count()];
    };
    for (const [text, expected] of [
      ['Good morning everyone', [0, 0]],
      [/Morning\s*$/, [1, 1]],
      ['a note without a stamp', [0, 0]],
      ['Second meeting starts here', [1, 1]],
    ])
      assert.deepEqual(await splitIn(text), expected, text);
    // Ctrl+A inside the transcript selects the transcript only
    await page.locator('[data-transcript]').getByText('I have the numbers').click();
    await page.keyboard.press('Control+A');
    const selected = await page.evaluate(() => window.getSelection().toString());
    assert.match(selected, /^\s*09:30:00/);
    assert.ok(!selected.includes('Saved sessions'));
    await page.evaluate(() => window.getSelection().removeAllRanges());
    await saveScreenshot(page, 'sessions-library.png');
    assert.deepEqual(problems, []);
  });

  test('plays the selected session from blob URLs', async () => {
    const player = page.locator('[data-player]');
    await waitUntil(async () => (await player.locator('audio').count()) === 2, 60_000, 'two audio elements');
    const sources = await player.locator('audio').evaluateAll((els) => els.map((e) => e.getAttribute('src')));
    assert.ok(sources.every((src) => src.startsWith('blob:')), sources.join(' '));
    assert.deepEqual(await player.locator('[data-track] > span').allTextContents(), ['Others', 'You']);
    assert.match(await player.textContent(), /Ready to play/);
    const duration = await player.locator('audio').first().evaluate(
      (a) => new Promise((r) => (a.readyState >= 1 ? r(a.duration) : a.addEventListener('loadedmetadata', () => r(a.duration)))),
    );
    assert.ok(Math.abs(duration - 2) < 0.1, `duration ${duration}`);
    assert.match(await page.locator('[aria-label="Recordings"]').textContent(), /Playing in the bar below/);

    // The bar's own controls: the FLAC's length from the start, play and pause, seeking by keys.
    assert.equal(await player.locator('audio[controls]').count(), 0);
    const others = player.locator('[data-track="others"]');
    const time = others.locator('[data-time]');
    assert.equal(await time.textContent(), '0:00 / 0:02');
    await others.getByRole('button', { name: 'Play Others' }).click();
    await others.getByRole('button', { name: 'Pause Others' }).waitFor();
    await others.getByRole('button', { name: 'Pause Others' }).click();
    await others.getByRole('button', { name: 'Play Others' }).waitFor();
    const seek = others.getByRole('slider', { name: 'Position in Others' });
    await seek.focus();
    await page.keyboard.press('Home');
    await waitUntil(async () => (await time.textContent()) === '0:00 / 0:02', 60_000, 'back at the start');
    await page.keyboard.press('ArrowRight');
    await waitUntil(async () => (await time.textContent()) === '0:02 / 0:02', 60_000, 'at the end');
    assert.equal(await seek.getAttribute('aria-valuetext'), '0:02 of 0:02');
  });

  test('"Looks like" fills the name; blanks count as none; Save names writes the manifest', async () => {
    const speakers = page.locator('[aria-label="Speakers"]');
    const field = speakers.getByRole('textbox', { name: 'Name for Speaker 1' });
    await speakers.getByRole('button', { name: 'Dana' }).click();
    assert.equal(await field.inputValue(), 'Dana');
    assert.equal(await speakers.getByText('Looks like').count(), 0);
    await field.fill('   ');
    assert.equal(await speakers.getByText('Looks like').count(), 1);
    assert.equal(await page.locator('[data-transcript] [data-speaker="Speaker 1"]').first().textContent(), 'Speaker 1');
    await field.fill('Dana');
    await speakers.getByRole('textbox', { name: 'Name for Speaker 2' }).fill('<b>Lee</b>');
    assert.equal(await page.locator('[data-transcript] [data-speaker="Speaker 2"]').textContent(), '<b>Lee</b>');
    await speakers.getByRole('button', { name: 'Save names' }).click();
    await waitUntil(() => readManifest(dataDir, MAIN)?.speaker_names?.['Speaker 2'] === '<b>Lee</b>', 60_000, 'names on disk');
    const manifest = readManifest(dataDir, MAIN);
    assert.deepEqual(manifest.speaker_names, { 'Speaker 1': 'Dana', 'Speaker 2': '<b>Lee</b>' });
    assert.equal(manifest.speaker_suggestions, undefined);
  });

  test('renames by keyboard: the field takes the focus with its text selected; Enter saves, Escape cancels', async () => {
    const rename = row(page, YESTERDAY).getByRole('button', { name: 'Rename session Vendor call' });
    await rename.focus();
    await page.keyboard.press('Enter');
    const field = row(page, YESTERDAY).getByRole('textbox', { name: 'Session name' });
    assert.deepEqual(
      await field.evaluate((f) => [document.activeElement === f, f.selectionStart, f.selectionEnd, f.value]),
      [true, 0, 11, 'Vendor call'],
    );
    await page.keyboard.type('Budget <i>review</i>');
    await page.keyboard.press('Enter');
    await waitUntil(() => readManifest(dataDir, YESTERDAY)?.label === 'Budget <i>review</i>', 60_000, 'label on disk');
    const again = row(page, YESTERDAY).getByRole('button', { name: 'Rename session Budget <i>review</i>' });
    await waitUntil(() => again.evaluate((b) => document.activeElement === b), 60_000, 'focus back on rename');
    await page.keyboard.press('Enter');
    await page.keyboard.type('Thrown away');
    await page.keyboard.press('Escape');
    await waitUntil(() => again.evaluate((b) => document.activeElement === b), 60_000, 'focus back after Escape');
    assert.equal(readManifest(dataDir, YESTERDAY).label, 'Budget <i>review</i>');
    assert.equal(await row(page, YESTERDAY).locator('i').count(), 0);
  });

  test('splits by keyboard after the confirmation; the dialog gives the focus back', async () => {
    await row(page, MAIN).getByRole('button', { name: /5 turns/ }).click();
    const lines = page.locator('[data-transcript] [data-line]');
    await lines.last().waitFor();
    await page.mouse.move(700, 790);
    // Tab reaches the first line, Down walks to the last, Tab to its split button
    await lines.first().focus();
    for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowDown');
    assert.equal(await lines.last().evaluate((l) => l === document.activeElement), true);
    await page.keyboard.press('Tab');
    const splits = lines.last().getByRole('button', { name: 'Split here' });
    assert.equal(await splits.evaluate((b) => b === document.activeElement), true);
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('alertdialog');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /Split into two sessions here\?/);
    assert.match(await dialog.textContent(), /Everything from 09:32:00 onward becomes a NEW session/);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await waitUntil(() => splits.last().evaluate((b) => document.activeElement === b), 60_000, 'focus back on split');
    assert.equal(Object.keys(sessionFiles(dataDir)).length, 6);
    await page.keyboard.press('Enter');
    await dialog.getByRole('button', { name: 'Split here' }).focus();
    await page.keyboard.press('Enter');
    await page.getByText(/^Split into two sessions.*The second half is now its own saved session\.$/).waitFor();
    const files = sessionFiles(dataDir);
    assert.equal(Object.keys(files).length, 7);
    const second = Object.keys(files).find((id) => id > MAIN && id.startsWith('20250316'));
    assert.ok(second, JSON.stringify(files));
    assert.ok(files[second].includes(`transcript-${second}.txt`));
    assert.equal(await row(page, second).count(), 1);
    assert.equal(await page.locator('[data-transcript]').getByText('Second meeting starts here').count(), 0);
  });

  test('combines two ticked sessions into the earliest, checked on disk', async () => {
    await row(page, EARLY_MONTH).getByRole('checkbox').check();
    await row(page, LAST_MONTH).getByRole('checkbox').check();
    await page.getByRole('button', { name: 'Combine 2 sessions' }).click();
    const dialog = page.getByRole('alertdialog');
    assert.match(await dialog.textContent(), /recordings are kept \(re-numbered as blocks of the combined session\)/);
    await dialog.getByRole('button', { name: 'Combine' }).click();
    await waitUntil(() => !sessionFiles(dataDir)[EARLY_MONTH], 60_000, 'the later session folded in');
    assert.deepEqual(readManifest(dataDir, LAST_MONTH).combined_from, [EARLY_MONTH]);
    await waitUntil(async () => (await row(page, EARLY_MONTH).count()) === 0, 60_000, 'row gone');
    await waitUntil(async () => /Last month/.test(await page.locator('[data-transcript]').textContent()), 60_000, 'combined selected');
    assert.match(await page.locator('[data-transcript]').textContent(), /Early in the month/);
    assert.match(await row(page, LAST_MONTH).textContent(), /combined/);
  });

  test('merges audio blocks into one file per track, checked on disk', async () => {
    await row(page, BLOCKS).getByRole('button', { name: /4 recordings/ }).click();
    assert.equal(await page.locator('[data-transcript]').textContent(), 'No transcript was saved for this session.');
    await page.getByRole('button', { name: 'Merge audio into one file per track' }).click();
    await waitUntil(
      () => JSON.stringify(sessionFiles(dataDir)[BLOCKS]) === JSON.stringify([`recording-${BLOCKS}-others.flac`, `recording-${BLOCKS}-you.flac`].concat(sessionFiles(dataDir)[BLOCKS].filter((f) => f.startsWith('session-')))),
      60_000,
      'merged on disk',
    );
    await waitUntil(async () => /2 recordings/.test(await row(page, BLOCKS).textContent()), 60_000, 'row updated');
    assert.equal(await page.getByRole('button', { name: 'Merge audio into one file per track' }).count(), 0);
  });

  test('trashing the playing session closes the player, checked on disk', async () => {
    await row(page, MAIN).getByRole('button', { name: /transcript/ }).click();
    const player = page.locator('[data-player]');
    await waitUntil(async () => (await player.getAttribute('data-player')) === MAIN, 60_000, 'playing the main session');
    await row(page, MAIN).hover();
    await row(page, MAIN).getByRole('button', { name: /Move session .* to Trash/ }).click();
    const dialog = page.getByRole('alertdialog');
    assert.match(await dialog.textContent(), /Moves the transcript and 2 recording files from .* to the Trash\./);
    await dialog.getByRole('button', { name: 'Move to Trash' }).click();
    await waitUntil(() => !sessionFiles(dataDir)[MAIN], 60_000, 'files moved');
    assert.ok(existsSync(path.join(dataDir, 'trash', `transcript-${MAIN}.txt`)));
    await player.waitFor({ state: 'detached' });
    assert.equal(await page.locator('.heading').textContent(), 'Select a session');
    // The player closes as soon as the trash answers; the list follows with its reload.
    await waitUntil(async () => (await row(page, MAIN).count()) === 0, 60_000, 'row gone');
    assert.deepEqual(problems, []);
  });
});

describe('session library: player hand-over, keyboard, empty and error states', () => {
  let backend;
  let page;
  let problems;
  let dataDir;
  const held = [];

  const P1 = '20250316-080000';
  const P2 = '20250316-070000';

  before(async () => {
    backend = await startBackend();
    dataDir = path.join(backend.dir, 'out');
    seedSession(dataDir, P1, { transcript: ['[08:00:00] You: first'], tracks: { you: 1, others: 1 } });
    seedSession(dataDir, P2, { transcript: ['[07:00:00] Others: second'], tracks: { you: 1 } });
    // The first session's second track waits until the test lets it through.
    const bridge = async (cmd, args) => {
      if (cmd === 'backend_request' && args.path === `/sessions/${P1}/audio/you`) {
        await new Promise((release) => held.push(release));
      }
      return backend.bridge(cmd, args);
    };
    ({ page, problems } = await openPage(browser, site.url, bridge));
    await page.addInitScript(() => {
      window.__revoked = [];
      const revoke = URL.revokeObjectURL.bind(URL);
      URL.revokeObjectURL = (url) => {
        window.__revoked.push(url);
        revoke(url);
      };
      // The paths whose answers the page has been handed: what the page does with an answer runs
      // in the same turn, so once a path is listed here its answer has been dealt with.
      window.__answered = [];
      const ipc = window.__BRELVO_IPC__;
      const invoke = ipc.invoke;
      ipc.invoke = (cmd, args) => invoke(cmd, args).finally(() => window.__answered.push(args?.path));
    });
    await openLibrary(page, site.url);
    await row(page, P1).waitFor();
  });

  after(async () => {
    for (const release of held) release();
    await page?.context().close();
    await backend?.stop();
  });

  test('a session selected before the first one’s tracks arrive shows only its own and revokes the first’s URLs', async () => {
    const player = page.locator('[data-player]');
    // keyboard alone: the row's button takes the focus and Enter selects
    await row(page, P1).getByRole('button', { name: /transcript/ }).focus();
    await page.keyboard.press('Enter');
    await waitUntil(async () => (await player.locator('audio').count()) === 1 && held.length === 1, 60_000, 'first track in');
    const firstUrl = await player.locator('audio').getAttribute('src');
    assert.equal(await player.getAttribute('data-player'), P1);
    // Down takes the focus to the next row and selects it
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.closest('[data-session-id]')?.dataset.sessionId), P2);
    await waitUntil(async () => (await player.getAttribute('data-player')) === P2 && (await player.locator('audio').count()) === 1, 60_000, 'second session playing');
    held.shift()();
    await page.locator('[data-transcript]').getByText('second').waitFor();
    const tracks = await player.locator('[data-track]').evaluateAll((els) => els.map((e) => e.dataset.track));
    assert.deepEqual(tracks, ['you']);
    assert.notEqual(await player.locator('audio').getAttribute('src'), firstUrl);
    assert.deepEqual(await page.evaluate(() => window.__revoked), [firstUrl]);
    // once the held answer is in, it is dropped: still only the second session's track
    await waitUntil(() => page.evaluate((p) => window.__answered.includes(p), `/sessions/${P1}/audio/you`), 60_000, 'the held answer in the page');
    assert.equal(await player.getAttribute('data-player'), P2);
    assert.equal(await player.locator('[data-track]').count(), 1);
  });

  test('the player closes by keyboard and releases its URLs', async () => {
    const player = page.locator('[data-player]');
    const url = await player.locator('audio').getAttribute('src');
    await player.getByRole('button', { name: 'Stop and close the player' }).focus();
    await page.keyboard.press('Enter');
    await player.waitFor({ state: 'detached' });
    assert.ok((await page.evaluate(() => window.__revoked)).includes(url));
    assert.match(await page.locator('[aria-label="Recordings"]').textContent(), /Play recording in the persistent player bar\./);
    await page.locator('[aria-label="Recordings"]').getByRole('button', { name: 'Play recording' }).focus();
    await page.keyboard.press('Enter');
    await waitUntil(async () => (await player.getAttribute('data-player')) === P2, 60_000, 'playing again');
  });

  test('a transcript that cannot be read shows why', async () => {
    rmSync(path.join(dataDir, `transcript-${P1}.txt`));
    writeFileSync(path.join(dataDir, `transcript-${P1}.txt`), '');
    await row(page, P1).getByRole('button', { name: /transcript/ }).click();
    await page.getByText('(empty transcript)').waitFor();
    await page.getByRole('button', { name: 'Board' }).click();
    rmSync(path.join(dataDir, `transcript-${P1}.txt`));
    seedSession(dataDir, P1, { transcript: ['[08:00:00] You: first'] });
    await page.getByRole('button', { name: 'Sessions' }).click();
    await row(page, P1).waitFor();
    rmSync(path.join(dataDir, `transcript-${P1}.txt`));
    await row(page, P1).getByRole('button', { name: /transcript/ }).click();
    await page.getByText(/^Couldn't load transcript: 404 .*transcript not found/).waitFor();
    for (const release of held) release();
    assert.deepEqual(problems.filter((p) => !/404/.test(p)), []);
  });

  test('an empty library says how to fill it and offers no combining', async () => {
    for (const name of readdirSync(dataDir)) if (/^(transcript|recording|session)-/.test(name)) rmSync(path.join(dataDir, name));
    await page.getByRole('button', { name: 'Board' }).click();
    await page.getByRole('button', { name: 'Sessions' }).click();
    await page
      .getByText('No saved sessions yet. Enable “Save transcripts” and/or “Save audio recordings” in Settings, then record a meeting.')
      .waitFor();
    assert.equal(await page.getByText(/Select two or more/).count(), 0);
    assert.equal(await page.locator('.storage').count(), 0);
    assert.equal(await page.locator('.heading').textContent(), 'Select a session');
  });
});

describe('library rows in a window 1100 px wide', () => {
  let backend;
  let page;
  let problems;
  // Unnamed sessions: each row shows its start as briefly as its group allows, never cut.
  const ROWS = [
    ['20250316-094600', '9:46:00 AM'],
    ['20250316-094630', '9:46:30 AM'],
    ['20250316-081500', '8:15 AM'],
    ['20250315-140000', '2:00 PM'],
    ['20250314-235900', 'Fri 11:59 PM'],
    ['20250302-100000', '3/2, 10:00 AM'],
    ['20241101-110000', '11/1/24, 11:00 AM'],
    ['20241101-100000', '11/1/24, 10:00:00 AM'],
    ['20241101-100012', '11/1/24, 10:00:12 AM'],
    ['20241101-100047', '11/1/24, 10:00:47 AM'],
  ];

  before(async () => {
    backend = await startBackend();
    for (const [id] of ROWS) seedSession(path.join(backend.dir, 'out'), id, { transcript: ['[10:00:00] You: Hello'] });
    seedSession(path.join(backend.dir, 'out'), '20250316-094615', { transcript: ['[10:00:00] You: Hi'], meta: { label: 'Standup' } });
    ({ page, problems } = await openPage(browser, site.url, backend.bridge, { width: 1100, height: 800 }));
    await openLibrary(page, site.url);
    await row(page, ROWS[0][0]).waitFor();
  });

  after(async () => {
    await page?.context().close();
    await backend?.stop();
  });

  test('show the name or the time, with seconds where a minute is shared, and nothing cut', async () => {
    for (const [id, text] of [...ROWS, ['20250316-094615', 'Standup']]) {
      const box = row(page, id).locator('.name-box');
      assert.equal((await box.textContent()).trim(), text, id);
      const [scroll, client] = await box.evaluate((b) => [b.scrollWidth, b.clientWidth]);
      assert.ok(scroll <= client, `${id}: "${text}" needs ${scroll} px of ${client}`);
    }
    assert.deepEqual(problems, []);
  });
});
