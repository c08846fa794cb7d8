// The built interface in headless Chromium, under the window's content security policy, talking
// through a stand-in bridge to a real brelvo-backend with a seeded task queue.
import assert from 'node:assert/strict';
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

const XSS = '<img src=x onerror="window.__pwned=1"> Email the <b>vendor</b>';

const SEED = [
  seedTask({
    id: 'a000000000000001',
    task: 'Send the revised budget to Dana',
    owner: 'Sam',
    suggested_action: 'Email the sheet',
    tags: ['follow-up'],
    created_at: '2025-03-01T09:00:00+00:00',
  }),
  seedTask({ id: 'a000000000000002', task: XSS, created_at: '2025-03-01T09:05:00+00:00' }),
  seedTask({
    id: 'b000000000000001',
    task: 'Book the room for the design review',
    status: 'approved',
    suggested_tool: 'calendar',
    created_at: '2025-03-01T09:10:00+00:00',
  }),
  seedTask({
    id: 'b000000000000002',
    task: 'Create the ticket for the login bug',
    status: 'failed',
    suggested_tool: 'jira_create_issue',
    execution_result: { error: 'server answered 502' },
    created_at: '2025-03-01T09:20:00+00:00',
  }),
  seedTask({
    id: 'c000000000000001',
    task: 'Share the recording with the team',
    status: 'executed',
    execution_result: { tool: 'mail', dry_run: false, status: 'done' },
    created_at: '2025-03-01T09:30:00+00:00',
  }),
  seedTask({ id: 'd000000000000001', task: 'Old idea nobody wanted', status: 'rejected' }),
];

let browser;
let site;
before(async () => ({ browser, site } = await openBrowserAndSite()));
after(() => closeBrowserAndSite(browser, site));

/** Ids shown per column, top to bottom. */
function columnIds(page) {
  return page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll('[data-column]')].map((c) => [
        c.getAttribute('data-column'),
        [...c.querySelectorAll('[data-task-id]')].map((t) => t.getAttribute('data-task-id')),
      ]),
    ),
  );
}

function card(page, id) {
  return page.locator(`[data-task-id="${id}"]`);
}

async function statusOnDisk(backend, id) {
  return backend.readQueue().find((t) => t.id === id)?.status ?? 'gone';
}

describe('board against a real backend', () => {
  let backend;
  let page;
  let problems;
  // While set, the board's loads of the tasks wait for it: the board keeps what it shows.
  let tasksHeld = null;

  before(async () => {
    backend = await startBackend({ tasks: SEED });
    const bridge = async (cmd, args) => {
      if (cmd === 'backend_request' && tasksHeld && args.method === 'GET' && args.path.startsWith('/tasks')) await tasksHeld;
      return backend.bridge(cmd, args);
    };
    ({ page, problems } = await openPage(browser, site.url, bridge));
    await page.goto(site.url);
    await page.locator('[data-task-id]').first().waitFor();
  });

  after(async () => {
    await page?.context().close();
    await backend?.stop();
  });

  test('shows each task in its column, newest first', async () => {
    assert.deepEqual(await columnIds(page), {
      pending: ['a000000000000002', 'a000000000000001'],
      approved: ['b000000000000002', 'b000000000000001'],
      executed: ['c000000000000001'],
    });
    assert.equal(await page.getByText('connecting…').count(), 0);
    await saveScreenshot(page, 'board.png');
  });

  test('renders a task text with markup as text', async () => {
    const text = await card(page, 'a000000000000002').locator('p').first().textContent();
    assert.equal(text, XSS);
    assert.equal(await card(page, 'a000000000000002').locator('img, b').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  });

  test('offers the actions of each status', async () => {
    const labels = async (id) => (await card(page, id).locator('button').allTextContents()).map((s) => s.trim());
    assert.deepEqual(await labels('a000000000000001'), ['Approve', 'Delete', 'Edit']);
    assert.deepEqual(await labels('b000000000000001'), ['Execute', 'Review args', 'Edit', 'Unapprove', 'Delete']);
    assert.deepEqual(await labels('b000000000000002'), ['Retry', 'Back to Pending', 'Delete']);
    assert.deepEqual(await labels('c000000000000001'), []);
    assert.match(await card(page, 'b000000000000002').textContent(), /server answered 502/);
  });

  test('approving moves the card and the queue file', async () => {
    await card(page, 'a000000000000001').getByRole('button', { name: 'Approve' }).click();
    await waitUntil(async () => (await statusOnDisk(backend, 'a000000000000001')) === 'approved', 60_000, 'approved on disk');
    await waitUntil(async () => (await columnIds(page)).approved.includes('a000000000000001'), 60_000, 'card moved');
  });

  test('sorting a column flips its order and is remembered', async () => {
    const approved = page.locator('[data-column="approved"]');
    await approved.getByRole('button', { name: /Newest/ }).click();
    assert.deepEqual((await columnIds(page)).approved, ['a000000000000001', 'b000000000000001', 'b000000000000002']);
    assert.equal(
      await page.evaluate(() => localStorage.getItem('taskboard.columnSort.v1')),
      '{"approved":"oldest"}',
    );
    await approved.getByRole('button', { name: /Oldest/ }).click();
  });

  test('deleting from the board rejects the task: it leaves the columns for the Trash', async () => {
    await card(page, 'a000000000000002').getByRole('button', { name: 'Delete' }).click();
    await waitUntil(async () => (await statusOnDisk(backend, 'a000000000000002')) === 'rejected', 60_000, 'rejected on disk');
    await waitUntil(async () => !Object.values(await columnIds(page)).flat().includes('a000000000000002'), 60_000, 'card gone');
  });

  test('restoring from the Trash puts the task back to pending', async () => {
    await page.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Trash' }).click();
    await card(page, 'a000000000000002').waitFor();
    assert.equal(await card(page, 'd000000000000001').count(), 1);
    await card(page, 'a000000000000002').getByRole('button', { name: 'Restore' }).click();
    await waitUntil(async () => (await statusOnDisk(backend, 'a000000000000002')) === 'pending', 60_000, 'pending on disk');
    await card(page, 'a000000000000002').waitFor({ state: 'detached' });
  });

  test('deleting forever asks first, then removes the task from the queue file', async () => {
    await card(page, 'd000000000000001').getByRole('button', { name: 'Delete forever' }).click();
    const dialog = page.getByRole('alertdialog');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /Permanently delete “Old idea nobody wanted”\?/);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await statusOnDisk(backend, 'd000000000000001'), 'rejected');
    await card(page, 'd000000000000001').getByRole('button', { name: 'Delete forever' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Remove' }).click();
    await waitUntil(async () => (await statusOnDisk(backend, 'd000000000000001')) === 'gone', 60_000, 'removed on disk');
    await card(page, 'd000000000000001').waitFor({ state: 'detached' });
    await saveScreenshot(page, 'trash.png');
  });

  test('a forbidden move shows the backend refusal in the error banner', async () => {
    await page.getByRole('button', { name: 'Board' }).click();
    // Elsewhere the task is executed before the board has loaded the change, so the card's
    // "Unapprove" is now a forbidden move.
    let release;
    tasksHeld = new Promise((r) => (release = r));
    const moved = await backend.request('POST', '/tasks/b000000000000001/status', JSON.stringify({ status: 'executed' }));
    assert.equal(moved.status, 200);
    await card(page, 'b000000000000001').getByRole('button', { name: 'Unapprove' }).click();
    const banner = page.getByRole('alert');
    await banner.waitFor();
    assert.match(await banner.textContent(), /^Could not change status: 409 /);
    await banner.getByRole('button', { name: 'Dismiss error' }).click();
    await banner.waitFor({ state: 'detached' });
    release();
    tasksHeld = null;
    // Then the board catches up by itself.
    await card(page, 'b000000000000001').getByRole('button', { name: 'Unapprove' }).waitFor({ state: 'detached' });
    assert.ok((await columnIds(page)).executed.includes('b000000000000001'));
  });

  test('emptying the Trash asks with the count, then clears the rejected tasks from the queue file', async () => {
    await card(page, 'a000000000000002').getByRole('button', { name: 'Delete' }).click();
    await waitUntil(async () => (await statusOnDisk(backend, 'a000000000000002')) === 'rejected', 60_000, 'rejected on disk');
    await page.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Trash' }).click();
    await card(page, 'a000000000000002').waitFor();
    await page.getByRole('button', { name: 'Empty to-do trash' }).click();
    const dialog = page.getByRole('alertdialog');
    const rejected = backend.readQueue().filter((t) => t.status === 'rejected').length;
    assert.match(await dialog.textContent(), new RegExp(`Permanently delete all ${rejected} to-dos? in the Trash\\?`));
    await dialog.getByRole('button', { name: 'Remove' }).click();
    await waitUntil(() => backend.readQueue().every((t) => t.status !== 'rejected'), 60_000, 'trash emptied on disk');
    await page.getByText('Nothing here. Deleted to-dos land in the Trash.').waitFor();
  });

  test('ran without page errors or policy violations', () => {
    assert.deepEqual(problems, []);
  });
});

/** A bridge in front of `backend` that holds each call `hold` picks until the test releases it. */
function holdingBridge(backend, hold) {
  const held = [];
  const bridge = async (cmd, args) => {
    const answer = cmd === 'backend_request' ? hold(args) : undefined;
    if (answer === undefined) return backend.bridge(cmd, args);
    return new Promise((resolve) => held.push({ args, release: () => resolve(answer) }));
  };
  return { bridge, held };
}

describe('busy rules of the board', () => {
  const BUSY_SEED = [
    seedTask({ id: 'e000000000000001', task: 'Book the room', status: 'approved', created_at: '2025-03-01T09:00:00+00:00' }),
    seedTask({ id: 'e000000000000002', task: 'Order the catering', status: 'approved', created_at: '2025-03-01T09:01:00+00:00' }),
    seedTask({
      id: 'e000000000000003',
      task: 'File the bug',
      status: 'failed',
      execution_result: { error: 'server answered 502' },
      created_at: '2025-03-01T09:02:00+00:00',
    }),
    seedTask({
      id: 'e000000000000004',
      task: 'Post the minutes to the wiki',
      status: 'failed',
      execution_result: { needs_auth: true, server_id: 'wiki', error: 'sign-in needed' },
      created_at: '2025-03-01T09:03:00+00:00',
    }),
    seedTask({
      id: 'e000000000000005',
      task: 'Mail the summary',
      status: 'executed',
      execution_result: { tool: 'mail', dry_run: true, status: 'dry run' },
      created_at: '2025-03-01T09:04:00+00:00',
    }),
    seedTask({
      id: 'e000000000000006',
      task: 'Echo the notes',
      status: 'approved',
      suggested_tool: 'ecko',
      created_at: '2025-03-01T09:05:00+00:00',
    }),
  ];
  let backend;
  let page;
  let held;
  let problems;
  // The settings load at start-up reads the server list too; only the sign-in's own read is held.
  let holdServerList = false;

  const button = (id, name) => card(page, id).getByRole('button', { name, exact: true });

  before(async () => {
    backend = await startBackend({ tasks: BUSY_SEED });
    let bridge;
    ({ bridge, held } = holdingBridge(backend, (args) => {
      if (args.method === 'POST' && args.path === '/tasks/e000000000000001/execute')
        return { status: 200, body: '{"task":{"status":"approved"},"result":{}}' };
      if (holdServerList && args.method === 'GET' && args.path === '/config/mcp') return { status: 200, body: '{"servers":[]}' };
      return undefined;
    }));
    ({ page, problems } = await openPage(browser, site.url, bridge));
    await page.goto(site.url);
    await card(page, 'e000000000000001').waitFor();
  });

  after(async () => {
    for (const call of held) call.release();
    await page?.context().close();
    await backend?.stop();
  });

  test('while one task runs, no other can be executed or retried', async () => {
    await button('e000000000000001', 'Execute').click();
    await button('e000000000000001', 'Running…').waitFor();
    assert.equal(await button('e000000000000001', 'Running…').isDisabled(), true);
    assert.equal(await button('e000000000000002', 'Execute').isDisabled(), true);
    assert.equal(await button('e000000000000003', 'Retry').isDisabled(), true);
    held.shift().release();
    await button('e000000000000001', 'Execute').waitFor();
    assert.equal(await button('e000000000000002', 'Execute').isEnabled(), true);
    assert.equal(await button('e000000000000003', 'Retry').isEnabled(), true);
  });

  test('a sign-in in progress reads "Waiting for sign-in…" and is not offered twice', async () => {
    holdServerList = true;
    await button('e000000000000004', 'Sign in & retry').click();
    await button('e000000000000004', 'Waiting for sign-in…').waitFor();
    assert.equal(await button('e000000000000004', 'Waiting for sign-in…').isDisabled(), true);
    held.shift().release();
    await button('e000000000000004', 'Sign in & retry').waitFor();
    await page.getByText('Server "wiki" is no longer configured.').waitFor();
  });

  test('only a dry run offers "Reopen", which approves it again', async () => {
    const labels = (await card(page, 'e000000000000005').locator('button').allTextContents()).map((t) => t.trim());
    assert.deepEqual(labels, ['Reopen']);
    await button('e000000000000005', 'Reopen').click();
    await waitUntil(async () => (await statusOnDisk(backend, 'e000000000000005')) === 'approved', 60_000, 'reopened on disk');
    await waitUntil(async () => (await columnIds(page)).approved.includes('e000000000000005'), 60_000, 'card moved');
  });

  test('a task whose tool no server offers is kept, and its card says why', async () => {
    await button('e000000000000006', 'Execute').click();
    await waitUntil(async () => (await columnIds(page)).executed.includes('e000000000000006'), 60_000, 'card moved');
    const note = card(page, 'e000000000000006').locator('[data-result-note]');
    assert.equal(await note.textContent(), "no tool server offers 'ecko'; kept for manual handling");
  });

  test('ran without page errors or policy violations', () => {
    assert.deepEqual(problems, []);
  });
});

describe('connection states', () => {
  test('no backend information: "no backend"', async () => {
    const { bridge, calls } = scriptedBridge({ info: 'backend not ready' });
    const { page, context, problems } = await openPage(browser, site.url, bridge);
    await page.goto(site.url);
    await page.getByText('no backend', { exact: true }).waitFor();
    await page.getByText(/The backend did not start/).waitFor();
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    assert.ok(!calls.some((c) => c.cmd === 'backend_request' && c.args.path === '/health'));
    await context.close();
    assert.deepEqual(problems, []);
  });

  test('a backend that stopped answering: "backend offline"', async () => {
    const backend = await startBackend();
    const stale = { ...backend.info };
    await backend.stop();
    const logs = '/home/u/.local/state/app.brelvo.desktop/logs';
    const { bridge, calls } = scriptedBridge({ info: { ...stale, logs_dir: logs } });
    const relay = async (cmd, args) => {
      if (cmd !== 'backend_request') return bridge(cmd, args);
      calls.push({ cmd, args });
      throw `backend connect failed: Connection refused (os error 111)`;
    };
    const { page, context } = await openPage(browser, site.url, relay);
    await page.goto(site.url);
    await page.getByText('connecting…').waitFor();
    await page.getByText('backend offline', { exact: true }).waitFor({ timeout: 90_000 });
    await page.getByText(/isn't answering its health check/).waitFor();
    // The folder the backend logs to, as the shell names it; never a guessed relative path.
    await page.getByText(`Its logs are in ${logs}.`).waitFor();
    const healthCalls = calls.filter((c) => c.cmd === 'backend_request' && c.args.path === '/health');
    assert.equal(healthCalls.length, 40);
    await context.close();
  });
});

describe('a long queue', () => {
  test('holds every card in its column and order, with only those in sight in the page', async () => {
    const statuses = ['pending', 'approved', 'failed', 'executed', 'rejected'];
    const tasks = Array.from({ length: 150 }, (_, i) =>
      seedTask({
        id: `f${i.toString(16).padStart(15, '0')}`,
        task: `Item ${i}`,
        status: statuses[i % statuses.length],
        created_at: `2025-03-02T10:${String(Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}+00:00`,
      }),
    );
    // newest first: by creation time, which grows with the index
    const expected = (wanted) =>
      tasks
        .filter((t) => wanted.includes(t.status))
        .map((t) => t.id)
        .reverse();
    const backend = await startBackend({ tasks });
    const { page, context, problems } = await openPage(browser, site.url, backend.bridge);
    /** Per column, the cards in the page by their place in the column (1 = top). */
    const inPage = () =>
      page.evaluate(() =>
        Object.fromEntries(
          [...document.querySelectorAll('[data-column]')].map((c) => [
            c.getAttribute('data-column'),
            [...c.querySelectorAll('[role="listitem"]')].map((item) => ({
              at: Number(item.getAttribute('aria-posinset')),
              of: Number(item.getAttribute('aria-setsize')),
              id: item.querySelector('[data-task-id]').getAttribute('data-task-id'),
            })),
          ]),
        ),
      );
    const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    try {
      await page.goto(site.url);
      await waitUntil(
        async () => {
          const shown = await inPage();
          return shown.pending?.[0]?.of === 30 && shown.approved?.[0]?.of === 60 && shown.executed?.[0]?.of === 30;
        },
        60_000,
        'the three columns',
      );
      const first = await inPage();
      assert.equal(first.pending[0].id, 'f000000000000091'); // the newest pending task, index 145
      const rendered = Object.values(first).reduce((n, cards) => n + cards.length, 0);
      assert.ok(rendered < 75, `${rendered} of 120 cards in the page`);

      // scrolled from top to bottom, the board shows each column's cards once, in order
      const seen = { pending: new Map(), approved: new Map(), executed: new Map() };
      for (;;) {
        await frame();
        for (const [column, cards] of Object.entries(await inPage())) for (const c of cards) seen[column].set(c.at, c.id);
        const atEnd = await page.evaluate(() => {
          const board = document.querySelector('section[aria-label="Task board"]');
          if (board.scrollTop + board.clientHeight >= board.scrollHeight - 1) return true;
          board.scrollTop += board.clientHeight / 2;
          return false;
        });
        if (atEnd) break;
      }
      const inOrder = (m) => [...m.entries()].sort((a, b) => a[0] - b[0]).map(([, id]) => id);
      assert.deepEqual(inOrder(seen.pending), expected(['pending']));
      assert.deepEqual(inOrder(seen.approved), expected(['approved', 'failed']));
      assert.deepEqual(inOrder(seen.executed), expected(['executed']));
      assert.equal(inOrder(seen.pending).at(-1), 'f000000000000000');
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await backend.stop();
    }
  });
});
