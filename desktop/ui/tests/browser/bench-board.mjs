// Benchmark: gzip size of the production bundle, and the time from page load to the first board
// render with 500 tasks from a real backend, in headless Chromium. Prints figures; asserts nothing.
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { gzipSync } from 'node:zlib';
import { distDir, installInPageBridge, launchBrowser, openPage, seedTask, serveDist, startBackend } from './support.mjs';

const TASKS = Number(process.env.BENCH_TASKS ?? 500);
const RUNS = Number(process.env.BENCH_RUNS ?? 7);
const STATUSES = ['pending', 'pending', 'approved', 'failed', 'executed', 'rejected'];

/** Sizes of the built files: all of them, and those the page loads before the first render. */
function bundleSize() {
  const all = { raw: 0, gz: 0 };
  const initial = { raw: 0, gz: 0 };
  const html = readFileSync(path.join(distDir, 'index.html'), 'utf8');
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const file = path.join(dir, name);
      if (statSync(file).isDirectory()) walk(file);
      else if (/\.(js|css|html)$/.test(name)) {
        const bytes = readFileSync(file);
        const gz = gzipSync(bytes, { level: 9 }).length;
        all.raw += bytes.length;
        all.gz += gz;
        if (name === 'index.html' || html.includes(`assets/${name}`)) {
          initial.raw += bytes.length;
          initial.gz += gz;
        }
      }
    }
  };
  walk(distDir);
  return { all, initial };
}

const tasks = Array.from({ length: TASKS }, (_, i) =>
  seedTask({
    id: `e${i.toString(16).padStart(15, '0')}`,
    task: `Action item number ${i}: follow up with the vendor about the contract renewal and the budget`,
    owner: i % 3 ? `Person ${i % 17}` : null,
    suggested_action: i % 4 ? 'Send an email with the summary' : null,
    tags: i % 5 ? ['follow-up'] : [],
    suggested_tool: i % 6 ? 'none' : 'jira_create_issue',
    status: STATUSES[i % STATUSES.length],
    created_at: `2025-03-01T${String(Math.floor(i / 60) % 24).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}:00+00:00`,
  }),
);
const onBoard = tasks.filter((t) => t.status !== 'rejected').length;

const size = bundleSize();
const backend = await startBackend({ tasks });
const site = await serveDist();
const browser = await launchBrowser();
const endToEnd = [];
const pageOnly = [];

/** Milliseconds from navigation start to the board's first paint and to every column painted. */
async function boardTimes(page) {
  await page.addInitScript((expected) => {
    new MutationObserver((_, observer) => {
      // every column's list is there, holding its cards (only those in sight are in the page)
      const held = [...document.querySelectorAll('[data-column] [role="listitem"][aria-posinset="1"]')];
      if (held.reduce((n, item) => n + Number(item.getAttribute('aria-setsize')), 0) >= expected) {
        observer.disconnect();
        // after the frame that shows them has been laid out and painted
        requestAnimationFrame(() => setTimeout(() => (window.__allCardsMs = performance.now())));
      }
    }).observe(document, { childList: true, subtree: true });
  }, onBoard);
  await page.goto(site.url);
  await page.waitForFunction(() => window.__allCardsMs, null, { timeout: 30_000 });
  return page.evaluate(() => ({
    first: performance.getEntriesByName('brelvo:board-first-paint')[0].startTime,
    all: window.__allCardsMs,
  }));
}

/**
 * Main-thread CPU time of the page from the start of parsing to the board's first paint, read
 * from a trace: unlike wall time it hardly changes when other programs load the machine.
 */
async function firstPaintCpuMs(page) {
  const dir = mkdtempSync(path.join(tmpdir(), 'brelvo-trace-'));
  const file = path.join(dir, 'trace.json');
  await browser.startTracing(page, { path: file, categories: ['devtools.timeline', 'blink.user_timing'] });
  const times = await boardTimes(page);
  await browser.stopTracing();
  const events = JSON.parse(readFileSync(file, 'utf8')).traceEvents;
  rmSync(dir, { recursive: true, force: true });
  const mark = events.find((e) => e.name === 'brelvo:board-first-paint' && e.tts);
  const parse = events
    .filter((e) => e.pid === mark.pid && e.tid === mark.tid && e.name === 'ParseHTML' && e.tts)
    .sort((a, b) => a.ts - b.ts)[0];
  return { ...times, cpu: (mark.tts - parse.tts) / 1000 };
}

try {
  const tasksBody = (await backend.request('GET', '/tasks')).body;
  for (let run = 0; run < RUNS; run++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.addInitScript(installInPageBridge, {
      'GET /health': '{"ok": true, "version": "3.0.2"}',
      'GET /tasks': tasksBody,
      'POST /diagnostics/log': '{"ok": true}',
    });
    pageOnly.push(await firstPaintCpuMs(page));
    await context.close();
  }
  for (let run = 0; run < RUNS; run++) {
    const { page, context } = await openPage(browser, site.url, backend.bridge);
    endToEnd.push(await boardTimes(page));
    await context.close();
  }
} finally {
  await browser.close();
  await site.close();
  await backend.stop();
}
const summary = (runs, key) => {
  const sorted = runs.map((r) => r[key]).sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  return `median ${median.toFixed(0)} ms (min ${sorted[0].toFixed(0)}, max ${sorted.at(-1).toFixed(0)})`;
};
const kib = (n) => (n / 1024).toFixed(1);
console.log(`bundle (js+css+html): ${kib(size.all.raw)} KiB raw, ${kib(size.all.gz)} KiB gzip in all;`);
console.log(`  loaded before the first render: ${kib(size.initial.raw)} KiB raw, ${kib(size.initial.gz)} KiB gzip`);
console.log(`board with ${TASKS} tasks (${onBoard} cards), from navigation start, ${RUNS} loads each:`);
for (const [name, runs] of [
  ['interface only (in-page bridge with the backend answer)', pageOnly],
  ['end to end (test bridge through the driver to the real backend)', endToEnd],
]) {
  console.log(`  ${name}:`);
  console.log(`    first board paint: ${summary(runs, 'first')}; every column painted: ${summary(runs, 'all')}`);
}
console.log(`  main-thread CPU time to the first board paint: ${summary(pageOnly, 'cpu')}`);
