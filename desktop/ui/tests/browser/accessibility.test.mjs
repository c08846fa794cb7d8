// The main views checked by axe-core against a real backend: no critical or serious violation,
// the target size of WCAG 2.2 included; and the library as a keyboard user walks it.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { seedSession } from './sessions-seed.mjs';
import { closeBrowserAndSite, openBrowserAndSite, openPage, saveScreenshot, seedTask, startBackend, waitUntil } from './support.mjs';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

let browser;
let site;
before(async () => ({ browser, site } = await openBrowserAndSite()));
after(() => closeBrowserAndSite(browser, site));

/** The critical and serious violations in the page, as "rule: target" lines. */
async function violations(page) {
  // evaluated rather than added as a script element: the page's policy admits only its own
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  // colours are read as painted: a fade still running would read as a faint text
  await page.evaluate(() =>
    Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => null))),
  );
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, { rules: { 'target-size': { enabled: true } }, resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'critical' || v.impact === 'serious')
      .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} ${n.html.slice(0, 120)} — ${n.failureSummary.replace(/\s+/g, ' ')}`));
  });
  return found;
}

const NOW = new Date(2025, 2, 16, 12, 0, 0);
const TODAY = '20250316-093000';
const YESTERDAY = ['20250315-140000', '20250315-150000', '20250315-160000'];
const TRASHED = '20250201-090000';
const OLDER = [...YESTERDAY, '20250314-100000', '20250220-100000'];

describe('the main views against axe-core', () => {
  let backend;
  let page;
  let problems;

  before(async () => {
    backend = await startBackend({
      tasks: [
        seedTask({ id: 'a000000000000001', task: 'Draft the agenda' }),
        seedTask({ id: 'a000000000000002', task: 'Book the room', status: 'approved' }),
        seedTask({ id: 'a000000000000003', task: 'Send the notes', status: 'executed' }),
      ],
      files: {
        [`trash/transcript-${TRASHED}.txt`]: '[09:00:01] You: Budget review\n',
        [`trash/session-${TRASHED}.json`]: JSON.stringify({ id: TRASHED, started_at: '2025-02-01T09:00:00', deleted_at: new Date().toISOString().slice(0, 19) }),
      },
    });
    const dataDir = path.join(backend.dir, 'out');
    seedSession(dataDir, TODAY, {
      transcript: ['[09:30:00] You: Good morning', '[09:30:04] Speaker 1: Morning', '[09:31:00] Speaker 2: The numbers'],
      tracks: { you: 1 },
      meta: { turns: { total: 3, by_speaker: { You: 1, 'Speaker 1': 1, 'Speaker 2': 1 } }, label: 'Weekly sync' },
    });
    for (const id of OLDER) seedSession(dataDir, id, { transcript: ['[10:00:00] You: Hello'] });
    ({ page, problems } = await openPage(browser, site.url, backend.bridge));
    await page.clock.setFixedTime(NOW);
    await page.goto(site.url);
    await page.locator('[data-task-id]').first().waitFor();
  });

  after(async () => {
    await page?.context().close();
    await backend?.stop();
  });

  const open = async (name) => {
    await page.getByRole('banner').getByRole('button', { name, exact: true }).click();
  };
  const openMore = async (name) => {
    await page.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name }).click();
  };

  test('the board, notes, digest, metrics and trash', async () => {
    assert.deepEqual(await violations(page), [], 'board');
    for (const [name, ready] of [
      ['Notes', () => page.getByRole('region', { name: 'Captured notes' }).waitFor()],
      ['Digest', () => page.getByRole('heading', { name: 'Digest' }).waitFor()],
    ]) {
      await open(name);
      await ready();
      assert.deepEqual(await violations(page), [], name);
    }
    await openMore('Metrics');
    await page.getByRole('heading', { name: 'Task pipeline' }).waitFor();
    assert.deepEqual(await violations(page), [], 'metrics');
    await openMore('Trash');
    await page.getByRole('button', { name: 'Restore' }).waitFor();
    assert.deepEqual(await violations(page), [], 'trash');
    await page.getByRole('button', { name: 'Done' }).click();
  });

  test('the library: listed, a row hovered, a session open, a row renamed', async () => {
    await open('Sessions');
    const row = page.locator(`[data-session-id="${TODAY}"]`);
    await row.waitFor();
    assert.deepEqual(await violations(page), [], 'list');
    await row.hover();
    assert.deepEqual(await violations(page), [], 'row hovered');
    await row.locator('button.open').click();
    await page.locator('[data-transcript] [data-line]').first().waitFor();
    assert.deepEqual(await violations(page), [], 'session open');
    await row.getByRole('button', { name: 'Rename session Weekly sync' }).click();
    const field = page.getByRole('textbox', { name: 'Session name' });
    await field.waitFor();
    assert.deepEqual(await violations(page), [], 'renaming');
    // the field holds the name whole
    assert.ok(await field.evaluate((f) => f.scrollWidth <= f.clientWidth && f.clientWidth >= 150), 'the name fits its field');
    await saveScreenshot(page, 'sessions-renaming.png');
    await page.keyboard.press('Escape');
  });

  test('the sessions take one Tab stop; Up and Down walk the rows, Left and Right the controls of one', async () => {
    const list = page.getByRole('list', { name: 'Saved sessions' });
    const stops = await list.evaluate((l) =>
      [...l.querySelectorAll('button, input, [tabindex]')]
        .filter((e) => e.tabIndex >= 0 && !e.disabled)
        .map((e) => e.closest('[data-session-id]')?.dataset.sessionId ?? `group ${e.closest('[data-group]')?.dataset.group}`),
    );
    assert.equal(stops.filter((s) => !s.startsWith('group ')).length, 1, stops.join(', '));
    assert.deepEqual(stops.filter((s) => s.startsWith('group ')), ['group Today', 'group Yesterday', 'group Last week', 'group Last month']);

    const focused = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        const id = el?.closest('[data-session-id]')?.dataset.sessionId ?? el?.closest('[data-group]')?.dataset.group;
        return `${id} ${el?.getAttribute('aria-label') ?? el?.textContent.trim()}`;
      });
    // newest first: the last of yesterday's sessions heads its group
    const [first, second] = [YESTERDAY[2], YESTERDAY[1]];
    await page.locator(`[data-session-id="${first}"] button.open`).focus();
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'Last week Last week 1', 'Tab leaves the rows');
    await page.keyboard.press('Shift+Tab');
    assert.match(await focused(), new RegExp(`^${first} `), 'Shift+Tab comes back to the row left');
    await page.keyboard.press('ArrowDown');
    assert.match(await focused(), new RegExp(`^${second} `));
    await waitUntil(async () => (await page.locator('[aria-current="true"]').getAttribute('class'))?.includes('open') &&
      (await page.locator('[aria-current="true"]').evaluate((b) => b.closest('[data-session-id]').dataset.sessionId)) === second, 60_000, 'the second selected');
    const name = await page.locator(`[data-session-id="${second}"] .name`).textContent();
    for (const [key, expected] of [
      ['ArrowRight', `Rename session ${name}`],
      ['ArrowRight', `Move session ${name} to Trash`],
      ['ArrowRight', `Move session ${name} to Trash`],
      ['ArrowLeft', `Rename session ${name}`],
      ['ArrowLeft', null],
      ['ArrowLeft', `Select session ${name} for combining`],
    ]) {
      await page.keyboard.press(key);
      const now = await focused();
      if (expected) assert.equal(now, `${second} ${expected}`, key);
      else assert.ok(now.startsWith(`${second} `) && (await page.evaluate(() => document.activeElement.classList.contains('open'))), now);
    }
    // a control reached so shows itself
    assert.equal(await page.locator(`[data-session-id="${second}"] [data-rename]`).evaluate((b) => getComputedStyle(b).opacity), '1');
  });

  test('every settings category', async () => {
    await page.getByRole('button', { name: 'Settings' }).click();
    const nav = page.getByRole('navigation', { name: 'Settings categories' });
    await nav.waitFor();
    const names = (await nav.getByRole('button').allTextContents()).map((t) => t.trim()).filter(Boolean);
    assert.ok(names.length >= 8, names.join(', '));
    for (const name of names) {
      await nav.getByRole('button', { name, exact: true }).click();
      await page.locator('.settings-content').getByRole('heading').first().waitFor();
      assert.deepEqual({ [name]: await violations(page) }, { [name]: [] });
    }
    assert.deepEqual(problems, []);
  });
});

describe('first views of a new profile against axe-core', () => {
  test('onboarding', async () => {
    const fresh = await startBackend({ config: { onboarding_completed: false } });
    const { page } = await openPage(browser, site.url, fresh.bridge);
    try {
      await page.goto(site.url);
      await page.getByRole('dialog').waitFor();
      assert.deepEqual(await violations(page), [], 'onboarding');
    } finally {
      await page.context().close();
      await fresh.stop();
    }
  });
});
