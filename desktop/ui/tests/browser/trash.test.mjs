// The Trash against a real backend whose data folder holds trashed sessions (transcript, audio
// blocks, manifest with its deletion time) and rejected to-dos: layout, restore, delete for good
// and empty, each checked on disk.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  closeBrowserAndSite,
  openBrowserAndSite,
  openPage,
  saveScreenshot,
  scriptedBridge,
  seedTask,
  startBackend,
  waitUntil,
} from './support.mjs';

/** Local "YYYY-MM-DDTHH:MM:SS", as the backend writes `deleted_at`. */
function localIso(date) {
  const p = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${p(date.getMonth() + 1)}-${p(date.getDate())}T${p(date.getHours())}:${p(date.getMinutes())}:${p(date.getSeconds())}`;
}

const A = '20250301-090000'; // transcript and two recordings
const B = '20250302-100000'; // transcript only, deleted last
const C = '20250228-080000'; // one recording, no manifest: the start dates it by its files, just now
const D = '20250227-070000'; // its transcript name is taken again in the library
const now = Date.now();
const deletedA = localIso(new Date(now - 120_000));
const deletedB = localIso(new Date(now - 60_000));
const deletedD = localIso(new Date(now - 180_000));
const FLAC_BYTES = Buffer.from('fLaC block bytes kept as they are');

const manifest = (id, startedAt, deletedAt) => JSON.stringify({ id, started_at: startedAt, deleted_at: deletedAt });
const FILES = {
  [`trash/transcript-${A}.txt`]: '[09:00:01] You: Budget review\n',
  [`trash/recording-${A}-you.flac`]: FLAC_BYTES,
  [`trash/recording-${A}-others.flac`]: FLAC_BYTES,
  [`trash/session-${A}.json`]: manifest(A, '2025-03-01T09:00:00', deletedA),
  [`trash/transcript-${B}.txt`]: '[10:00:01] Others: Hello\n',
  [`trash/session-${B}.json`]: manifest(B, '2025-03-02T10:00:00', deletedB),
  [`trash/recording-${C}-you.flac`]: FLAC_BYTES,
  [`trash/transcript-${D}.txt`]: '[07:00:01] You: old\n',
  [`trash/session-${D}.json`]: manifest(D, '2025-02-27T07:00:00', deletedD),
  [`transcript-${D}.txt`]: '[07:00:01] You: a newer session under the same name\n',
};

const TASKS = [
  seedTask({ id: 'e000000000000001', task: 'Draft the agenda', status: 'pending' }),
  seedTask({ id: 'f000000000000001', task: 'Book a venue nobody liked', status: 'rejected' }),
  seedTask({ id: 'f000000000000002', task: 'Order the wrong catering', status: 'rejected' }),
];

let browser;
let site;
before(async () => ({ browser, site } = await openBrowserAndSite()));
after(() => closeBrowserAndSite(browser, site));

const sessionCard = (page, id) => page.locator(`[data-session-id="${id}"]`);

async function openTrash(page) {
  await page.getByRole('button', { name: 'More' }).click();
  await page.getByRole('menuitem', { name: 'Trash' }).click();
  await page.getByRole('heading', { name: 'Trash' }).waitFor();
}

describe('Trash against a real backend', () => {
  let backend;
  let page;
  let problems;
  const trashDir = () => path.join(backend.dataDir, 'trash');

  before(async () => {
    backend = await startBackend({ tasks: TASKS, files: FILES, config: { trash_retention_days: 1 } });
    ({ page, problems } = await openPage(browser, site.url, backend.bridge));
    await page.goto(site.url);
    await page.locator('[data-task-id]').first().waitFor();
    await openTrash(page);
    await sessionCard(page, A).waitFor();
  });

  after(async () => {
    await page?.context().close();
    await backend?.stop();
  });

  test('lists trashed sessions, most recently deleted first, and the trashed to-dos', async () => {
    const cards = page.locator('[data-session-id]');
    assert.deepEqual(await cards.evaluateAll((els) => els.map((e) => e.dataset.sessionId)), [C, B, A, D]);
    const local = (iso) => page.evaluate((v) => new Date(v).toLocaleString(), iso);
    const lines = async (id) => (await sessionCard(page, id).locator('p').allTextContents()).map((s) => s.trim());
    assert.deepEqual(await lines(A), [await local('2025-03-01T09:00:00'), `transcript · 2 recordings · deleted ${await local(deletedA)}`]);
    assert.deepEqual(await lines(B), [await local('2025-03-02T10:00:00'), `transcript · deleted ${await local(deletedB)}`]);
    assert.match((await lines(C))[1], /^1 recording · deleted /);
    assert.ok(await page.getByText('Auto-removed after 1 day', { exact: true }).isVisible());
    assert.ok(await page.getByRole('heading', { name: 'Sessions' }).isVisible());
    assert.ok(await page.getByRole('heading', { name: 'To-dos' }).isVisible());
    // the to-dos come in an answer of their own
    const todos = () => page.locator('[data-task-id]').evaluateAll((els) => els.map((e) => e.dataset.taskId).sort());
    await waitUntil(async () => (await todos()).length > 0, 60_000, 'the trashed to-dos');
    assert.deepEqual(await todos(), ['f000000000000001', 'f000000000000002']);
    const purge = sessionCard(page, A).getByRole('button', { name: 'Delete session permanently' });
    assert.equal(await purge.getAttribute('title'), 'Delete permanently');
    await saveScreenshot(page, 'trash-sessions-and-todos.png');
  });

  test('a restore the backend refuses shows the red line and leaves the card', async () => {
    await sessionCard(page, D).getByRole('button', { name: 'Restore' }).click();
    const error = page.getByRole('alert').filter({ hasText: "Couldn't restore session" });
    await error.waitFor();
    assert.match(await error.textContent(), /^Couldn't restore session: 409 /);
    assert.ok(existsSync(path.join(trashDir(), `transcript-${D}.txt`)));
    assert.equal(await sessionCard(page, D).count(), 1);
  });

  test('Restore moves the files back into the library and drops the deletion mark', async () => {
    await sessionCard(page, A).getByRole('button', { name: 'Restore' }).click();
    await sessionCard(page, A).waitFor({ state: 'detached' });
    for (const name of [`transcript-${A}.txt`, `recording-${A}-you.flac`, `recording-${A}-others.flac`]) {
      assert.ok(existsSync(path.join(backend.dataDir, name)), name);
      assert.ok(!existsSync(path.join(trashDir(), name)), name);
    }
    assert.deepEqual(readFileSync(path.join(backend.dataDir, `recording-${A}-you.flac`)), FLAC_BYTES);
    const restored = JSON.parse(readFileSync(path.join(backend.dataDir, `session-${A}.json`), 'utf8'));
    assert.equal('deleted_at' in restored, false);
    assert.equal(await page.getByText("Couldn't restore session").count(), 0);
    const listed = JSON.parse((await backend.request('GET', '/sessions')).body).sessions.map((s) => s.id);
    assert.ok(listed.includes(A));
  });

  test('deleting for good asks first; Escape cancels and gives the focus back', async () => {
    const purge = sessionCard(page, B).getByRole('button', { name: 'Delete session permanently' });
    await purge.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('alertdialog');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /Delete this session permanently\?/);
    assert.match(await dialog.textContent(), /This removes the transcript and recordings for good\. This can't be undone\./);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await waitUntil(() => purge.evaluate((el) => el === document.activeElement), 60_000, 'focus back on the button');
    assert.ok(existsSync(path.join(trashDir(), `transcript-${B}.txt`)));

    await page.keyboard.press('Enter');
    await dialog.getByRole('button', { name: 'Delete permanently' }).click();
    await sessionCard(page, B).waitFor({ state: 'detached' });
    assert.ok(!existsSync(path.join(trashDir(), `transcript-${B}.txt`)));
    assert.ok(!existsSync(path.join(trashDir(), `session-${B}.json`)));
  });

  test('"Empty session trash" asks with the count, deletes every trashed session, then is disabled', async () => {
    await page.getByRole('button', { name: 'Empty session trash' }).click();
    const dialog = page.getByRole('alertdialog');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /Permanently delete all 2 trashed sessions\?/);
    assert.match(await dialog.textContent(), /This removes their transcripts and recordings for good\./);
    await dialog.getByRole('button', { name: 'Delete all' }).click();
    await page.getByText('Nothing here. Deleted sessions land in the Trash and can be restored.').waitFor();
    assert.deepEqual(readdirSync(trashDir()).filter((n) => n.includes(C) || n.includes(D)), []);
    assert.ok(existsSync(path.join(backend.dataDir, `transcript-${D}.txt`)), 'the library copy stays');
    assert.equal(await page.getByRole('button', { name: 'Empty session trash' }).isDisabled(), true);
  });

  test('"Empty to-do trash" asks, then clears the rejected to-dos from the queue file', async () => {
    await page.getByRole('button', { name: 'Empty to-do trash' }).click();
    const dialog = page.getByRole('alertdialog');
    await dialog.getByRole('button', { name: 'Remove' }).click();
    await page.getByText('Nothing here. Deleted to-dos land in the Trash.').waitFor();
    assert.deepEqual(backend.readQueue().map((t) => t.id), ['e000000000000001']);
    assert.equal(await page.getByRole('button', { name: 'Empty to-do trash' }).isDisabled(), true);
  });

  test('Done goes back to the board', async () => {
    await page.getByRole('button', { name: 'Done' }).click();
    await page.locator('[data-column="pending"]').waitFor();
  });

  test('ran without page errors or policy violations', () => {
    assert.deepEqual(problems, []);
  });
});

describe('Trash whose list cannot be loaded', () => {
  test('shows the load failure and "never" for a retention of 0 days once it answers', async () => {
    let fail = true;
    const { bridge } = scriptedBridge({
      routes: {
        'GET /health': { body: { ok: true } },
        'GET /tasks': { body: { tasks: [] } },
        'GET /tasks?status=rejected': { body: { tasks: [] } },
        'GET /sessions/trash': () =>
          fail ? { status: 500, body: '{"detail":"trash unreadable"}' } : { status: 200, body: '{"trash":[],"retention_days":0}' },
      },
    });
    const { page, problems } = await openPage(browser, site.url, bridge);
    try {
      await page.goto(site.url);
      await page.locator('[data-column="pending"]').waitFor();
      await openTrash(page);
      const error = page.getByRole('alert');
      await error.waitFor();
      assert.equal((await error.textContent()).trim(), 'Couldn\'t load trashed sessions: 500 {"detail":"trash unreadable"}');
      fail = false;
      await page.getByRole('button', { name: 'Done' }).click();
      await openTrash(page);
      await page.getByText('Auto-removed after never', { exact: true }).waitFor();
      assert.equal(await page.getByRole('alert').count(), 0);
      assert.deepEqual(problems, []);
    } finally {
      await page.context().close();
    }
  });
});

describe('a long to-do trash', () => {
  test('wraps the cards into columns, keeps only the rows in sight in the page, and holds every card in order', async () => {
    const tasks = Array.from({ length: 300 }, (_, i) =>
      seedTask({ id: `f${i.toString(16).padStart(15, '0')}`, task: `Dropped item ${i}`, status: 'rejected' }),
    );
    tasks.push(seedTask({ id: 'e000000000000001', task: 'Still wanted', status: 'pending' }));
    const backend = await startBackend({ tasks });
    const { page, context, problems } = await openPage(browser, site.url, backend.bridge);
    const listed = JSON.parse((await backend.request('GET', '/tasks?status=rejected')).body).tasks.map((t) => t.id);
    /** The to-do cards in the page: place in the list, list size, id and left edge. */
    const inPage = () =>
      page.getByRole('list', { name: 'Trashed to-dos' }).evaluate((list) =>
        [...list.querySelectorAll('[role="listitem"]')].map((item) => ({
          at: Number(item.getAttribute('aria-posinset')),
          of: Number(item.getAttribute('aria-setsize')),
          id: item.querySelector('[data-task-id]').getAttribute('data-task-id'),
          left: Math.round(item.getBoundingClientRect().left),
        })),
      );
    try {
      assert.equal(listed.length, 300);
      await page.goto(site.url);
      await page.locator('[data-task-id]').first().waitFor();
      await openTrash(page);
      await waitUntil(async () => (await inPage().catch(() => []))[0]?.of === 300, 60_000, 'the to-do list');
      const first = await inPage();
      assert.ok(first.length < 100, `${first.length} of 300 cards in the page`);
      const columns = new Set(first.map((c) => c.left)).size;
      assert.ok(columns >= 2, `${columns} columns at 1280 px`);

      const seen = new Map();
      for (;;) {
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        for (const c of await inPage()) seen.set(c.at, c.id);
        const atEnd = await page.evaluate(() => {
          const box = document.querySelector('section[aria-label="Trash"]');
          if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1) return true;
          box.scrollTop += box.clientHeight / 2;
          return false;
        });
        if (atEnd) break;
      }
      assert.deepEqual(
        [...seen.entries()].sort((a, b) => a[0] - b[0]).map(([, id]) => id),
        listed,
      );
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await backend.stop();
    }
  });
});
