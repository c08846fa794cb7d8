// A library of years of meetings in headless Chromium against a real brelvo-backend: 10,000 saved
// sessions and a 5,000-line transcript seeded as files. Only a few screens of rows are in the
// page, yet the find bar finds a row far out of sight and brings it in, the arrow keys walk the
// selection, and copying the whole transcript gives every line.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { closeBrowserAndSite, openBrowserAndSite, openPage, startBackend, waitUntil } from './support.mjs';

const NOW = new Date(2025, 2, 16, 12, 0, 0);
const SESSIONS = 10_000;
const LINES = 5_000;
// "Few screens": the page is 800 px high, a row at least 20 px.
const FEW_ROWS = 150;

const pad = (n, w = 2) => String(n).padStart(w, '0');
/** Session ids one hour apart going back from early 2024: all in the "Older" group, newest first. */
function sessionIds() {
  const ids = [];
  const start = Date.UTC(2024, 0, 1, 0, 0, 0);
  for (let i = 0; i < SESSIONS; i++) {
    const d = new Date(start - i * 3600_000);
    ids.push(`${d.getUTCFullYear()}${pad(d.getUTCMonth() + 1)}${pad(d.getUTCDate())}-${pad(d.getUTCHours())}${pad(d.getUTCMinutes())}00`);
  }
  return ids;
}

const IDS = sessionIds();
const LAST = IDS[IDS.length - 1];
const LONG = IDS[5];

function transcriptLines() {
  const out = [];
  for (let i = 1; i <= LINES; i++) {
    const s = i * 3;
    const stamp = `${pad(Math.floor(s / 3600))}:${pad(Math.floor(s / 60) % 60)}:${pad(s % 60)}`;
    const word = i === 4_999 ? 'quokka' : 'point';
    out.push(`[${stamp}] ${i % 2 ? 'You' : 'Others'}: line ${i} makes a ${word} about the plan`);
  }
  return out;
}

let browser;
let site;
before(async () => ({ browser, site } = await openBrowserAndSite()));
after(() => closeBrowserAndSite(browser, site));

describe('long lists against a real backend', () => {
  let backend;
  let page;
  let context;
  let problems;
  const list = () => page.locator('[aria-label="Saved sessions"]');
  const row = (id) => page.locator(`[data-session-id="${id}"]`);
  const rowsInPage = () => page.locator('[data-session-id]').count();
  const bar = () => page.getByRole('search', { name: 'Find in page' });
  const counter = async () => (await bar().locator('[aria-live="polite"]').textContent()).trim();
  /** True when `selector`'s element lies wholly inside the scrolling box around it. */
  const inView = (selector, box) =>
    page.evaluate(
      ([sel, boxSel]) => {
        const el = document.querySelector(sel);
        const b = el?.closest(boxSel);
        if (!el || !b) return false;
        const r = el.getBoundingClientRect();
        const v = b.getBoundingClientRect();
        return r.top >= v.top - 1 && r.bottom <= v.bottom + 1 && r.height > 0;
      },
      [selector, box],
    );
  const currentMatch = () =>
    page.evaluate(() => {
      const range = [...(CSS.highlights.get('find-current') ?? [])][0];
      if (!range) return null;
      const el = range.startContainer.parentElement;
      return { text: range.toString(), session: el.closest('[data-session-id]')?.dataset.sessionId ?? null, line: el.closest('[data-line]')?.dataset.line ?? null };
    });

  async function find(word) {
    await waitUntil(async () => {
      await page.keyboard.press('Control+f');
      return bar().isVisible();
    }, 60_000, 'the find bar');
    await page.keyboard.press('Control+a');
    await page.keyboard.type(word);
  }

  before(async () => {
    const files = {};
    for (const id of IDS) files[`transcript-${id}.txt`] = `[10:00:00] You: meeting ${id}\n`;
    files[`session-${LAST}.json`] = JSON.stringify({ label: 'Zanzibar retrospective' });
    files[`transcript-${LONG}.txt`] = transcriptLines().join('\n') + '\n';
    backend = await startBackend({ files });
    ({ page, context, problems } = await openPage(browser, site.url, backend.bridge));
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(site.url).origin });
    await page.clock.setFixedTime(NOW);
    await page.goto(site.url);
    await page.getByRole('button', { name: 'Sessions' }).click();
    await row(IDS[0]).waitFor();
  });

  after(async () => {
    await page?.context().close();
    await backend?.stop();
  });

  test('the library holds a few screens of its 10,000 rows, each with its place in the set', async () => {
    const n = await rowsInPage();
    assert.ok(n > 5 && n <= FEW_ROWS, `${n} rows in the page`);
    assert.deepEqual(
      await row(IDS[0]).evaluate((r) => [r.getAttribute('aria-setsize'), r.getAttribute('aria-posinset')]),
      [String(SESSIONS), '1'],
    );
    assert.match(await page.locator('[data-group="Older"]').textContent(), /Older\s*10000/);
  });

  test('Ctrl+F finds the word only the last session holds and brings its row into view', async () => {
    await find('zanzibar');
    await waitUntil(async () => (await counter()) === '1/1', 60_000, '1/1');
    await waitUntil(() => inView(`[data-session-id="${LAST}"]`, '[data-find-virtual]'), 60_000, 'the last row in view');
    await waitUntil(async () => (await currentMatch())?.session === LAST, 60_000, 'the match marked');
    assert.equal((await currentMatch()).text, 'Zanzibar');
    assert.equal(await row(LAST).getAttribute('aria-posinset'), String(SESSIONS));
    assert.ok((await rowsInPage()) <= FEW_ROWS);
    // a word in every row counts them all
    await page.keyboard.press('Control+a');
    await page.keyboard.type('transcript');
    await waitUntil(async () => Number(/^1\/(\d+)$/.exec(await counter())?.[1]) >= SESSIONS, 60_000, 'every row counted');
    await page.keyboard.press('Escape');
  });

  test('arrow keys walk the selection past the rendered rows and back', async () => {
    await list().evaluate((l) => (l.closest('[data-find-virtual]').scrollTop = 0));
    await row(IDS[0]).getByRole('button', { name: /transcript/ }).click();
    await waitUntil(async () => (await page.locator('.heading').textContent()) !== 'Select a session', 60_000, 'selected');
    const selected = () => page.evaluate(() => document.querySelector('[aria-current="true"]')?.closest('[data-session-id]')?.dataset.sessionId);
    const focused = () => page.evaluate(() => document.activeElement?.closest('[data-session-id]')?.dataset.sessionId);
    for (const [key, times, index] of [
      ['ArrowDown', 60, 60],
      ['ArrowUp', 2, 58],
      ['ArrowUp', 100, 0],
    ]) {
      for (let i = 0; i < times; i++) await page.keyboard.press(key);
      await waitUntil(async () => (await selected()) === IDS[index], 60_000, `session ${index} selected`);
      assert.equal(await focused(), IDS[index]);
      assert.ok(await inView(`[data-session-id="${IDS[index]}"]`, '[data-find-virtual]'), `row ${index} in view`);
      await page.locator('[data-transcript]').getByText(`meeting ${IDS[index]}`).waitFor();
    }
    assert.ok((await rowsInPage()) <= FEW_ROWS);
  });

  test('a 5,000-line transcript: few lines in the page, find reaches line 4,999, copy gives all', async () => {
    await list().evaluate((l) => (l.closest('[data-find-virtual]').scrollTop = 0));
    await row(LONG).getByRole('button', { name: /transcript/ }).click();
    const lines = page.locator('[data-transcript] [data-line]');
    await lines.first().waitFor();
    const n = await lines.count();
    assert.ok(n > 5 && n <= FEW_ROWS, `${n} lines in the page`);

    await find('quokka');
    await waitUntil(async () => (await counter()) === '1/1', 60_000, '1/1');
    await waitUntil(async () => (await currentMatch())?.line === '4998', 60_000, 'line 4,999 marked');
    assert.ok(await inView('[data-line="4998"]', '[data-find-virtual]'), 'line 4,999 in view');
    await page.keyboard.press('Escape');

    await page.locator('[data-line="4998"] .text').click();
    await page.keyboard.press('Control+A');
    await page.keyboard.press('Control+C');
    const copied = (await page.evaluate(() => navigator.clipboard.readText())).split('\n');
    assert.equal(copied.length, LINES);
    assert.equal(copied[0], '00:00:03 You: line 1 makes a point about the plan');
    assert.equal(copied[4998], '04:09:57 You: line 4999 makes a quokka about the plan');
    assert.ok((await lines.count()) <= FEW_ROWS);
  });

  test('the first line in sight keeps its place when the lines above change height', async () => {
    const firstInSight = () =>
      page.evaluate(() => {
        const box = document.querySelector('[data-transcript] [data-find-virtual]');
        const top = box.getBoundingClientRect().top;
        for (const line of box.querySelectorAll('[data-line]')) {
          const r = line.getBoundingClientRect();
          if (r.bottom > top + 1) return { line: line.dataset.line, offset: Math.round(r.top - top), height: Math.round(r.height) };
        }
        return null;
      });
    // Rows are measured as they come into the page, and each measure can move the scroll again:
    // the view is at rest once two frames in a row show the same first line at the same place.
    const atRest = async (what) => {
      let last = null;
      return waitUntil(
        async () => {
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          const now = JSON.stringify(await firstInSight());
          const same = now === last;
          last = now;
          return same && JSON.parse(now);
        },
        60_000,
        what,
      );
    };
    // half way down with the first line in sight cut by the box's top, and at the very end
    for (const [where, place] of [
      ['half way', (b) => (b.scrollTop = Math.round(b.scrollHeight / 2) + 7)],
      ['at the end', (b) => (b.scrollTop = b.scrollHeight)],
    ]) {
      await page.setViewportSize({ width: 1280, height: 800 });
      await atRest(`${where}: the wide window at rest`);
      await page.locator('[data-transcript] [data-find-virtual]').evaluate(place);
      const before = await atRest(`${where}: the lines at rest`);
      // a narrower window wraps every line onto two: all heights change, above the view too
      await page.setViewportSize({ width: 900, height: 800 });
      await waitUntil(async () => (await firstInSight())?.height > before.height, 60_000, 'lines wrapped');
      const after = await atRest(`${where}: the wrapped lines at rest`);
      assert.equal(after.line, before.line, where);
      assert.ok(Math.abs(after.offset - before.offset) <= 2, `${where}: ${JSON.stringify(before)} then ${JSON.stringify(after)}`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    assert.deepEqual(problems, []);
  });
});
