// The in-page find bar on the board of a real backend, driven by the keyboard alone: Ctrl+F,
// typing, Enter, Shift+Enter, F3, Ctrl+G, Escape; the header never matched; the page re-scanned
// after it changes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { closeBrowserAndSite, openBrowserAndSite, openPage, seedTask, startBackend, waitUntil } from './support.mjs';

const filler = Array.from({ length: 40 }, (_, i) =>
  seedTask({
    id: `f${String(i).padStart(15, '0')}`,
    task: `Routine follow-up number ${i}`,
    created_at: `2025-03-02T10:${String(i).padStart(2, '0')}:00+00:00`,
  }),
);
const TASKS = [
  seedTask({ id: 'a000000000000001', task: 'Send the Budget to Dana', created_at: '2025-03-03T09:00:00+00:00' }),
  seedTask({ id: 'a000000000000002', task: 'Check the budget numbers', status: 'approved' }),
  seedTask({ id: 'a000000000000003', task: 'Brelvo launch plan', created_at: '2025-03-03T08:00:00+00:00' }),
  // the oldest pending task: at the bottom of a long column, out of sight
  seedTask({ id: 'a000000000000004', task: 'Feed the zebra', created_at: '2025-01-01T08:00:00+00:00' }),
  ...filler,
];

let browser;
let site;
before(async () => ({ browser, site } = await openBrowserAndSite()));
after(() => closeBrowserAndSite(browser, site));

describe('find bar', () => {
  let backend;
  let page;
  let problems;
  const bar = () => page.getByRole('search', { name: 'Find in page' });
  const field = () => page.getByRole('textbox', { name: 'Search text' });
  const counter = async () => (await bar().locator('[aria-live="polite"]').textContent()).trim();
  /** The text of the node holding the current match and whether it lies in the header. */
  const current = () =>
    page.evaluate(() => {
      const range = [...(CSS.highlights.get('find-current') ?? [])][0];
      if (!range) return null;
      return { text: range.toString(), node: range.startContainer.textContent, inHeader: !!range.startContainer.parentElement.closest('header') };
    });

  before(async () => {
    backend = await startBackend({ tasks: TASKS });
    ({ page, problems } = await openPage(browser, site.url, backend.bridge));
    await page.goto(site.url);
    await page.locator('[data-task-id="a000000000000001"]').waitFor();
  });

  after(async () => {
    await page?.context().close();
    await backend?.stop();
  });

  test('Ctrl+F opens the bar with the focus in its field', async () => {
    await page.getByRole('button', { name: 'Board' }).focus();
    // the bar loads after the first paint: press until it is there
    await waitUntil(async () => {
      await page.keyboard.press('Control+f');
      return bar().isVisible();
    }, 60_000, 'the find bar');
    assert.equal(await field().evaluate((el) => el === document.activeElement), true);
    assert.equal(await field().getAttribute('placeholder'), 'Find…');
    assert.equal(await counter(), '');
    assert.equal(await bar().getAttribute('data-find-exclude'), '');
  });

  test('typing counts the matches; Enter, Shift+Enter, F3 and Ctrl+G step through them with wrap-around', async () => {
    await page.keyboard.type('budget');
    await waitUntil(async () => (await counter()) === '1/2', 60_000, '1/2');
    assert.deepEqual(await current(), { text: 'Budget', node: 'Send the Budget to Dana', inHeader: false });
    const steps = [
      ['Enter', '2/2'],
      ['Enter', '1/2'],
      ['Shift+Enter', '2/2'],
      ['F3', '1/2'],
      ['Shift+F3', '2/2'],
      ['Control+g', '1/2'],
      ['Control+Shift+G', '2/2'],
    ];
    for (const [key, expected] of steps) {
      await page.keyboard.press(key);
      assert.equal(await counter(), expected, `after ${key}`);
    }
    assert.equal((await current()).node, 'Check the budget numbers');
    assert.equal(await page.evaluate(() => CSS.highlights.get('find-match').size), 2);
  });

  test('changing the query re-scans from the first match', async () => {
    await page.keyboard.press('Backspace');
    assert.equal(await counter(), '1/2');
    assert.equal((await current()).node, 'Send the Budget to Dana');
  });

  test('the header is never matched; no match reads 0/0 and disables the arrows', async () => {
    await page.keyboard.press('Control+a');
    await page.keyboard.type('brelvo');
    assert.equal(await counter(), '1/1');
    assert.deepEqual(await current(), { text: 'Brelvo', node: 'Brelvo launch plan', inHeader: false });
    await page.keyboard.press('Control+a');
    await page.keyboard.type('digest');
    assert.equal(await counter(), '0/0');
    assert.equal(await bar().getByRole('button', { name: 'Next match' }).isDisabled(), true);
    assert.equal(await bar().getByRole('button', { name: 'Previous match' }).isDisabled(), true);
  });

  test('a match out of sight is scrolled into the middle of its scrolling box', async () => {
    await page.keyboard.press('Control+a');
    // the card lies below the cards the column keeps in the page
    assert.equal(await page.locator('[data-task-id="a000000000000004"]').count(), 0);
    await page.keyboard.type('zebra');
    assert.equal(await counter(), '1/1');
    // the row is scrolled in first, its match marked a frame later
    const view = await waitUntil(
      () =>
        page.evaluate(() => {
          const board = document.querySelector('section[aria-label="Task board"]');
          const range = [...(CSS.highlights.get('find-current') ?? [])][0];
          if (range?.toString() !== 'zebra') return null;
          const box = board.getBoundingClientRect();
          const rect = range.getBoundingClientRect();
          return { scrolled: board.scrollTop, inside: rect.top >= box.top && rect.bottom <= box.bottom };
        }),
      60_000,
      'the match marked',
    );
    assert.ok(view.scrolled > 0, 'the board scrolled');
    assert.ok(view.inside, 'the match is in view');
  });

  test('a change of the page while the bar is open is counted again', async () => {
    await page.keyboard.press('Control+a');
    await page.keyboard.type('budget');
    assert.equal(await counter(), '1/2');
    await page.locator('[data-task-id="a000000000000001"]').getByRole('button', { name: 'Delete' }).click();
    await waitUntil(async () => (await counter()) === '1/1', 60_000, 'the re-scan after the card left');
    assert.equal((await current()).node, 'Check the budget numbers');
  });

  test('Ctrl+F again selects the field text; Escape closes, clears the marks and gives the focus back', async () => {
    await page.getByRole('button', { name: 'Board' }).focus();
    await page.keyboard.press('Control+f');
    assert.deepEqual(await field().evaluate((el) => [el === document.activeElement, el.selectionStart, el.selectionEnd]), [true, 0, 6]);
    await page.keyboard.press('Escape');
    await bar().waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => CSS.highlights.size), 0);
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Board');
    // the query stays for the next opening, which scans at once
    await page.keyboard.press('Control+f');
    assert.equal(await counter(), '1/1');
    await page.keyboard.press('Escape');
  });

  test('ran without page errors or policy violations', () => {
    assert.deepEqual(problems, []);
  });
});
