// Benchmark: gzip size of the production bundle, and the time from page load to the first board
// render with 500 tasks from a real backend, in headless Chromium. Prints figures; asserts nothing.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { gzipSync } from 'node:zlib';
import { distDir, launchBrowser, openPage, seedTask, serveDist, startBackend } from './support.mjs';

const TASKS = Number(process.env.BENCH_TASKS ?? 500);
const RUNS = Number(process.env.BENCH_RUNS ?? 7);
const STATUSES = ['pending', 'pending', 'approved', 'failed', 'executed', 'rejected'];

function bundleSize() {
  let raw = 0;
  let gz = 0;
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const file = path.join(dir, name);
      if (statSync(file).isDirectory()) walk(file);
      else if (/\.(js|css|html)$/.test(name)) {
        const bytes = readFileSync(file);
        raw += bytes.length;
        gz += gzipSync(bytes, { level: 9 }).length;
      }
    }
  };
  walk(distDir);
  return { raw, gz };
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

// Answers the shell commands inside the page from a copy of the backend's answer, so the figure
// holds only the interface's own work (no round trip through the test driver).
function installInPageBridge(bodies) {
  window.__BRELVO_IPC__ = {
    invoke: async (cmd, args) => {
      if (cmd === 'get_backend_info') return { host: '127.0.0.1', port: 1, token: 'x' };
      if (cmd === 'backend_request') {
        const body = bodies[`${args.method} ${args.path}`];
        return body === undefined ? { status: 404, body: '{}' } : { status: 200, body };
      }
      return null;
    },
    listen: () => 1,
    unlisten: () => {},
    channel: () => ({ id: 1 }),
  };
}

async function firstBoardMs(page) {
  await page.addInitScript((expected) => {
    new MutationObserver((_, observer) => {
      if (document.querySelectorAll('[data-task-id]').length >= expected) {
        window.__firstBoardMs = performance.now();
        observer.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  }, onBoard);
  await page.goto(site.url);
  const ms = await page.waitForFunction(() => window.__firstBoardMs, null, { timeout: 30_000 });
  return ms.jsonValue();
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
    pageOnly.push(await firstBoardMs(page));
    await context.close();
  }
  for (let run = 0; run < RUNS; run++) {
    const { page, context } = await openPage(browser, site.url, backend.bridge);
    endToEnd.push(await firstBoardMs(page));
    await context.close();
  }
} finally {
  await browser.close();
  await site.close();
  await backend.stop();
}
const summary = (times) => {
  const sorted = [...times].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  return `median ${median.toFixed(0)} ms (min ${sorted[0].toFixed(0)}, max ${sorted.at(-1).toFixed(0)}) over ${RUNS} loads`;
};
console.log(`bundle: ${(size.raw / 1024).toFixed(1)} KiB raw, ${(size.gz / 1024).toFixed(1)} KiB gzip (js+css+html)`);
console.log(`first board render, ${TASKS} tasks (${onBoard} cards), from navigation start:`);
console.log(`  interface only (in-page bridge answering the backend's /tasks body): ${summary(pageOnly)}`);
console.log(`  end to end (test bridge through the driver to the real backend):   ${summary(endToEnd)}`);
