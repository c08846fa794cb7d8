// The session library and the player bar in headless Chromium, against a real brelvo-backend
// whose data folder holds seeded sessions; every change is checked on disk.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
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
  seedSession(dataDir, FRIDAY_LATE, { transcript: ['[23:59:00] You: Late note'] });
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
  await page.getByRole('heading', { name: 'Saved sessions' }).waitFor({ timeout: 60_000 });
}

function groupsShown(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('[aria-label="Saved sessions"] > [role="listitem"]')].map((g) => ({
      head: g.querySelector('button')?.textContent?.replace(/\s+/g, ' ').trim(),
      ids: [...g.querySelectorAll('[data-session-id]')].map((r) => r.getAttribute('data-session-id')),
    })),
  );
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
    assert.equal(await page.locator('[data-transcript]').getByRole('button', { name: 'Split here' }).count(), 4);
    await saveScreenshot(page, 'sessions-library.png');
    assert.deepEqual(problems, []);
  });
});
