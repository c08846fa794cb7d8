// The Updates page and the what's-new dialog in headless Chromium, through the real desktop core
// (brelvo-shell-harness) with the real backend: the core's updater checks a fake update server on
// 127.0.0.1, downloads a package signed by minisign and installs it into a temporary folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { forwardChannels, forwardEvents, startShell } from './shell-harness.mjs';
import { closeBrowserAndSite, openBrowserAndSite, openPage, saveScreenshot, waitUntil } from './support.mjs';
import { fakeUpdateServer, makeKey, makePackage, sign } from './update-fakes.mjs';

let browser;
let site;
before(async () => ({ browser, site } = await openBrowserAndSite()));
after(() => closeBrowserAndSite(browser, site));

describe('updates and what is new through the desktop core', () => {
  let work;
  let installDir;
  let server;
  let shell;
  let page;
  let problems;
  const restarts = [];
  const versionReads = [];

  const dialog = () => page.getByRole('dialog', { name: "What's new" });
  const card = () => page.locator('.updates');

  async function openApp() {
    ({ page, problems } = await openPage(browser, site.url, async (cmd, args) => {
      if (cmd === 'plugin:process|restart') {
        restarts.push(Date.now());
        return null;
      }
      if (cmd === 'plugin:app|version') versionReads.push(cmd);
      return shell.bridge(cmd, args);
    }, { whatsNew: true }));
    forwardEvents(shell, page);
    forwardChannels(shell, page);
    await page.goto(site.url);
    await page.getByRole('button', { name: 'Settings' }).waitFor();
  }

  before(async () => {
    work = mkdtempSync(path.join(tmpdir(), 'brelvo-updates-'));
    installDir = path.join(work, 'app');
    mkdirSync(installDir);
    writeFileSync(path.join(installDir, 'brelvo-desktop'), '#!/bin/sh\necho old 3.0.2\n');
    chmodSync(path.join(installDir, 'brelvo-desktop'), 0o755);
    const publicKey = makeKey(work, 'release');
    makeKey(work, 'stranger');
    server = await fakeUpdateServer();
    shell = await startShell({
      env: {
        BRELVO_TEST_UPDATE_SERVER: server.url,
        BRELVO_TEST_UPDATE_PUBLIC_KEY: publicKey,
        BRELVO_TEST_UPDATE_INSTALL_DIR: installDir,
      },
    });
    await openApp();
  });

  after(async () => {
    await page?.context().close();
    await shell?.stop();
    await server?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test("the release notes show once for this version and close by keyboard", async () => {
    await dialog().waitFor();
    await dialog().getByText('Speakers that follow you across meetings · v3.0.2').waitFor();
    await dialog().getByText('Name a voice once — recognized everywhere').waitFor();
    assert.equal(await dialog().locator('.badge').count(), 6);

    // Left open while the user reads: nothing loops, nothing animates layout, no blur redrawn
    // behind it; the short fades end by themselves.
    const animations = await page.evaluate(() =>
      document.getAnimations().map((a) => ({
        name: a.animationName ?? a.transitionProperty ?? '?',
        iterations: a.effect.getComputedTiming().iterations,
        properties: a.effect.getKeyframes().flatMap((k) => Object.keys(k)).filter((k) => !['offset', 'computedOffset', 'easing', 'composite'].includes(k)),
      })),
    );
    assert.deepEqual(animations.filter((a) => a.iterations === Infinity), []);
    assert.deepEqual([...new Set(animations.flatMap((a) => a.properties))].filter((p) => p !== 'opacity'), []);
    const looping = await dialog().evaluate((root) =>
      [root, ...root.querySelectorAll('*')].filter((el) => getComputedStyle(el).animationIterationCount.includes('infinite')).map((el) => String(el.className?.baseVal ?? el.className)),
    );
    assert.deepEqual(looping, []);
    assert.equal(await page.locator('.dlg-overlay').evaluate((el) => getComputedStyle(el).backdropFilter), 'none');
    await waitUntil(async () => (await page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running').length)) === 0, 60_000, 'the fades to end');
    await saveScreenshot(page, 'whats-new-dialog.png');
    // Every demo card shows something.
    for (const demo of await dialog().locator('[data-demo]').all()) assert.ok(((await demo.textContent()) ?? '').trim().length > 10);
    const gotIt = dialog().getByRole('button', { name: 'Got it' });
    for (let i = 0; i < 10 && !(await gotIt.evaluate((b) => b === document.activeElement)); i++) await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await dialog().waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => localStorage.getItem('whatsNewSeenVersion')), '3.0.2');

    // The next start of the same version: the version is read again, the dialog stays closed.
    const reads = versionReads.length;
    await page.reload();
    await page.getByRole('button', { name: 'Settings' }).waitFor();
    await waitUntil(() => versionReads.length > reads, 60_000, 'the version read of the second start');
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button', { name: 'Updates' }).waitFor();
    assert.equal(await dialog().count(), 0);
  });

  test('check, find nothing, check again, install the signed release and relaunch, by keyboard', async () => {
    server.publish('3.0.2', 'nothing new');
    const nav = page.getByRole('navigation', { name: 'Settings categories' });
    await nav.getByRole('button', { name: 'Updates' }).focus();
    await page.keyboard.press('Enter');
    await card().getByText("You're on version 3.0.2.").waitFor();
    await card().getByText('Check whether a newer version is available.').waitFor();
    await card().getByRole('button', { name: 'Check for updates' }).focus();
    await page.keyboard.press('Enter');
    await card().getByText("You're on the latest version.").waitFor();

    const pkg = makePackage(work, '3.0.3');
    server.publish('3.0.3', '## Better speakers\nSee [the notes](https://example.org/notes).', pkg, sign(work, 'release', pkg, '3.0.3'));
    await card().getByRole('button', { name: 'Check again' }).focus();
    await page.keyboard.press('Enter');
    await card().getByText('Version 3.0.3 is available').waitFor();
    await card().getByTestId('update-notes').getByRole('heading', { name: 'Better speakers' }).waitFor();
    await card().getByRole('link', { name: 'the notes' }).click();
    await waitUntil(() => shell.opened.includes('https://example.org/notes'), 60_000, 'the link through the opener');
    await saveScreenshot(page, 'updates-available.png');

    await card().getByRole('button', { name: 'Download & install' }).focus();
    await page.keyboard.press('Enter');
    await card().getByText('Installed — restarting…').waitFor();
    await waitUntil(() => restarts.length === 1, 60_000, 'the relaunch');
    assert.equal(execFileSync(path.join(installDir, 'brelvo-desktop'), { encoding: 'utf8' }), 'updated 3.0.3\n');
    assert.deepEqual(problems, []);
  });

  test('a package signed with another key is refused and reported', async () => {
    await page.reload();
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button', { name: 'Updates' }).click();
    const pkg = makePackage(work, '3.0.4');
    server.publish('3.0.4', 'later', pkg, sign(work, 'stranger', pkg, '3.0.4'));
    await card().getByRole('button', { name: 'Check for updates' }).click();
    await card().getByRole('button', { name: 'Download & install' }).click();
    await card().getByText(/^Update failed: the update was signed with another key/).waitFor();
    assert.equal(execFileSync(path.join(installDir, 'brelvo-desktop'), { encoding: 'utf8' }), 'updated 3.0.3\n');
    await card().getByRole('button', { name: 'Check for updates' }).waitFor();
  });
});
