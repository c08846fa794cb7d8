// Integrations (settings) and the Digest panel in headless Chromium against a real brelvo-backend
// and its real Microsoft connector. Outside services are stand-ins on 127.0.0.1: Microsoft's
// identity platform and Graph (a program of the C++ build), an OpenAI-compatible model server for
// the summaries, briefings and answers, and a private Secret Service.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { buildProgram, missingComponents, startProgram } from './fake-programs.mjs';
import { scriptedLanguageModel } from './session-jobs-fakes.mjs';
import { secretService } from './settings-fakes.mjs';
import {
  closeBrowserAndSite,
  openBrowserAndSite,
  openPage,
  saveScreenshot,
  scriptedBridge,
  startBackend,
  waitUntil,
} from './support.mjs';

const fakeMicrosoft = buildProgram('tests/fakes/brelvo-fake-microsoft');
const seedStore = buildProgram('tests/fakes/brelvo-seed-store');
const CLIENT_ID = '11111111-2222-3333-4444-555555555555';

// A zone where it is now between noon and one o'clock, so "today" and "tomorrow" hold wherever
// the clock of the machine stands.
const NOW = Math.floor(Date.now() / 1000);
const OFFSET = 12 - new Date(NOW * 1000).getUTCHours();
const ZONE = OFFSET >= 0 ? `Etc/GMT-${OFFSET}` : `Etc/GMT+${-OFFSET}`;
const iso = (epoch) => new Date(epoch * 1000).toISOString();

const MAIL_DELTA = '/v1.0/me/mailFolders/inbox/messages/delta';
const mail = (id, at, over) => ({
  id,
  receivedDateTime: iso(at),
  conversationId: `conv-${id}`,
  body: { contentType: 'text', content: over.bodyPreview },
  ...over,
});

/** The mailbox in three delta pages, one calendar event, and the links between the pages. */
const GRAPH = {
  prefixes: {
    [`${MAIL_DELTA}?$select=`]: {
      body: {
        value: [
          mail('m1', NOW - 120, {
            from: { emailAddress: { name: 'Ana', address: 'ana@example.test' } },
            subject: 'Budget <b>review</b>',
            bodyPreview: 'Could you send the numbers?',
            webLink: 'https://outlook.test/mail/1',
          }),
        ],
        '@odata.nextLink': `{base}${MAIL_DELTA}?$skiptoken=page-2`,
      },
    },
    '/v1.0/me/calendarView/delta?': {
      body: {
        value: [
          {
            id: 'e1',
            // Tomorrow morning.
            start: { dateTime: iso(NOW + 20 * 3600).replace('Z', ''), timeZone: 'UTC' },
            end: { dateTime: iso(NOW + 21 * 3600).replace('Z', ''), timeZone: 'UTC' },
            organizer: { emailAddress: { name: 'Lee', address: 'lee@example.test' } },
            bodyPreview: 'Planning',
            webLink: 'https://outlook.test/event/1',
          },
        ],
        '@odata.deltaLink': '{base}/v1.0/me/calendarView/delta?$deltatoken=cal-1',
      },
    },
  },
  targets: {
    [`${MAIL_DELTA}?$skiptoken=page-2`]: {
      body: {
        value: [
          // A link the interface must never open.
          mail('m2', NOW - 8 * 86_400, { from: { emailAddress: { address: 'news@example.test' } }, bodyPreview: 'Weekly newsletter…', webLink: 'file:///x' }),
          { id: 'm0', '@removed': { reason: 'deleted' } },
        ],
        '@odata.nextLink': `{base}${MAIL_DELTA}?$skiptoken=page-3`,
      },
    },
    [`${MAIL_DELTA}?$skiptoken=page-3`]: {
      body: {
        value: [
          mail('m3', NOW - 3600, {
            from: { emailAddress: { name: 'Ben', address: 'ben@example.test' } },
            subject: 'Lunch on Thursday',
            bodyPreview: 'Are you free?',
            webLink: 'https://outlook.test/mail/3',
          }),
        ],
        '@odata.deltaLink': `{base}${MAIL_DELTA}?$deltatoken=mail-1`,
      },
    },
  },
};

const BRIEFING = '## Needs your attention\n- Reply to Ana — [open](https://outlook.test/mail/1)\n- [x](javascript:alert(1))\n\n<b>bold</b> <script>window.__pwned=1</script>';

/** The model's answers by what is asked: summaries and action items of Ana's mail, briefings, questions. */
function answerFor(request) {
  const text = (request.messages ?? []).map((m) => (typeof m.content === 'string' ? m.content : JSON.stringify(m.content))).join('\n');
  const about = (s) => text.includes(s);
  if (about('executive assistant')) return { text: BRIEFING };
  if (about('Question: ')) return { text: 'You owe **Ana** the Q3 numbers.' };
  if (about('extract')) return { text: about('Budget') ? '[{"task": "Send Ana the Q3 numbers"}]' : '[]' };
  if (about('Summarize')) return { text: about('Budget') ? 'Ana asks for the Q3 numbers by Friday.' : '' };
  return null;
}

let browser;
let site;
before(async () => ({ browser, site } = await openBrowserAndSite()));
after(() => closeBrowserAndSite(browser, site));

describe('integrations and digest', { skip: missingComponents([fakeMicrosoft, seedStore]) }, () => {
  let dir;
  let keyring;
  let microsoft;
  let llm;
  let backend;
  let page;
  let problems;
  const calls = [];
  const opened = [];
  const sent = (method, p) => calls.filter((c) => c.cmd === 'backend_request' && c.args.method === method && c.args.path === p);
  const card = (name) => page.getByRole('article', { name });
  const nav = (label) => page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button', { name: label });
  const digest = () => page.getByRole('region', { name: 'Digest' });
  const feedItems = () => digest().getByTestId('feed-item');
  const get = async (p) => JSON.parse((await backend.request('GET', p)).body);

  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), 'brelvo-integrations-'));
    keyring = await secretService(path.join(dir, 'keyring'));
    const script = path.join(dir, 'graph.json');
    writeFileSync(script, JSON.stringify(GRAPH));
    microsoft = await startProgram(fakeMicrosoft, ['--client-id', CLIENT_ID, '--script', script]);
    const authority = `http://127.0.0.1:${microsoft.fields.port}`;
    llm = await scriptedLanguageModel({ answer: answerFor });
    const store = path.join(dir, 'store.db');
    const env = { ...keyring.env, BRELVO_STORE: store, TZ: ZONE };
    // Two briefings saved earlier, for the history.
    execFileSync(seedStore, [store, `briefing:${NOW - 90_000}:The *first* one`, `briefing:${NOW - 3600}:**Older** briefing`], {
      env: { ...process.env, ...env },
    });
    backend = await startBackend({
      env: { ...env, BRELVO_MS_AUTHORITY: authority, BRELVO_GRAPH_BASE: `${authority}/v1.0` },
      config: { llm: { provider: 'openai_compatible', base_url: llm.url, model: 'fake-small' } },
    });
    const bridge = async (cmd, args) => {
      calls.push({ cmd, args });
      if (cmd === 'plugin:opener|open_url') {
        opened.push(args.url);
        return null;
      }
      if (cmd.startsWith('plugin:global-shortcut|')) return null;
      return backend.bridge(cmd, args);
    };
    ({ page, problems } = await openPage(browser, site.url, bridge, { timezoneId: ZONE }));
    await page.goto(site.url);
    await page.getByRole('button', { name: 'Settings' }).waitFor();
    await page.getByRole('button', { name: 'Settings' }).click();
    await nav('Integrations').click();
  });

  after(async () => {
    await page?.context().close();
    await backend?.stop();
    await microsoft?.stop();
    await llm?.close();
    keyring?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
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
    const stored = (await get('/integrations')).integrations;
    assert.deepEqual(stored.map((i) => [i.provider, i.display_name, i.capabilities]), [['msgraph', 'Work mail', ['email', 'calendar']]]);
    const text = await card('Work mail').textContent();
    assert.match(text, /Microsoft 365/);
    assert.match(text, /Needs access/);
    assert.match(text, /Last sync: never/);
    assert.equal(await page.getByTestId('no-integrations').count(), 0);
  });

  test('the Microsoft setup is saved; Grant access opens the sign-in, which completes in the browser', async () => {
    await page.getByRole('button', { name: /Microsoft account setup/ }).focus();
    await page.keyboard.press('Enter');
    await page.getByLabel('Application (client) ID').fill(` ${CLIENT_ID} `);
    await page.getByLabel('Tenant').fill('');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Saved', { exact: true }).waitFor();
    assert.deepEqual(backend.readConfig().provider_auth?.msgraph, { client_id: CLIENT_ID, tenant: 'common' });

    await card('Work mail').getByRole('button', { name: 'Grant access' }).click();
    await waitUntil(() => opened.length === 1, 60_000, 'the sign-in address opened');
    const authorize = new URL(opened[0]);
    assert.equal(`${authorize.origin}${authorize.pathname}`, `http://127.0.0.1:${microsoft.fields.port}/common/oauth2/v2.0/authorize`);
    assert.equal(authorize.searchParams.get('client_id'), CLIENT_ID);
    assert.ok(await card('Work mail').getByRole('button', { name: 'Sync now' }).isDisabled(), 'busy while signing in');
    // The user's browser follows the sign-in back to the backend, which trades the code for tokens.
    const landed = await fetch(opened[0]);
    assert.equal(landed.status, 200, await landed.text());
    await card('Work mail').getByText('Connected', { exact: true }).waitFor();
    assert.ok(await card('Work mail').getByRole('button', { name: 'Granted' }).isDisabled());
    assert.ok(!(await card('Work mail').getByRole('button', { name: 'Sync now' }).isDisabled()));
  });

  test('Sync now reads every page of the mailbox and the calendar; pause and resume', async () => {
    await card('Work mail').getByRole('button', { name: 'Sync now' }).click();
    await card('Work mail').getByText('Last sync: just now').waitFor();
    await waitUntil(async () => !(await card('Work mail').getByRole('button', { name: 'Sync now' }).isDisabled()), 60_000, 'sync done');
    const items = (await get('/integrations/items?limit=100')).items;
    // Newest first: the event tomorrow, then the mail of all three pages; the removed one is no item.
    assert.deepEqual(
      items.map((i) => [i.capability, i.author, i.subject ?? i.preview]),
      [
        ['calendar', 'lee@example.test', 'Planning'],
        ['email', 'ana@example.test', 'Budget <b>review</b>'],
        ['email', 'ben@example.test', 'Lunch on Thursday'],
        ['email', 'news@example.test', 'Weekly newsletter…'],
      ],
    );

    await card('Work mail').getByRole('button', { name: 'Pause' }).click();
    await card('Work mail').getByText('Paused', { exact: true }).waitFor();
    await card('Work mail').getByRole('button', { name: 'Resume' }).click();
    await card('Work mail').getByText('Connected', { exact: true }).waitFor();
  });

  test('the edit form saves exclusions and zero days; a machine without the mail apps lists no calendars', async () => {
    await page.getByRole('button', { name: '+ Add integration' }).click();
    const form = page.getByRole('form', { name: 'Add integration' });
    await form.getByLabel('Name').fill('Mac mail');
    await form.getByRole('button', { name: 'Connect' }).click();
    const mac = card('Mac mail');
    await mac.waitFor();
    await mac.getByRole('button', { name: 'Edit settings' }).click();
    const edit = page.getByRole('form', { name: 'Edit Mac mail' });
    await edit.getByText(/^No calendars found\./).waitFor();
    assert.equal(await edit.getByLabel('Calendar: days back').inputValue(), '7');
    await edit.getByLabel('Exclude senders').fill('noreply@\n  news@  \n\n');
    await edit.getByLabel('Calendar: days back').fill('0');
    await edit.getByLabel('Calendar: days forward').fill('');
    await saveScreenshot(page, 'integration-card.png');
    await edit.getByRole('button', { name: 'Save' }).click();
    await edit.waitFor({ state: 'detached' });
    const stored = (await get('/integrations')).integrations.find((i) => i.display_name === 'Mac mail');
    assert.equal(stored.provider, 'local_outlook');
    assert.deepEqual(stored.config, {
      exclude_senders: ['noreply@', 'news@'],
      mail_app: 'Mail',
      mail_limit: 100,
      calendar_back_days: 0,
      calendar_forward_days: 30,
    });

    await mac.getByRole('button', { name: 'Edit settings' }).click();
    assert.equal(await page.getByRole('form', { name: 'Edit Mac mail' }).getByLabel('Exclude senders').inputValue(), 'noreply@\nnews@');
    await page.getByRole('form', { name: 'Edit Mac mail' }).getByRole('button', { name: 'Cancel' }).click();
  });

  test('Digest: the synced feed, its filters and links, by keyboard', async () => {
    await page.getByRole('button', { name: 'Digest' }).click();
    await waitUntil(async () => (await feedItems().count()) === 4, 60_000, 'four items');
    const first = feedItems().filter({ hasText: 'ana@example.test' });
    assert.equal(await first.locator('b').count(), 0, 'a subject is text');
    assert.match(await first.textContent(), /Budget <b>review<\/b>/);
    assert.match(await first.textContent(), /Ana asks for the Q3 numbers by Friday\./);
    assert.doesNotMatch(await first.textContent(), /Could you send the numbers\?/, 'the summary replaces the preview');
    assert.match(await first.textContent(), /Action items\s*pending\s*Send Ana the Q3 numbers/);
    // The action item is a real task of the queue, linked back to the mail.
    const task = (await get('/tasks')).tasks.find((t) => t.task === 'Send Ana the Q3 numbers');
    assert.equal(task?.link, 'https://outlook.test/mail/1');

    await digest().getByRole('button', { name: 'Calendar' }).focus();
    await page.keyboard.press('Enter');
    await waitUntil(async () => (await feedItems().count()) === 1, 60_000, 'the calendar item');
    const event = feedItems().first();
    assert.match(await event.textContent(), /\(untitled event\)/);
    assert.doesNotMatch(await event.locator('.age').textContent(), /ago|just now/, 'a future event shows its date and time');
    await event.getByRole('button', { name: 'Open' }).click();
    // the opener's call reaches this side after the click has returned
    await waitUntil(() => opened.at(-1) === 'https://outlook.test/event/1', 60_000, 'the event opened');

    await digest().getByRole('button', { name: 'Email' }).click();
    await waitUntil(async () => (await feedItems().count()) === 3, 60_000, 'three emails');
    assert.ok(sent('GET', '/integrations/items?limit=100&capability=email').length > 0);
    const old = feedItems().nth(2);
    assert.match(await old.textContent(), /\(no subject\)/);
    assert.equal(await old.getByRole('button', { name: 'Open' }).count(), 0, 'file: links get no Open');
    await feedItems().filter({ hasText: 'ana@example.test' }).getByRole('button', { name: 'Open' }).click();
    await waitUntil(() => opened.at(-1) === 'https://outlook.test/mail/1', 60_000, 'the mail opened');
    await digest().getByRole('button', { name: 'All' }).click();
    await waitUntil(async () => (await feedItems().count()) === 4, 60_000, 'all items');
  });

  test('Digest: a briefing from the model rendered safely, its links opened, the history', async () => {
    const asked = llm.requests.length;
    await digest().getByRole('button', { name: 'Generate' }).click();
    const briefing = digest().getByTestId('briefing');
    await briefing.waitFor();
    assert.equal(await briefing.getByRole('heading', { name: 'Needs your attention' }).count(), 1);
    // Today's briefing: the two mails since yesterday evening and tomorrow morning's event.
    assert.equal((await digest().getByTestId('briefing-count').textContent()).trim(), 'across 3 items');
    const prompt = llm.requests.slice(asked).map((r) => JSON.stringify(r.messages)).find((m) => m.includes('executive assistant'));
    assert.ok(prompt, 'the briefing was asked of the model');
    assert.match(prompt, /Budget <b>review<\/b>/);
    assert.match(prompt, /Lunch on Thursday/);
    assert.match(prompt, /Planning/);
    assert.doesNotMatch(prompt, /Weekly newsletter/, 'last week is not today');
    assert.equal(await briefing.locator('a[href^="javascript:"]').count(), 0);
    assert.equal(await briefing.locator('script').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    const opens = opened.length;
    await briefing.getByRole('link', { name: 'open' }).click();
    await waitUntil(() => opened.length > opens, 60_000, 'the briefing link opened');
    assert.equal(opened.at(-1), 'https://outlook.test/mail/1');
    assert.equal(page.url(), site.url, 'the page never follows a link itself');
    assert.deepEqual(JSON.parse(sent('POST', '/integrations/digest').at(-1).args.body), { period: 'today' });

    await digest().getByRole('button', { name: 'Yesterday' }).click();
    await waitUntil(() => JSON.parse(sent('POST', '/integrations/digest').at(-1).args.body).period === 'yesterday', 60_000, 'the period asked');
    await waitUntil(async () => !(await digest().getByRole('button', { name: 'Generate' }).isDisabled()), 60_000, 'briefing done');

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
    await digest().getByRole('button', { name: 'Today' }).click();
    await waitUntil(async () => !(await digest().getByRole('button', { name: 'Generate' }).isDisabled()), 60_000, 'briefing done');
    const field = digest().getByLabel('Question');
    assert.ok(await digest().getByRole('button', { name: 'Ask' }).isDisabled(), 'a blank question cannot be sent');
    await field.fill('What do I owe Ana?');
    await field.press('Enter');
    const answer = digest().getByTestId('ask-answer');
    await answer.waitFor();
    assert.equal(await answer.locator('strong').textContent(), 'Ana');
    assert.deepEqual(JSON.parse(sent('POST', '/integrations/ask').at(-1).args.body), { question: 'What do I owe Ana?', period: 'week' });
    const question = llm.requests.map((r) => JSON.stringify(r.messages)).find((m) => m.includes('What do I owe Ana?'));
    assert.match(question, /Send Ana the Q3 numbers|Q3 numbers/);
    await saveScreenshot(page, 'digest.png');
  });

  test('Digest: the sync button syncs every account; removing them empties the feed', async () => {
    await digest().getByRole('button', { name: 'Sync connectors now and refresh the feed' }).click();
    await waitUntil(() => sent('POST', '/sync').length === 1, 60_000, 'the sync');
    await waitUntil(async () => !(await digest().getByRole('button', { name: 'Sync connectors now and refresh the feed' }).isDisabled()), 60_000, 'the refresh');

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
    assert.deepEqual((await get('/integrations/items?limit=100')).items, []);
    await page.getByRole('button', { name: 'Digest' }).click();
    await digest().getByRole('button', { name: 'All' }).click();
    await digest().getByTestId('feed-empty').waitFor();
    assert.match(await digest().getByTestId('feed-empty').textContent(), /Nothing here yet\./);
    assert.deepEqual(problems, []);
  });
});


// Answers this machine's backend cannot give: refusals of a healthy backend, and the calendars of
// the mail apps of another system.
describe('integrations and digest, scripted', () => {
  test('a refused resume and a refused feed show in their red boxes', async () => {
    const paused = {
      instance_id: 'msgraph-1',
      provider: 'msgraph',
      display_name: 'Work mail',
      capabilities: ['email'],
      sync_interval_min: 10,
      config: {},
      auth_ref: null,
      paused: true,
      created_at: 1,
      updated_at: 1,
      health: { status: 'paused', detail: 'paused', capabilities: { email: null } },
    };
    let resumes = 0;
    const { bridge } = scriptedBridge({
      routes: {
        'GET /health': { body: { ok: true } },
        'GET /tasks': { body: { tasks: [] } },
        'GET /integrations/providers': { body: { providers: [{ provider: 'msgraph', label: 'Microsoft 365', capabilities: ['email'] }] } },
        'GET /integrations': { body: { integrations: [paused] } },
        // Refused once, then resumed.
        'POST /integrations/msgraph-1/resume': () =>
          resumes++ === 0
            ? { status: 503, body: JSON.stringify({ detail: 'the sync engine is stopping' }) }
            : { status: 200, body: JSON.stringify({ ...paused, paused: false, health: { status: 'ok', detail: 'connected', capabilities: { email: null } } }) },
        'GET /integrations/items?limit=100': { status: 500, body: { detail: 'the connector store is locked' } },
        'GET /integrations/briefings': { body: { briefings: [] } },
      },
    });
    const { page, context } = await openPage(browser, site.url, async (cmd, args) => (cmd.startsWith('plugin:') ? null : bridge(cmd, args)));
    try {
      await page.goto(site.url);
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button', { name: 'Integrations' }).click();
      await page.getByRole('article', { name: 'Work mail' }).getByRole('button', { name: 'Resume' }).click();
      const box = page.getByTestId('integrations-error');
      await box.waitFor();
      assert.equal((await box.textContent()).trim(), '503 {"detail":"the sync engine is stopping"}');
      assert.equal(await box.getAttribute('role'), 'alert');
      await page.getByRole('article', { name: 'Work mail' }).getByRole('button', { name: 'Resume' }).click();
      await box.waitFor({ state: 'detached' });

      await page.getByRole('button', { name: 'Digest' }).click();
      const feed = page.getByRole('region', { name: 'Digest' }).getByTestId('feed-error');
      await feed.waitFor();
      assert.equal((await feed.textContent()).trim(), '500 {"detail":"the connector store is locked"}');
    } finally {
      await context.close();
    }
  });

  test('two calendars of one name in two accounts are chosen together', async () => {
    const mac = {
      instance_id: 'local_outlook-1',
      provider: 'local_outlook',
      display_name: 'Mac mail',
      capabilities: ['email', 'calendar'],
      sync_interval_min: 10,
      config: {},
      auth_ref: null,
      paused: false,
      created_at: 1,
      updated_at: 1,
      health: { status: 'ok', detail: 'connected', capabilities: { email: null, calendar: null } },
    };
    const patches = [];
    const { bridge } = scriptedBridge({
      routes: {
        'GET /health': { body: { ok: true } },
        'GET /tasks': { body: { tasks: [] } },
        'GET /integrations/providers': { body: { providers: [{ provider: 'local_outlook', label: 'Mail & Calendar (this computer)', capabilities: ['email', 'calendar'] }] } },
        'GET /integrations': { body: { integrations: [mac] } },
        'GET /integrations/local_outlook-1/sources': {
          body: { accounts: ['Work', 'Home'], calendars: [{ account: 'Work', name: 'Team' }, { account: 'Home', name: 'Team' }, { account: null, name: 'Birthdays' }] },
        },
        'PATCH /integrations/local_outlook-1': (args) => {
          patches.push(JSON.parse(args.body));
          return { status: 200, body: JSON.stringify(mac) };
        },
      },
    });
    const { page, context } = await openPage(browser, site.url, async (cmd, args) => (cmd.startsWith('plugin:') ? null : bridge(cmd, args)));
    try {
      await page.goto(site.url);
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button', { name: 'Integrations' }).click();
      await page.getByRole('article', { name: 'Mac mail' }).getByRole('button', { name: 'Edit settings' }).click();
      const edit = page.getByRole('form', { name: 'Edit Mac mail' });
      await edit.getByRole('button', { name: 'Work', exact: true }).waitFor();
      await edit.getByRole('button', { name: 'Team' }).first().click();
      assert.deepEqual(await edit.getByRole('button', { name: 'Team' }).evaluateAll((els) => els.map((e) => e.getAttribute('aria-pressed'))), ['true', 'true']);
      assert.equal(await edit.getByRole('button', { name: 'Birthdays' }).getAttribute('aria-pressed'), 'false');
      assert.match(await edit.textContent(), /Other/);
      await edit.getByRole('button', { name: 'Save' }).click();
      await edit.waitFor({ state: 'detached' });
      assert.deepEqual(patches.at(-1).config.calendars, ['Team']);
    } finally {
      await context.close();
    }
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
    await page.getByRole('button', { name: 'Settings' }).waitFor();
  });

  after(async () => {
    await page?.context().close();
    await backend?.stop();
  });

  test('the empty board, an empty Digest and local mail where this system has none', async () => {
    await page.getByText('No tasks yet. Record a meeting and its action items appear here.').waitFor();

    await page.getByRole('button', { name: 'Digest' }).click();
    const briefing = page.getByTestId('briefing-card');
    await briefing.getByRole('button', { name: 'Generate' }).click();
    await briefing.getByTestId('briefing-empty').waitFor();
    assert.equal(await briefing.getByTestId('briefing-empty').textContent(), 'Nothing synced for this period yet.');

    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button', { name: 'Integrations' }).click();
    const card = page.getByRole('article', { name: 'This computer' });
    const sync = card.getByRole('button', { name: 'Sync now' });
    await sync.click();
    // The sync's failure ends the wait and its reason is on the card, not only in a tooltip.
    const reason = card.getByTestId('capability-error');
    await reason.waitFor();
    assert.equal(await reason.textContent(), 'Email: local Outlook mail is not supported on linux yet');
    await waitUntil(() => sync.isEnabled(), 60_000, 'Sync now enabled again');
    assert.deepEqual(problems, []);
  });
});

describe('synced mail that cannot be read', { skip: missingComponents([seedStore]) }, () => {
  test('the feed and the briefing count it and say why', async () => {
    const dir = mkdtempSync(path.join(tmpdir(), 'brelvo-unreadable-'));
    const fileMode = { DBUS_SESSION_BUS_ADDRESS: '', XDG_RUNTIME_DIR: dir };
    const store = path.join(dir, 'store.db');
    // Written under another install's content key: this backend's secrets hold none.
    execFileSync(seedStore, [store, `mail:${NOW - 600}:Budget`, `mail:${NOW - 300}:Plan`], {
      env: { ...process.env, ...fileMode, BRELVO_CONFIG: path.join(dir, 'other', 'config.json') },
    });
    const backend = await startBackend({ env: { ...fileMode, BRELVO_STORE: store, TZ: ZONE } });
    const { page, problems } = await openPage(browser, site.url, (cmd, args) => backend.bridge(cmd, args), {
      timezoneId: ZONE,
    });
    try {
      await page.goto(site.url);
      await page.getByRole('button', { name: 'Digest' }).click();
      const digest = page.getByRole('region', { name: 'Digest' });
      const feedNotice = digest.getByTestId('feed-unreadable');
      await feedNotice.waitFor();
      assert.match(await feedNotice.textContent(), /^2 synced items could not be read: the content key is missing from /);
      assert.equal(await digest.getByTestId('feed-empty').count(), 0, 'no advice to connect an account');

      const briefing = page.getByTestId('briefing-card');
      await briefing.getByRole('button', { name: 'Generate' }).click();
      const briefingNotice = briefing.getByTestId('briefing-unreadable');
      await briefingNotice.waitFor();
      assert.equal(await briefingNotice.textContent(), await feedNotice.textContent());
      assert.equal(await briefing.getByTestId('briefing-empty').count(), 0);
      await saveScreenshot(page, 'digest-unreadable.png');
      assert.deepEqual(problems, []);
    } finally {
      await page.context().close();
      await backend.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
