// The window at rest, against a real backend: nothing animates while the activity strip is
// hidden (an idle window must cost no CPU), and the Settings badges keep readable contrast.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { closeBrowserAndSite, openBrowserAndSite, openPage, seedTask, startBackend, waitUntil } from './support.mjs';

let browser;
let site;
before(async () => ({ browser, site } = await openBrowserAndSite()));
after(() => closeBrowserAndSite(browser, site));

/** Running animations of the page, as "element class: name". */
const running = (page) =>
  page.evaluate(() =>
    document
      .getAnimations()
      .filter((a) => a.playState === 'running')
      .map((a) => `${a.effect?.target?.className ?? '?'}: ${a.animationName ?? a.constructor.name}`),
  );

/** WCAG contrast ratio of the text colour of `locator` on its own background. */
const contrast = (locator) =>
  locator.evaluate((el) => {
    const rgb = (s) => s.match(/[\d.]+/g).slice(0, 3).map(Number);
    const lum = ([r, g, b]) => {
      const c = [r, g, b].map((v) => {
        const x = v / 255;
        return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
    };
    const style = getComputedStyle(el);
    const [a, b] = [lum(rgb(style.color)), lum(rgb(style.backgroundColor))];
    return { text: el.textContent.trim(), ratio: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05) };
  });

describe('the window at rest', () => {
  let backend;
  let page;
  let problems;
  let hold = null;

  before(async () => {
    backend = await startBackend({ tasks: [seedTask({ id: 'a000000000000001', task: 'Draft the agenda' })] });
    const bridge = async (cmd, args) => {
      if (cmd.startsWith('plugin:global-shortcut|')) return null;
      if (cmd === 'backend_request' && hold) await hold;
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

  test('no animation runs while the activity strip is hidden; it runs while shown', async () => {
    const strip = page.locator('.strip');
    await waitUntil(async () => !(await strip.evaluate((el) => el.classList.contains('visible'))), 60_000, 'the strip hidden');
    // A fade still ending on a slow machine stops by itself; one that runs on would not.
    await waitUntil(async () => (await running(page)).length === 0, 60_000, 'nothing animating at rest');

    // Calls held past the show delay bring the strip; their release hides it again. A task
    // changed elsewhere has the board load the tasks again.
    let release;
    hold = new Promise((r) => (release = r));
    const moved = await backend.request('POST', '/tasks/a000000000000001/status', JSON.stringify({ status: 'approved' }));
    assert.equal(moved.status, 200);
    await waitUntil(() => strip.evaluate((el) => el.classList.contains('visible')), 60_000, 'the strip shown');
    const shown = await running(page);
    assert.ok(shown.some((a) => a.startsWith('segment')), `animations while shown: ${shown}`);
    release();
    hold = null;
    await waitUntil(async () => !(await strip.evaluate((el) => el.classList.contains('visible'))), 60_000, 'the strip hidden again');
    await waitUntil(async () => (await running(page)).length === 0, 60_000, 'every animation stopped');
    assert.deepEqual(problems, []);
  });

  test('Settings badges keep a contrast of at least 4.5:1', async () => {
    await page.getByRole('button', { name: 'Settings' }).click();
    const nav = page.getByRole('navigation', { name: 'Settings categories' });
    for (const category of ['Keyboard Shortcuts']) {
      await nav.getByRole('button', { name: category }).click();
      const badges = page.locator('.settings-content .badge');
      await badges.first().waitFor();
      for (const badge of await badges.all()) {
        const { text, ratio } = await contrast(badge);
        assert.ok(ratio >= 4.5, `${category}: badge "${text}" contrast ${ratio.toFixed(2)}`);
      }
    }
    await page.getByRole('button', { name: 'Done' }).click();
    assert.deepEqual(problems, []);
  });
});

describe('a page the window loaded again', () => {
  let backend;
  let page;
  let problems;

  before(async () => {
    backend = await startBackend();
    const bridge = async (cmd, args) => (cmd.startsWith('plugin:global-shortcut|') ? null : backend.bridge(cmd, args));
    ({ page, problems } = await openPage(browser, site.url, bridge));
  });

  after(async () => {
    await page?.context().close();
    await backend?.stop();
  });

  test('says why once; a later load of the page does not', async () => {
    await page.goto(`${site.url}?restarted=1`);
    const note = page.getByRole('status').filter({ hasText: 'The window was restarted after a problem.' });
    await note.waitFor();
    assert.equal(new URL(page.url()).search, '');
    await note.getByRole('button', { name: 'Dismiss' }).click();
    await note.waitFor({ state: 'detached' });
    await page.reload();
    await page.getByRole('button', { name: 'Settings' }).waitFor();
    assert.equal(await note.count(), 0);
    assert.deepEqual(problems, []);
  });
});
