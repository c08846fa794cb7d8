// The captured-notes and Activity panels beside the board, against a real backend with seeded
// notes, sessions and tasks: notes newest first, delete and clear all checked in notes.json; the
// Activity figures from GET /metrics, with the engine rows only while an engine runtime exists.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { closeBrowserAndSite, openBrowserAndSite, openPage, saveScreenshot, seedTask, startBackend, waitUntil } from './support.mjs';

const NOTES = [
  { id: 'a1b2c3d4e5f6', ts: 1740819600, at: '09:00:00', label: 'Parking lot', category: 'trigger', text: '<b>Revisit</b> the pricing', raw: false },
  { id: 'f6e5d4c3b2a1', ts: 1740821400, at: '09:30:00', label: null, category: 'question', text: 'Who owns the launch?', raw: true },
];
const S1 = '20250301-090000';
const S2 = '20250302-100000';
const FILES = {
  'notes.json': JSON.stringify(NOTES),
  [`transcript-${S1}.txt`]: '[09:00:01] You: hello\n',
  [`session-${S1}.json`]: JSON.stringify({ id: S1, started_at: '2025-03-01T09:00:00', duration_seconds: 1200, words_total: 4000 }),
  [`transcript-${S2}.txt`]: '[10:00:01] Others: hi\n',
  [`session-${S2}.json`]: JSON.stringify({ id: S2, started_at: '2025-03-02T10:00:00', duration_seconds: 600, words_total: 2000 }),
};
const TASKS = [
  seedTask({ id: 'a000000000000001', task: 'Draft the agenda' }),
  seedTask({ id: 'a000000000000002', task: 'Send the minutes' }),
  seedTask({ id: 'b000000000000001', task: 'Book the room', status: 'approved' }),
  seedTask({ id: 'd000000000000001', task: 'Dropped idea', status: 'rejected' }),
];

let browser;
let site;
before(async () => ({ browser, site } = await openBrowserAndSite()));
after(() => closeBrowserAndSite(browser, site));

describe('notes and Activity panels', () => {
  let backend;
  let page;
  let problems;
  let runtimeDir;
  let runtimeFile;
  const notesOnDisk = () => JSON.parse(readFileSync(path.join(backend.dataDir, 'notes.json'), 'utf8')).map((n) => n.id);
  const notesPanel = () => page.getByRole('region', { name: 'Captured notes' });
  const activity = () => page.getByRole('region', { name: 'Activity' });
  /** The label → value rows of a block of the Activity panel. */
  const rows = (locator) =>
    locator.locator('.row').evaluateAll((els) => els.map((e) => [...e.children].map((c) => c.textContent.trim())));

  before(async () => {
    // no engine until the test writes its runtime file
    runtimeDir = mkdtempSync(path.join(tmpdir(), 'brelvo-engine-'));
    runtimeFile = path.join(runtimeDir, 'engine-runtime.json');
    backend = await startBackend({ tasks: TASKS, files: FILES, env: { BRELVO_ENGINE_RUNTIME: runtimeFile } });
    ({ page, problems } = await openPage(browser, site.url, backend.bridge));
    await page.goto(site.url);
    await page.locator('[data-task-id]').first().waitFor();
  });

  after(async () => {
    await page?.context().close();
    await backend?.stop();
    if (runtimeDir) rmSync(runtimeDir, { recursive: true, force: true });
  });

  test('notes: newest first, counted, shown as text, raw excerpts marked', async () => {
    await page.getByRole('button', { name: 'Notes' }).click();
    await notesPanel().locator('[data-note-id]').first().waitFor();
    assert.equal(await notesPanel().getByRole('heading').textContent(), 'Captured notes');
    assert.ok(await notesPanel().getByText('2 notes', { exact: true }).isVisible());
    const cards = notesPanel().locator('[data-note-id]');
    assert.deepEqual(await cards.evaluateAll((els) => els.map((e) => e.dataset.noteId)), ['f6e5d4c3b2a1', 'a1b2c3d4e5f6']);
    const newest = cards.nth(0);
    assert.match(await newest.textContent(), /question\s*09:30:00\s*Who owns the launch\?\s*Raw excerpt — no LLM was configured to summarize it\./);
    const oldest = cards.nth(1);
    assert.equal(await oldest.locator('.text').textContent(), '<b>Revisit</b> the pricing');
    assert.equal(await oldest.locator('.text b').count(), 0);
    assert.match(await oldest.textContent(), /Parking lot/);
    assert.doesNotMatch(await oldest.textContent(), /Raw excerpt/);
    assert.equal(await page.locator('aside').evaluate((el) => el.getBoundingClientRect().width), 340);
  });

  test('Delete removes the note from notes.json; one left reads "1 note"', async () => {
    await notesPanel().locator('[data-note-id="f6e5d4c3b2a1"]').getByRole('button', { name: 'Delete' }).click();
    await notesPanel().getByText('1 note', { exact: true }).waitFor();
    assert.deepEqual(notesOnDisk(), ['a1b2c3d4e5f6']);
  });

  test('"Clear all" asks first; Escape keeps the notes and gives the focus back; confirming empties notes.json', async () => {
    const clear = notesPanel().getByRole('button', { name: 'Clear all' });
    await clear.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('alertdialog');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /Delete all 1 captured note\?/);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await waitUntil(() => clear.evaluate((el) => el === document.activeElement), 60_000, 'focus back on Clear all');
    assert.deepEqual(notesOnDisk(), ['a1b2c3d4e5f6']);

    await page.keyboard.press('Enter');
    await dialog.getByRole('button', { name: 'Clear all' }).click();
    await notesPanel().getByText(/^No notes captured yet\./).waitFor();
    assert.deepEqual(notesOnDisk(), []);
    assert.equal(await notesPanel().locator('b').textContent(), 'Voice triggers');
    assert.equal(await notesPanel().getByRole('button', { name: 'Clear all' }).count(), 0);
    await notesPanel().getByRole('button', { name: 'Close' }).click();
    await notesPanel().waitFor({ state: 'detached' });
  });

  test('Activity: task tiles, usage and memory figures from GET /metrics, no engine rows without an engine', async () => {
    await page.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Metrics' }).click();
    await activity().getByText('Saved data: ', { exact: false }).waitFor();
    await waitUntil(async () => Object.fromEntries(await rows(activity()))['Sessions recorded'] === '2', 60_000, 'the session list');
    const tiles = await activity()
      .locator('[data-status]')
      .evaluateAll((els) => els.map((e) => [e.dataset.status, e.textContent.replace(/\s+/g, ' ').trim()]));
    assert.deepEqual(tiles, [
      ['pending', '2 Pending'],
      ['approved', '1 Approved'],
      ['executed', '0 Executed'],
      ['rejected', '1 Rejected'],
    ]);
    const all = Object.fromEntries(await rows(activity()));
    const words = await page.evaluate(() => (6000).toLocaleString());
    assert.deepEqual(
      [
        all['Sessions recorded'],
        all['Meeting time captured'],
        all['Avg session length'],
        all['Words transcribed'],
        all['Tasks per session'],
        all['Tasks per hour of audio'],
        all['Est. time saved'],
      ],
      ['2', '30m', '15m', words, '1.5', '6.0', '2h 30m'],
    );
    assert.match(all['System memory'], /^\d+(\.\d)? [KMGT]?B \/ \d+(\.\d)? [KMGT]?B \(\d+(\.\d+)?%\)$/);
    const { memory: measured } = JSON.parse((await backend.request('GET', '/metrics')).body);
    const kind = measured.metric === 'phys_footprint' ? 'footprint' : measured.source === 'resource' ? 'peak RSS' : 'RSS';
    // The parent's tree counts (here the test runner's browser), so it may reach gigabytes.
    assert.match(all[`App total (${kind})`], /^\d+(\.\d)? [MG]B$/);
    const memory = (await rows(activity().getByTestId('memory-rows'))).map(([label]) => label);
    assert.deepEqual(memory, ['Backend', 'UI process (node)']);
    const disk = (await rows(activity().getByTestId('disk-rows'))).map(([label]) => label);
    assert.deepEqual(disk, ['Saved data', 'Speech models', 'App install']);
    assert.equal(all['App install'], 'not installed');
    assert.equal((await activity().locator('.path').textContent()).trim(), `Saved data: ${backend.dataDir}`);
  });

  test('the memory sparkline appears from the second sample on', async () => {
    const line = activity().locator('svg polyline');
    await line.waitFor();
    const points = (await line.getAttribute('points')).split(' ');
    assert.ok(points.length >= 2);
    assert.equal(points[0].split(',')[0], '4.0');
    assert.equal(points.at(-1).split(',')[0], '316.0');
    await saveScreenshot(page, 'activity-panel.png');
  });

  test('while an engine runtime exists, the engine rows and its downloaded models appear', async () => {
    const models = path.join(runtimeDir, 'models');
    mkdirSync(models, { recursive: true });
    writeFileSync(path.join(models, 'blob'), Buffer.alloc(4096));
    writeFileSync(runtimeFile, JSON.stringify({ host: '127.0.0.1', port: 9, models_dir: models, pid: process.pid }));
    try {
      await activity().getByText('Local AI engine').waitFor();
      const memory = (await rows(activity().getByTestId('memory-rows'))).map(([label]) => label);
      assert.deepEqual(memory, ['Backend', 'UI process (node)', 'Local AI engine', '· model in memory', '· engine process']);
      const disk = Object.fromEntries(await rows(activity().getByTestId('disk-rows')));
      assert.equal(disk['AI models (downloaded)'], '4.0 KB');
    } finally {
      rmSync(runtimeFile, { force: true });
    }
    await activity().getByText('Local AI engine').waitFor({ state: 'detached' });
    await activity().getByRole('button', { name: 'Close' }).click();
    await activity().waitFor({ state: 'detached' });
  });

  test('ran without page errors or policy violations', () => {
    assert.deepEqual(problems, []);
  });
});
