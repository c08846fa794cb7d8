// The computed styles of every panel view, against a real backend with a little seeded data,
// equal the ones recorded in fixtures/panel-styles.json. A change of the views' shared CSS must
// leave every element looking as before. BRELVO_RECORD_PANEL_STYLES=1 writes the fixture anew.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { closeBrowserAndSite, openBrowserAndSite, openPage, seedTask, startBackend, waitUntil } from './support.mjs';

const fixture = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures', 'panel-styles.json');
const recording = process.env.BRELVO_RECORD_PANEL_STYLES === '1';

const S1 = '20250301-090000';
const FILES = {
  'notes.json': JSON.stringify([
    { id: 'a1b2c3d4e5f6', ts: 1740819600, at: '09:00:00', label: 'Parking lot', category: 'trigger', text: 'Revisit the pricing', raw: false },
  ]),
  [`transcript-${S1}.txt`]: '[09:00:01] You: Budget review\n[09:00:05] Others: Agreed\n',
  [`session-${S1}.json`]: JSON.stringify({ id: S1, started_at: '2025-03-01T09:00:00', duration_seconds: 1200, words_total: 40 }),
  'trash/transcript-20250227-070000.txt': '[07:00:01] You: old\n',
  'trash/session-20250227-070000.json': JSON.stringify({
    id: '20250227-070000',
    started_at: '2025-02-27T07:00:00',
    deleted_at: '2025-02-28T07:00:00',
  }),
};
const TASKS = [
  seedTask({ id: 'a000000000000001', task: 'Draft the agenda' }),
  seedTask({ id: 'd000000000000001', task: 'Dropped idea', status: 'rejected' }),
];

// Values that follow the laid-out size (text widths, the window) rather than the style sheets.
const LAYOUT = new Set(['width', 'height', 'transform-origin', 'perspective-origin']);

/**
 * In the page: the computed style of `root` in full, and of every element below it the properties
 * that differ from its parent's, keyed by the path of tag names and child positions. Classes are
 * left out of the key, so renaming a class changes nothing as long as the styles stay.
 */
function captureStyles({ selector, layout }) {
  const skip = new Set(layout);
  const styleOf = (el) => {
    const cs = getComputedStyle(el);
    const out = {};
    for (let i = 0; i < cs.length; i++) {
      const name = cs[i];
      // logical properties repeat the physical ones in left-to-right horizontal text
      if (!skip.has(name) && !name.startsWith('--') && !/(^|-)(block|inline)(-|$)/.test(name))
        out[name] = cs.getPropertyValue(name);
    }
    return out;
  };
  const root = document.querySelector(selector);
  if (!root) return null;
  const styles = {};
  const walk = (el, key, parent) => {
    const own = styleOf(el);
    if (parent === null) styles[key] = own;
    else {
      const changed = {};
      for (const [name, value] of Object.entries(own)) if (parent[name] !== value) changed[name] = value;
      styles[key] = changed;
    }
    [...el.children].forEach((child, i) => walk(child, `${key}/${child.localName}[${i}]`, own));
  };
  walk(root, root.localName, null);
  return styles;
}

/** Takes the styles until two captures a frame apart agree, so transitions and loads have ended. */
async function settledStyles(page, selector) {
  let last = null;
  return waitUntil(
    async () => {
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const now = await page.evaluate(captureStyles, { selector, layout: [...LAYOUT] });
      const text = JSON.stringify(now);
      const same = now !== null && text === last;
      last = text;
      return same ? now : null;
    },
    60_000,
    `settled styles of ${selector}`,
  );
}

/** Each difference as one line: the element, the property, the recorded and the current value. */
function differences(expected, actual) {
  const lines = [];
  for (const key of new Set([...Object.keys(expected), ...Object.keys(actual)])) {
    if (!(key in actual)) lines.push(`${key}: element gone`);
    else if (!(key in expected)) lines.push(`${key}: new element`);
    else {
      for (const name of new Set([...Object.keys(expected[key]), ...Object.keys(actual[key])])) {
        if (expected[key][name] !== actual[key][name])
          lines.push(`${key} ${name}: ${expected[key][name] ?? '(as parent)'} -> ${actual[key][name] ?? '(as parent)'}`);
      }
    }
  }
  return lines;
}

/** The fixture with one line per element, so a change reads as a change of that element. */
function fixtureText(views) {
  const parts = Object.entries(views).map(([name, styles]) => {
    const lines = Object.entries(styles).map(([key, style]) => `    ${JSON.stringify(key)}: ${JSON.stringify(style)}`);
    return `  ${JSON.stringify(name)}: {\n${lines.join(',\n')}\n  }`;
  });
  return `{\n${parts.join(',\n')}\n}\n`;
}

// Each view: how to open it, what shows it has loaded, and its root element.
const VIEWS = [
  {
    name: 'digest',
    open: (page) => page.getByRole('button', { name: 'Digest', exact: true }).click(),
    ready: (page) => page.getByTestId('feed-empty').waitFor(),
    root: 'section[aria-label="Digest"]',
  },
  {
    name: 'settings',
    open: async (page) => {
      await page.getByRole('button', { name: 'Settings', exact: true }).click();
      await page.locator('[data-category="tasks"]').click();
    },
    ready: (page) => page.locator('.settings-content .page').first().waitFor(),
    root: 'section[aria-label="Settings"]',
  },
  {
    name: 'sessions',
    open: (page) => page.getByRole('button', { name: 'Sessions', exact: true }).click(),
    ready: (page) => page.locator(`[data-session-id="${S1}"]`).waitFor(),
    root: 'section[aria-label="Sessions"]',
  },
  {
    name: 'trash',
    open: async (page) => {
      await page.getByRole('button', { name: 'More', exact: true }).click();
      await page.getByRole('menuitem', { name: 'Trash' }).click();
    },
    ready: async (page) => {
      await page.locator('[data-session-id="20250227-070000"]').waitFor();
      await page.getByText('Dropped idea').waitFor();
    },
    root: 'section[aria-label="Trash"]',
  },
  {
    name: 'notes',
    open: (page) => page.getByRole('button', { name: 'Notes', exact: true }).click(),
    ready: (page) => page.getByText('Revisit the pricing').waitFor(),
    root: 'aside.side',
  },
  {
    name: 'metrics',
    open: async (page) => {
      await page.getByRole('button', { name: 'More', exact: true }).click();
      await page.getByRole('menuitem', { name: 'Metrics' }).click();
    },
    ready: (page) => page.getByRole('region', { name: 'Activity' }).locator('.row').first().waitFor(),
    root: 'aside.side',
  },
];

let browser;
let site;
before(async () => ({ browser, site } = await openBrowserAndSite()));
after(() => closeBrowserAndSite(browser, site));

describe('panel views keep their computed styles', () => {
  let backend;
  let page;
  let problems;
  const recorded = recording ? {} : JSON.parse(readFileSync(fixture, 'utf8'));

  before(async () => {
    backend = await startBackend({
      tasks: TASKS,
      files: FILES,
      // the trashed session is kept however old it is
      config: { trash_retention_days: 0 },
      // no engine runtime, so the Activity panel shows the same rows on every machine
      env: { BRELVO_ENGINE_RUNTIME: '/nonexistent/engine-runtime.json' },
    });
    ({ page, problems } = await openPage(browser, site.url, backend.bridge, { width: 1280, height: 800, timezoneId: 'UTC' }));
    await page.goto(site.url);
    await page.locator('[data-task-id]').first().waitFor();
  });

  after(async () => {
    if (recording) writeFileSync(fixture, fixtureText(recorded));
    await page?.context().close();
    await backend?.stop();
  });

  for (const view of VIEWS) {
    test(`${view.name} looks as recorded`, async () => {
      // every view opens from the board, with the pointer parked away from it
      await page.keyboard.press('Escape');
      await page.getByRole('button', { name: 'Board', exact: true }).click();
      await page.locator('[data-task-id]').first().waitFor();
      await view.open(page);
      await view.ready(page);
      await page.mouse.move(2, 2);
      const styles = await settledStyles(page, view.root);
      if (recording) {
        recorded[view.name] = styles;
        return;
      }
      assert.ok(recorded[view.name], `no recorded styles for ${view.name}`);
      const diff = differences(recorded[view.name], styles);
      assert.deepEqual(diff.slice(0, 40), [], `${diff.length} differences`);
    });
  }

  test('no page errors', () => {
    assert.deepEqual(problems, []);
  });
});
