// Integrations (settings) and the Digest panel in headless Chromium. The integration, sync, feed
// and briefing routes are answered by a stand-in in the backend's shapes; everything else goes
// to a real brelvo-backend. The Microsoft sign-in runs against an identity stand-in on 127.0.0.1.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { fakeIdentity, integrationRoutes } from './integrations-fakes.mjs';
import {
  closeBrowserAndSite,
  openBrowserAndSite,
  openPage,
  saveScreenshot,
  startBackend,
  waitUntil,
} from './support.mjs';

let browser;
let site;
before(async () => ({ browser, site } = await openBrowserAndSite()));
after(() => closeBrowserAndSite(browser, site));

describe('integrations and digest', () => {
  let backend;
  let identity;
  let fake;
  let page;
  let problems;
  const calls = [];
  const opened = [];
  const sent = (method, p) => calls.filter((c) => c.cmd === 'backend_request' && c.args.method === method && c.args.path === p);
  const card = (name) => page.getByRole('article', { name });
  const nav = (label) => page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button', { name: label });
  const digest = () => page.getByRole('region', { name: 'Digest' });
  const feedItems = () => digest().getByTestId('feed-item');

  before(async () => {
    backend = await startBackend();
    identity = await fakeIdentity((st, code) => fake.completeSignIn(st, code));
    fake = integrationRoutes({ identityUrl: identity.url });
    const bridge = async (cmd, args) => {
      calls.push({ cmd, args });
      if (cmd === 'plugin:opener|open_url') {
        opened.push(args.url);
        return null;
      }
      if (cmd.startsWith('plugin:global-shortcut|')) return null;
      if (cmd === 'backend_request') {
        const answer = fake.route(args.method, args.path, args.body ? JSON.parse(args.body) : null);
        if (answer) return answer;
      }
      return backend.bridge(cmd, args);
    };
    ({ page, problems } = await openPage(browser, site.url, bridge));
    await page.goto(site.url);
    await page.getByRole('button', { name: 'Settings' }).waitFor({ timeout: 60_000 });
    await page.getByRole('button', { name: 'Settings' }).click();
    await nav('Integrations').click();
  });

  after(async () => {
    await page?.context().close();
    await backend?.stop();
    await identity?.close();
  });

  test('an empty page, then an account added by keyboard', async () => {
    await page.getByTestId('no-integrations').waitFor();
    assert.equal((await page.getByTestId('no-integrations').textContent()).trim(), 'No integrations connected yet.');
    await page.getByRole('button', { name: '+ Add integration' }).focus();
    await page.keyboard.press('Enter');
    const form = page.getByRole('form', { name: 'Add integration' });
    assert.equal(await form.getByLabel('Provider').inputValue(), 'local_outlook');
    await form.getByLabel('Provider').selectOption('msgraph');
    const chips = form.getByRole('button', { pressed: true });
    assert.deepEqual((await chips.allTextContents()).map((t) => t.trim()), ['Email', 'Calendar', 'Messages']);
    await form.getByRole('button', { name: 'Messages' }).focus();
    await page.keyboard.press('Space');
    await form.getByLabel('Name').fill('Work mail');
    await form.getByLabel('Name').press('Enter');
    await card('Work mail').waitFor();
    assert.deepEqual(sent('POST', '/integrations').map((c) => JSON.parse(c.args.body)), [
      { provider: 'msgraph', display_name: 'Work mail', capabilities: ['email', 'calendar'] },
    ]);
    const text = await card('Work mail').textContent();
    assert.match(text, /Microsoft 365/);
    assert.match(text, /Needs access/);
    assert.match(text, /Last sync: never/);
    assert.match(text, /not connected yet — use Grant access/);
    assert.equal(await page.getByTestId('no-integrations').count(), 0);
  });

  test('the Microsoft setup is saved; Grant access opens the sign-in, which completes in the browser', async () => {
    await page.getByRole('button', { name: /Microsoft account setup/ }).focus();
    await page.keyboard.press('Enter');
    await page.getByLabel('Application (client) ID').fill(' 11111111-2222-3333-4444-555555555555 ');
    await page.getByLabel('Tenant').fill('');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Saved', { exact: true }).waitFor();
    assert.deepEqual(JSON.parse(sent('PUT', '/config/provider-auth')[0].args.body), {
      provider: 'msgraph',
      client_id: '11111111-2222-3333-4444-555555555555',
      tenant: 'common',
    });

    await card('Work mail').getByRole('button', { name: 'Grant access' }).click();
    await waitUntil(() => opened.length === 1, 10_000, 'the sign-in address opened');
    const authorize = new URL(opened[0]);
    assert.equal(authorize.origin, identity.url);
    assert.equal(authorize.searchParams.get('client_id'), '11111111-2222-3333-4444-555555555555');
    assert.ok(await card('Work mail').getByRole('button', { name: 'Sync now' }).isDisabled(), 'busy while signing in');
    // The user's browser follows the sign-in to the callback.
    const landed = await fetch(opened[0]);
    assert.equal(landed.status, 200);
    await card('Work mail').getByText('Connected', { exact: true }).waitFor({ timeout: 15_000 });
    assert.ok(await card('Work mail').getByRole('button', { name: 'Granted' }).isDisabled());
    assert.ok(!(await card('Work mail').getByRole('button', { name: 'Sync now' }).isDisabled()));
  });

  test('Sync now brings items; pause, a refused resume in the red box, resume', async () => {
    await card('Work mail').getByRole('button', { name: 'Sync now' }).click();
    await card('Work mail').getByText('Last sync: just now').waitFor({ timeout: 15_000 });
    await waitUntil(async () => !(await card('Work mail').getByRole('button', { name: 'Sync now' }).isDisabled()), 10_000, 'sync done');
    assert.equal(fake.state.items.length, 3);

    await card('Work mail').getByRole('button', { name: 'Pause' }).click();
    await card('Work mail').getByText('Paused', { exact: true }).waitFor();
    await card('Work mail').getByRole('button', { name: 'Resume' }).click();
    const box = page.getByTestId('integrations-error');
    await box.waitFor();
    assert.equal((await box.textContent()).trim(), '503 {"detail":"the sync engine is stopping"}');
    assert.equal(await box.getAttribute('role'), 'alert');
    await card('Work mail').getByRole('button', { name: 'Resume' }).click();
    await card('Work mail').getByText('Connected', { exact: true }).waitFor();
    assert.equal(await box.count(), 0, 'the next call clears the box');
  });

  test('the edit form saves exclusions, zero days and chosen calendars', async () => {
    await page.getByRole('button', { name: '+ Add integration' }).click();
    const form = page.getByRole('form', { name: 'Add integration' });
    await form.getByLabel('Name').fill('Mac mail');
    await form.getByRole('button', { name: 'Connect' }).click();
    const mac = card('Mac mail');
    await mac.waitFor();
    await mac.getByRole('button', { name: 'Edit settings' }).click();
    const edit = page.getByRole('form', { name: 'Edit Mac mail' });
    await edit.getByRole('button', { name: 'Work', exact: true }).waitFor();
    assert.equal(await edit.getByLabel('Calendar: days back').inputValue(), '7');
    await edit.getByLabel('Exclude senders').fill('noreply@\n  news@  \n\n');
    await edit.getByLabel('Calendar: days back').fill('0');
    await edit.getByLabel('Calendar: days forward').fill('');
    // Two calendars named "Team" in two accounts go together.
    await edit.getByRole('button', { name: 'Team' }).first().click();
    assert.deepEqual(await edit.getByRole('button', { name: 'Team' }).evaluateAll((els) => els.map((e) => e.getAttribute('aria-pressed'))), ['true', 'true']);
    assert.equal(await edit.getByRole('button', { name: 'Birthdays' }).getAttribute('aria-pressed'), 'false');
    assert.match(await edit.textContent(), /Other/);
    await saveScreenshot(page, 'integration-card.png');
    await edit.getByRole('button', { name: 'Save' }).click();
    await edit.waitFor({ state: 'detached' });
    const patch = fake.state.patches.at(-1);
    assert.deepEqual(patch.config, {
      exclude_senders: ['noreply@', 'news@'],
      mail_app: 'Mail',
      mail_limit: 100,
      calendar_back_days: 0,
      calendar_forward_days: 30,
      calendars: ['Team'],
    });
    assert.equal(patch.display_name, 'Mac mail');

    await mac.getByRole('button', { name: 'Edit settings' }).click();
    assert.equal(await page.getByRole('form', { name: 'Edit Mac mail' }).getByLabel('Exclude senders').inputValue(), 'noreply@\nnews@');
    await page.getByRole('form', { name: 'Edit Mac mail' }).getByRole('button', { name: 'Cancel' }).click();
  });

  test('Digest: the feed, its filters and links, by keyboard', async () => {
    await page.getByRole('button', { name: 'Digest' }).click();
    await waitUntil(async () => (await feedItems().count()) === 3, 10_000, 'three items');
    const first = feedItems().filter({ hasText: 'Ana' });
    assert.equal(await first.locator('b').count(), 0, 'a subject is text');
    assert.match(await first.textContent(), /Budget <b>review<\/b>/);
    assert.match(await first.textContent(), /Ana asks for the Q3 numbers by Friday\./);
    assert.doesNotMatch(await first.textContent(), /Could you send the numbers\?/, 'the summary replaces the preview');
    assert.match(await first.textContent(), /Action items\s*pending\s*Send Ana the Q3 numbers/);

    await digest().getByRole('button', { name: 'Calendar' }).focus();
    await page.keyboard.press('Enter');
    await waitUntil(async () => (await feedItems().count()) === 1, 10_000, 'the calendar item');
    const event = feedItems().first();
    assert.match(await event.textContent(), /\(untitled event\)/);
    assert.doesNotMatch(await event.locator('.age').textContent(), /ago|just now/, 'a future event shows its date and time');
    await event.getByRole('button', { name: 'Open' }).click();
    assert.equal(opened.at(-1), 'message:%3Cinvite-1@example.test%3E');

    await digest().getByRole('button', { name: 'Email' }).click();
    await waitUntil(async () => (await feedItems().count()) === 2, 10_000, 'two emails');
    assert.ok(sent('GET', '/integrations/items?limit=100&capability=email').length > 0);
    const old = feedItems().nth(1);
    assert.match(await old.textContent(), /\(no subject\)/);
    assert.equal(await old.getByRole('button', { name: 'Open' }).count(), 0, 'file: links get no Open');
    await feedItems().filter({ hasText: 'Ana' }).getByRole('button', { name: 'Open' }).click();
    assert.equal(opened.at(-1), 'https://outlook.test/mail/1');
    await digest().getByRole('button', { name: 'All' }).click();
    await waitUntil(async () => (await feedItems().count()) === 3, 10_000, 'all items');
  });

  test('Digest: a briefing rendered safely, its links opened, the history', async () => {
    await digest().getByRole('button', { name: 'Generate' }).click();
    const briefing = digest().getByTestId('briefing');
    await briefing.waitFor({ timeout: 15_000 });
    assert.equal(await briefing.getByRole('heading', { name: 'Needs your attention' }).count(), 1);
    assert.equal((await digest().getByTestId('briefing-count').textContent()).trim(), 'across 3 items');
    assert.equal(await briefing.locator('a[href^="javascript:"]').count(), 0);
    assert.equal(await briefing.locator('script').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await briefing.getByRole('link', { name: 'open' }).click();
    assert.equal(opened.at(-1), 'https://outlook.test/mail/1');
    assert.equal(page.url(), site.url, 'the page never follows a link itself');
    assert.deepEqual(fake.state.digestBodies.at(-1), { period: 'today' });

    await digest().getByRole('button', { name: 'Yesterday' }).click();
    await waitUntil(() => fake.state.digestBodies.at(-1).period === 'yesterday', 10_000, 'the period asked');
    await waitUntil(async () => !(await digest().getByRole('button', { name: 'Generate' }).isDisabled()), 15_000, 'briefing done');

    const rows = digest().getByRole('button', { name: /^▸ / });
    assert.equal(await rows.count(), 2);
    await rows.first().focus();
    await page.keyboard.press('Enter');
    const body = digest().getByTestId('history-body');
    await body.waitFor();
    assert.equal(await body.locator('strong').textContent(), 'Older');
    await digest().getByRole('button', { name: /^▸ / }).first().click(); // the second row
    assert.equal(await digest().getByTestId('history-body').count(), 1);
    assert.match(await digest().getByTestId('history-body').textContent(), /The first one/);
    await digest().getByRole('button', { name: /^▾ / }).click();
    await digest().getByTestId('history-body').waitFor({ state: 'detached' });
  });

  test('Digest: asking by keyboard answers from the synced items', async () => {
    const field = digest().getByLabel('Question');
    assert.ok(await digest().getByRole('button', { name: 'Ask' }).isDisabled(), 'a blank question cannot be sent');
    await field.fill('What do I owe Ana?');
    await field.press('Enter');
    const answer = digest().getByTestId('ask-answer');
    await answer.waitFor({ timeout: 15_000 });
    assert.equal(await answer.locator('strong').textContent(), 'Ana');
    assert.deepEqual(fake.state.askBodies.at(-1), { question: 'What do I owe Ana?', period: 'yesterday' });
    await saveScreenshot(page, 'digest.png');
  });

  test('Digest: the sync button, a refused feed in the red box, then the empty feed', async () => {
    await digest().getByRole('button', { name: 'Sync connectors now and refresh the feed' }).click();
    await waitUntil(() => sent('POST', '/sync').length === 1, 10_000, 'the sync');
    await waitUntil(async () => !(await digest().getByRole('button', { name: 'Sync connectors now and refresh the feed' }).isDisabled()), 60_000, 'the refresh');
    fake.state.failItems = true;
    await digest().getByRole('button', { name: 'Email' }).click();
    const box = digest().getByTestId('feed-error');
    await box.waitFor();
    assert.equal((await box.textContent()).trim(), '500 {"detail":"the connector store is locked"}');
    fake.state.failItems = false;

    // Remove both accounts (each asks first), and the feed is empty.
    await page.getByRole('button', { name: 'Settings' }).click();
    await nav('Integrations').click();
    for (const name of ['Mac mail', 'Work mail']) {
      await card(name).getByRole('button', { name: 'Remove' }).click();
      const dialog = page.getByRole('alertdialog');
      await dialog.waitFor();
      assert.match(await dialog.textContent(), /items synced from it are deleted/);
      await dialog.getByRole('button', { name: 'Remove' }).click();
      await card(name).waitFor({ state: 'detached' });
    }
    await page.getByTestId('no-integrations').waitFor();
    await page.getByRole('button', { name: 'Digest' }).click();
    await digest().getByRole('button', { name: 'All' }).click();
    await digest().getByTestId('feed-empty').waitFor();
    assert.match(await digest().getByTestId('feed-empty').textContent(), /Nothing here yet\./);
    assert.deepEqual(problems, []);
  });
});

describe('plain words where nothing can happen yet, against the real backend alone', () => {
  let backend;
  let page;
  let problems;

  before(async () => {
    backend = await startBackend();
    const created = await backend.request(
      'POST',
      '/integrations',
      JSON.stringify({ provider: 'local_outlook', display_name: 'This computer', capabilities: ['email'] }),
    );
    assert.equal(created.status, 200, created.body);
    const bridge = async (cmd, args) => (cmd.startsWith('plugin:global-shortcut|') ? null : backend.bridge(cmd, args));
    ({ page, problems } = await openPage(browser, site.url, bridge));
    await page.goto(site.url);
    await page.getByRole('button', { name: 'Settings' }).waitFor({ timeout: 60_000 });
  });

  after(async () => {
    await page?.context().close();
    await backend?.stop();
  });

  test('the empty board, an empty Digest and local mail where this system has none', async () => {
    await page.getByText('No tasks yet. Record a meeting and its action items appear here.').waitFor({ timeout: 30_000 });

    await page.getByRole('button', { name: 'Digest' }).click();
    const briefing = page.getByTestId('briefing-card');
    await briefing.getByRole('button', { name: 'Generate' }).click();
    await briefing.getByTestId('briefing-empty').waitFor({ timeout: 30_000 });
    assert.equal(await briefing.getByTestId('briefing-empty').textContent(), 'Nothing synced for this period yet.');

    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button', { name: 'Integrations' }).click();
    const card = page.getByRole('article', { name: 'This computer' });
    const sync = card.getByRole('button', { name: 'Sync now' });
    await sync.click();
    // The sync's failure ends the wait and its reason is on the card, not only in a tooltip.
    const reason = card.getByTestId('capability-error');
    await reason.waitFor({ timeout: 30_000 });
    assert.equal(await reason.textContent(), 'Email: local Outlook mail is not supported on linux yet');
    await waitUntil(() => sync.isEnabled(), 20_000, 'Sync now enabled again');
    assert.deepEqual(problems, []);
  });
});
