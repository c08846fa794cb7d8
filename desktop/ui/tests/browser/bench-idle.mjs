// Benchmark: CPU the idle page costs, in headless Chromium against a real backend: the board
// with 500 tasks, then the session library with 2,000 sessions, each left alone for 60 s. Sums
// the user and system time of the browser's processes over the idle span. Prints figures;
// asserts nothing.
import { readFileSync, readdirSync } from 'node:fs';
import { launchBrowser, openPage, seedTask, serveDist, startBackend } from './support.mjs';

const TASKS = Number(process.env.BENCH_TASKS ?? 500);
const SESSIONS = Number(process.env.BENCH_SESSIONS ?? 2000);
const IDLE_SECONDS = Number(process.env.BENCH_IDLE_SECONDS ?? 60);
const TICKS_PER_SECOND = 100;

const pad = (n) => String(n).padStart(2, '0');
function sessionId(i) {
  const d = new Date(2025, 2, 16, 12, 0, 0);
  d.setMinutes(d.getMinutes() - i * 97);
  return `${d.getFullYear()}${pad(d.getMonth() + 1)}${pad(d.getDate())}-${pad(d.getHours())}${pad(d.getMinutes())}${pad(d.getSeconds())}`;
}

/** Processes below `root` (from /proc), `root` included. */
function tree(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  const out = [root];
  for (let i = 0; i < out.length; i++) for (const [pid, parent] of parents) if (parent === out[i]) out.push(pid);
  return out;
}

/** CPU ticks (user + system) of the browser's processes below `root`, by kind (renderer, gpu…). */
function ticks(root) {
  const byKind = {};
  for (const pid of tree(root)) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (!cmd.includes('chrom')) continue; // the backend and this script are not the browser
      const kind = /--type=([a-z-]+)/.exec(cmd)?.[1] ?? 'browser';
      byKind[kind] = (byKind[kind] ?? 0) + Number(fields[11]) + Number(fields[12]);
    } catch {
      // gone meanwhile
    }
  }
  return byKind;
}

async function idleCost(root, label) {
  await new Promise((r) => setTimeout(r, 5000)); // what the click or the load started settles first
  const before = ticks(root);
  await new Promise((r) => setTimeout(r, IDLE_SECONDS * 1000));
  const after = ticks(root);
  const parts = Object.keys(after).map((k) => {
    const share = ((after[k] - (before[k] ?? 0)) / TICKS_PER_SECOND / IDLE_SECONDS) * 100;
    return `${k} ${share.toFixed(1)} %`;
  });
  console.log(`  ${label}, ${IDLE_SECONDS} s idle, share of one core: ${parts.join(', ')}`);
}

const files = {};
for (let i = 0; i < SESSIONS; i++) {
  const id = sessionId(i);
  files[`transcript-${id}.txt`] = '[09:00:01] You: hello\n';
  files[`session-${id}.json`] = JSON.stringify({ id, duration_seconds: 1800, words_total: 4000 });
}
const tasks = Array.from({ length: TASKS }, (_, i) =>
  seedTask({ id: `a${String(i).padStart(15, '0')}`, task: `Task ${i}`, status: ['pending', 'approved', 'executed'][i % 3] }),
);
const backend = await startBackend({ tasks, files });
const browser = await launchBrowser();
const site = await serveDist();
try {
  const bridge = async (cmd, args) => (cmd.startsWith('plugin:global-shortcut|') ? null : backend.bridge(cmd, args));
  const { page } = await openPage(browser, site.url, bridge);
  await page.goto(site.url);
  await page.locator(`[data-column="pending"] [aria-setsize="${Math.ceil(TASKS / 3)}"]`).first().waitFor({ timeout: 120_000 });
  const root = process.pid; // the browser runs as this script's child
  console.log(`idle page (machine shared with other work):`);
  await idleCost(root, `board of ${TASKS} tasks`);
  await page.getByRole('button', { name: 'Sessions' }).click();
  await page.locator('[data-session-id]').first().waitFor({ timeout: 120_000 });
  await idleCost(root, `library of ${SESSIONS} sessions`);
} finally {
  await browser.close();
  await site.close();
  await backend.stop();
}
