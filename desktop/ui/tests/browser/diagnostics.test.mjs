// The diagnostics page, the crash dialog and the feedback mail in headless Chromium, through the
// real desktop core (brelvo-shell-harness) and the real backend: crash reports are files left by
// an "earlier run", backend deaths are real kills, bundles are real files.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { forwardEvents, startShell } from './shell-harness.mjs';
import { closeBrowserAndSite, openBrowserAndSite, openPage, saveScreenshot, seedTask, waitUntil } from './support.mjs';

let browser;
let site;
before(async () => ({ browser, site } = await openBrowserAndSite()));
after(() => closeBrowserAndSite(browser, site));

const SUPPORT = 'support@brelvo.test';
const GONE = 'The background service stopped and was not restarted. Quit and start Brelvo again.';
const report = (kind) => ({ app_version: '3.0.2', arch: 'x86_64', detail: {}, kind, os: 'linux', ts: '2025-03-01T09:00:00Z' });
const crashFiles = (shell) => readdirSync(shell.crashDir).filter((n) => n.startsWith('crash-')).sort();

async function openShellPage(options) {
  const shell = await startShell({ supportEmail: SUPPORT, ...options });
  // +05:30 all year round: local times differ from UTC by a fixed amount.
  const { page, problems } = await openPage(browser, site.url, shell.bridge, { timezoneId: 'Asia/Kolkata' });
  forwardEvents(shell, page);
  await page.goto(site.url);
  await page.getByRole('button', { name: 'Settings' }).waitFor();
  return { shell, page, problems };
}

async function openDiagnosticsPage(page) {
  if ((await page.getByRole('region', { name: 'Settings' }).count()) === 0)
    await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button', { name: 'Logs & Diagnostics' }).click();
  await page.getByTestId('diagnostics-page').waitFor();
}

/** The backend's log lines matching `q`, through the desktop core. */
async function backendEvents(shell, q) {
  const r = await shell.backend('GET', `/diagnostics/logs?limit=300&q=${encodeURIComponent(q)}`);
  return r.json.entries;
}

describe('after a crashed run: the dialog, the diagnostics page and feedback', () => {
  let shell;
  let page;
  let problems;
  const dialog = () => page.getByTestId('crash-dialog');
  const logList = () => page.getByRole('log', { name: 'Recent events log' });

  before(async () => {
    ({ shell, page, problems } = await openShellPage({ crashReports: { 'crash-20250301-090000000.json': report('panic') } }));
  });
  after(async () => {
    await page?.context().close();
    await shell?.stop();
  });

  test('a panic report opens the dialog; "Not now" by keyboard turns on detailed logging and acknowledges', async () => {
    await dialog().waitFor();
    assert.equal(await dialog().getByRole('heading').textContent(), 'Something went wrong');
    assert.match((await dialog().textContent()) ?? '', /^Something went wrong\s*The app hit an internal error and crashed\. Help fix it/);
    assert.equal(await dialog().getByRole('button', { name: 'Close' }).count(), 0);
    assert.ok(await dialog().getByLabel(/Enable detailed logging/).isChecked());
    await saveScreenshot(page, 'crash-dialog.png');

    // The focus stays inside the dialog; Shift+Tab from the first control wraps to the last button.
    await dialog().getByLabel(/Enable detailed logging/).focus();
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Export & email…');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Not now');
    await page.keyboard.press('Enter');
    await dialog().waitFor({ state: 'detached' });

    await waitUntil(() => shell.calls.some((c) => c.cmd === 'acknowledge_crash'), 60_000, 'acknowledge_crash');
    await waitUntil(() => crashFiles(shell).every((n) => n.endsWith('.ack')), 60_000, 'the report acknowledged');
    const verbose = await waitUntil(async () => (await backendEvents(shell, 'verbose_session')).at(-1), 60_000, 'verbose session');
    assert.deepEqual(verbose.fields, { enabled: true });
  });

  test('the switches and the retention are saved to the backend', async () => {
    await openDiagnosticsPage(page);
    const settings = async () => (await shell.backend('GET', '/config/diagnostics')).json;
    await page.getByRole('switch', { name: 'Share anonymous usage statistics' }).check();
    await waitUntil(async () => (await settings()).usage_stats_enabled, 60_000, 'usage statistics on');
    const since = (await settings()).consented_at;
    // The page shows the consent date from its next load.
    await page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button', { name: 'Tasks' }).click();
    await openDiagnosticsPage(page);
    await page.getByText(`Enabled since ${since.slice(0, 10)}.`).waitFor();
    await page.getByRole('switch', { name: 'Verbose logging (debug level)' }).check();
    await page.getByRole('switch', { name: 'Ask to send a report after a crash' }).uncheck();
    await waitUntil(async () => {
      const s = await settings();
      return s.verbose === true && s.crash_prompt_enabled === false;
    }, 60_000, 'verbose on, prompt off');

    const days = page.getByLabel('Keep logs for');
    for (const [typed, saved] of [['30', 30], ['0', 14], ['', 14], ['90', 90]]) {
      if (saved === 14) {
        await days.fill('45');
        await days.press('Tab');
        await waitUntil(async () => (await settings()).retention_days === 45, 60_000, 'retention 45');
      }
      await days.fill(typed);
      await days.press('Tab');
      await waitUntil(async () => (await settings()).retention_days === saved, 60_000, `retention ${typed} saved as ${saved}`);
      assert.equal(await days.inputValue(), String(saved));
    }
    await page.getByRole('switch', { name: 'Ask to send a report after a crash' }).check();
    await waitUntil(async () => (await settings()).crash_prompt_enabled === true, 60_000, 'prompt back on');
  });

  test('the live log by level, source and search, in UTC and local time, as text', async () => {
    await openDiagnosticsPage(page);
    const seeded = await shell.backend('POST', '/diagnostics/log', {
      entries: [
        { event: 'probe_failed', level: 'error', fields: { note: 'zq-probe', html: '<b>bold</b><img src=x onerror=alert(1)>' } },
        { event: 'probe_noted', level: 'info', fields: { note: 'zq-probe' } },
      ],
    });
    assert.equal(seeded.status, 200);
    const [failed, noted] = await backendEvents(shell, 'zq-probe');
    assert.deepEqual([failed.event, noted.event], ['probe_failed', 'probe_noted']);

    const lines = () => logList().locator('.line');
    const search = page.getByPlaceholder('Search events…');
    await search.focus();
    await page.keyboard.type('zq-probe', { delay: 5 });
    await waitUntil(async () => (await lines().count()) === 2, 60_000, 'the two seeded lines');
    const first = lines().first();
    assert.equal(await first.locator('.ts').textContent(), failed.ts.slice(11, 23));
    assert.match((await first.textContent()) ?? '', /ERROR\s*frontend\s*probe_failed/);
    assert.equal(await logList().locator('b, img').count(), 0, 'a logged value never becomes markup');
    assert.match((await first.textContent()) ?? '', /<b>bold<\/b><img src=x onerror=alert\(1\)>/);

    await page.getByLabel('Log level').selectOption({ label: 'Errors' });
    await waitUntil(async () => (await lines().count()) === 1, 60_000, 'errors only');
    await page.getByLabel('Log source').selectOption({ label: 'Backend' });
    await logList().getByText('No events match.').waitFor();
    await page.getByLabel('Log source').selectOption({ label: 'UI' });
    await waitUntil(async () => (await lines().count()) === 1, 60_000, 'the UI error');
    await page.getByLabel('Log level').selectOption({ label: 'All levels' });
    await waitUntil(async () => (await lines().count()) === 2, 60_000, 'both UI lines');

    // Local time: the same instant 5 h 30 min later on the clock, in the same shape.
    const zone = page.getByRole('switch', { name: /^Times in/ });
    assert.equal((await zone.locator('..').textContent())?.trim(), 'Times in UTC');
    await zone.check();
    const shifted = new Date(Date.parse(failed.ts) + 330 * 60_000).toISOString().slice(11, 23);
    await waitUntil(async () => (await first.locator('.ts').textContent()) === shifted, 60_000, 'the local time');
    assert.match((await zone.locator('..').textContent())?.trim() ?? '', /^Times in (GMT\+5:30|IST)$/);
    assert.equal(await page.evaluate(() => localStorage.getItem('diagnostics.logTimeLocal.v1')), 'true');
    await search.fill('');
    await waitUntil(async () => (await lines().count()) > 2, 60_000, 'every line back');

    await saveScreenshot(page, 'diagnostics-page.png');
    // Ctrl+A inside the list selects the list only.
    await logList().focus();
    await page.keyboard.press('Control+a');
    const selected = await page.evaluate(() => window.getSelection()?.toString() ?? '');
    assert.ok(selected.includes('probe_failed'));
    assert.ok(!selected.includes('Logs & Diagnostics'));
  });

  test('Export saves a bundle, says where and shows it in the file manager', async () => {
    await openDiagnosticsPage(page);
    await page.getByRole('button', { name: 'Export log bundle…' }).click();
    const status = page.locator('.export-status');
    await waitUntil(async () => /^Saved to /.test((await status.textContent().catch(() => '')) ?? ''), 60_000, 'the saved bundle');
    const saved = ((await status.textContent()) ?? '').replace(/^Saved to /, '');
    assert.match(path.basename(saved), /^brelvo-logs-\d{8}-\d{6}\.zip$/);
    assert.ok(existsSync(saved), saved);
    await waitUntil(() => shell.lines.some((l) => l.host === 'reveal' && l.path === saved), 60_000, 'reveal_path');
  });

  test('feedback from the header by keyboard: blank text cannot be sent; the mail names the bundle', async () => {
    const header = page.getByRole('button', { name: 'Send feedback or report a bug' });
    await header.focus();
    await page.keyboard.press('Enter');
    const fb = page.getByTestId('feedback-dialog');
    await fb.waitFor();
    assert.equal(await fb.getByRole('heading').textContent(), 'Report a bug');
    await fb.getByText(`This opens a pre-filled email to ${SUPPORT} in your mail app`).waitFor();
    // Escape closes it and gives the focus back.
    await page.keyboard.press('Escape');
    await fb.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Send feedback or report a bug');

    await page.keyboard.press('Enter');
    await fb.waitFor();
    const box = fb.getByPlaceholder('What happened, and what did you expect instead?');
    assert.equal(await box.inputValue(), '', 'each opening starts empty');
    await box.fill('   ');
    const send = fb.getByRole('button', { name: 'Export logs & email…' });
    assert.ok(await send.isDisabled());
    await box.fill('The board froze & then? 100%');
    await saveScreenshot(page, 'feedback-dialog.png');
    await send.focus();
    await page.keyboard.press('Enter');
    await fb.waitFor({ state: 'detached' });
    const mail = await waitUntil(() => shell.opened.find((u) => u.startsWith('mailto:')), 60_000, 'the mail');
    const [address, query] = mail.slice('mailto:'.length).split('?');
    assert.equal(address, SUPPORT);
    const params = new URLSearchParams(query.replace(/\+/g, '%2B'));
    assert.equal(params.get('subject'), '[Brelvo] Bug report');
    const body = params.get('body');
    const bundle = body.match(/revealed:\n(.+)\n$/)?.[1];
    assert.equal(body, `What happened / what I expected:\nThe board froze & then? 100%\n\nPlease attach the log bundle that was just revealed:\n${bundle}\n`);
    assert.ok(existsSync(bundle), bundle);
    // the file manager is asked after the mail, without waiting for it
    await waitUntil(() => shell.lines.some((l) => l.host === 'reveal' && l.path === bundle), 60_000, 'reveal_path');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Send feedback or report a bug');
    assert.deepEqual(problems, []);
  });
});

describe('a backend that dies: restored closes the dialog, a give-up opens it', () => {
  let queueDir;
  let shell;
  let page;
  let problems;
  const dialog = () => page.getByTestId('crash-dialog');
  const backendPid = async () => {
    const r = await shell.command('get_backend_info');
    return r.ok ? r.value.pid : null;
  };
  const seen = (event) => shell.lines.filter((l) => l.event === event).length;

  before(async () => {
    queueDir = mkdtempSync(path.join(tmpdir(), 'brelvo-queue-'));
    const queue = path.join(queueDir, 'queue.json');
    writeFileSync(queue, JSON.stringify([seedTask({ id: 'a000000000000001', task: 'Send the minutes' })]));
    ({ shell, page, problems } = await openShellPage({
      crashReports: { 'crash-20250301-090000000.json': report('engine_died') },
      config: { queue_path: queue },
    }));
  });
  after(async () => {
    await page?.context().close();
    await shell?.stop();
    if (queueDir) rmSync(queueDir, { recursive: true, force: true });
  });

  /** Kills the running backend and waits for the supervisor's answer to that death. */
  async function kill(expectRestore) {
    const pid = await waitUntil(backendPid, 60_000, 'a running backend');
    const restoredBefore = seen('backend-restored');
    process.kill(pid, 'SIGKILL');
    if (expectRestore) await waitUntil(() => seen('backend-restored') > restoredBefore, 60_000, 'backend-restored');
    else await waitUntil(() => seen('sidecar-died') === 1, 60_000, 'sidecar-died');
  }

  test('"backend-restored" closes the dialog without acknowledging anything', async () => {
    await dialog().waitFor();
    assert.match((await dialog().textContent()) ?? '', /The app didn't shut down cleanly last time\./);
    await kill(true);
    await dialog().waitFor({ state: 'detached' });
    assert.equal(shell.calls.filter((c) => c.cmd === 'acknowledge_crash').length, 0);
    assert.deepEqual(crashFiles(shell), ['crash-20250301-090000000.json']);
  });

  test('the give-up opens it; Escape gives the focus back; the log feed fails and the desktop exports', async () => {
    await kill(true);
    await kill(true);
    const settingsButton = page.getByRole('button', { name: 'Settings' });
    await settingsButton.focus();
    await kill(false);
    await dialog().waitFor();
    assert.match((await dialog().textContent()) ?? '', /The app's background service stopped unexpectedly\./);
    await page.keyboard.press('Escape');
    await dialog().waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Settings');
    await waitUntil(() => crashFiles(shell).length === 2 && crashFiles(shell).every((n) => n.endsWith('.ack')), 60_000, 'both reports acknowledged');

    // The banner stays once the dialog is gone; its Quit asks the window to close, the program's quit.
    const banner = page.getByRole('alert').filter({ has: page.getByRole('button', { name: 'Quit' }) });
    await banner.waitFor();
    assert.equal((await banner.locator('span').textContent()).trim(), GONE);
    await page.evaluate(() => {
      window.__closeAsked = 0;
      window.close = () => (window.__closeAsked += 1);
    });
    await banner.getByRole('button', { name: 'Quit' }).click();
    assert.equal(await page.evaluate(() => window.__closeAsked), 1);

    // What failed for want of a backend says the same, not the shell's "backend not ready".
    await openDiagnosticsPage(page);
    await page.getByText(`Couldn't load logs: ${GONE}`).waitFor();
    assert.equal(await page.getByText('backend not ready').count(), 0);
    await page.getByRole('button', { name: 'Done' }).click();
    await page.locator('[data-task-id="a000000000000001"]').getByRole('button', { name: 'Approve' }).click();
    await page.getByRole('alert').filter({ hasText: `Could not change status: ${GONE}` }).waitFor();
    await banner.waitFor();
    await openDiagnosticsPage(page);
    await page.getByRole('button', { name: 'Export log bundle…' }).click();
    const status = page.locator('.export-status');
    await waitUntil(async () => /^Saved to /.test((await status.textContent().catch(() => '')) ?? ''), 60_000, 'the desktop bundle');
    const saved = ((await status.textContent()) ?? '').replace(/^Saved to /, '');
    assert.ok(existsSync(saved), saved);
    assert.match(path.basename(saved), /^brelvo-logs-\d{8}-\d{6}\.zip$/);
    assert.ok(shell.calls.some((c) => c.cmd === 'export_diagnostics_bundle'));
    await waitUntil(() => shell.lines.some((l) => l.host === 'reveal' && l.path === saved), 60_000, 'reveal_path');
    assert.deepEqual(problems.filter((p) => !/backend not ready|was not restarted/.test(p)), []);
  });
});

describe('an unclean end while the release notes are due: the crash dialog first, the notes after it', () => {
  let shell;
  let page;
  let problems;
  const dialog = () => page.getByTestId('crash-dialog');
  const notes = () => page.getByRole('dialog', { name: "What's new" });

  before(async () => {
    // The earlier run left its lock and no report: a process killed from outside, or one whose
    // crash handler never ran. The version is due its notes (no version seen in this profile).
    shell = await startShell({
      supportEmail: SUPPORT,
      crashReports: { 'session.lock': { pid: 1, started_at: '2025-03-01T09:00:00Z' } },
    });
    // The crash check answers once the version has been read: the notes could open by then.
    let versionRead;
    const versionAnswered = new Promise((resolve) => (versionRead = resolve));
    ({ page, problems } = await openPage(browser, site.url, async (cmd, args) => {
      if (cmd === 'crash_state') await versionAnswered;
      const value = await shell.bridge(cmd, args);
      if (cmd === 'plugin:app|version') versionRead();
      return value;
    }, { whatsNew: true }));
    await page.addInitScript(() => {
      window.__dialogsTogether = false;
      new MutationObserver(() => {
        if (document.querySelector('[data-testid="crash-dialog"]') && document.querySelector('[aria-label="What\'s new"]'))
          window.__dialogsTogether = true;
      }).observe(document, { childList: true, subtree: true });
    });
    forwardEvents(shell, page);
    await page.goto(site.url);
    await page.getByRole('button', { name: 'Settings' }).waitFor();
  });
  after(async () => {
    await page?.context().close();
    await shell?.stop();
  });

  test('the release notes wait until the crash dialog is answered', async () => {
    await dialog().waitFor();
    assert.match((await dialog().textContent()) ?? '', /The app didn't shut down cleanly last time\./);
    await dialog().getByRole('button', { name: 'Not now' }).click();
    await dialog().waitFor({ state: 'detached' });
    await notes().waitFor();
    assert.equal(await page.evaluate(() => window.__dialogsTogether), false, 'the notes opened over the crash dialog');
    await notes().getByRole('button', { name: 'Got it' }).click();
    await notes().waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => localStorage.getItem('whatsNewSeenVersion')), '3.0.2');
    assert.deepEqual(problems, []);
  });
});

describe('feedback in a build without a support address', () => {
  let shell;
  let page;
  let problems;

  before(async () => {
    ({ shell, page, problems } = await openShellPage({ supportEmail: '' }));
  });
  after(async () => {
    await page?.context().close();
    await shell?.stop();
  });

  test('"Export logs…" saves the bundle and names it; the text stays to be copied', async () => {
    await page.getByRole('button', { name: 'Send feedback or report a bug' }).click();
    const fb = page.getByTestId('feedback-dialog');
    await fb.getByTestId('no-support-address').waitFor();
    const box = fb.getByPlaceholder('What happened, and what did you expect instead?');
    const copy = fb.getByRole('button', { name: 'Copy', exact: true });
    assert.ok(await copy.isDisabled(), 'nothing typed: nothing to copy');
    await box.fill('The board froze after a sync');
    await fb.getByRole('button', { name: 'Export logs…' }).click();
    const status = fb.getByRole('status');
    await waitUntil(async () => /^Saved to \//.test((await status.textContent().catch(() => '')) ?? ''), 30_000, 'the saved path');
    const saved = (await status.textContent()).replace(/^Saved to /, '');
    assert.ok(existsSync(saved), saved);
    assert.match(path.basename(saved), /^brelvo-logs-\d{8}-\d{6}\.zip$/);
    // The backend's own export route made it; no mail was opened.
    assert.ok(shell.calls.some((c) => c.cmd === 'backend_request' && c.args.path === '/diagnostics/export'));
    assert.deepEqual(shell.opened, []);
    assert.equal(await box.inputValue(), 'The board froze after a sync');

    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(site.url).origin });
    await copy.click();
    await waitUntil(async () => (await page.evaluate(() => navigator.clipboard.readText())) === 'The board froze after a sync', 60_000, 'the copied text');
    assert.ok(await fb.isVisible());
    assert.deepEqual(problems, []);
  });
});

describe('the crash dialog exports and says where', () => {
  let shell;
  let page;
  let problems;
  const dialog = () => page.getByTestId('crash-dialog');

  before(async () => {
    ({ shell, page, problems } = await openShellPage({ crashReports: { 'crash-20250301-090000000.json': report('panic') } }));
  });
  after(async () => {
    await page?.context().close();
    await shell?.stop();
  });

  test('"Export & email…" keeps the dialog open on the saved path; "Done" closes and acknowledges', async () => {
    await dialog().waitFor();
    await dialog().getByRole('button', { name: 'Export & email…' }).click();
    const status = dialog().getByRole('status');
    await waitUntil(async () => /^Saved to \//.test((await status.textContent().catch(() => '')) ?? ''), 60_000, 'the saved path in the dialog');
    const saved = (await status.textContent()).replace(/^Saved to /, '');
    assert.ok(existsSync(saved), saved);
    await waitUntil(() => shell.opened.some((u) => u.startsWith(`mailto:${SUPPORT}`) && decodeURIComponent(u).includes(saved)), 60_000, 'the mail naming the bundle');
    assert.equal(shell.calls.filter((c) => c.cmd === 'acknowledge_crash').length, 0);
    await saveScreenshot(page, 'crash-dialog-saved.png');
    // The focus moved to the button that is left to press.
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Done');
    await page.keyboard.press('Enter');
    await dialog().waitFor({ state: 'detached' });
    await waitUntil(() => crashFiles(shell).every((n) => n.endsWith('.ack')), 60_000, 'the report acknowledged');
    assert.deepEqual(problems, []);
  });
});
