// Benchmark: from a status answer to the painted live transcript strip, with 2,000 lines, in
// headless Chromium. The bridge answers inside the page, so the figures hold only the interface's
// own work: a full snapshot of every line, and one rewritten partial line on top of them.
// Prints figures; asserts nothing.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, serveDist, uiDir } from './support.mjs';

const { version } = JSON.parse(readFileSync(path.join(uiDir, 'package.json'), 'utf8'));

const LINES = Number(process.env.BENCH_LINES ?? 2000);
const RUNS = Number(process.env.BENCH_RUNS ?? 7);

// A page init script: the shell's commands answered in the page; the status answer after the
// start carries a snapshot of `lines` lines, then one upsert; the time of each answer is kept.
function installRecorderBridge(lines) {
  const json = (value) => ({ status: 200, body: JSON.stringify(value) });
  const line = (seq, text, final = true) => ({ at: '09:00:00', ts: 1740819600 + seq, speaker: seq % 2 ? 'You' : 'Others', text, final, seq });
  let state = 'idle';
  let step = 0;
  window.__answers = [];
  window.__BRELVO_IPC__ = {
    invoke: async (cmd, args) => {
      if (cmd === 'get_backend_info') return { host: '127.0.0.1', port: 1, token: 'x' };
      if (cmd !== 'backend_request') return null;
      const path = args.path;
      if (path === '/health') return json({ ok: true });
      if (path === '/tasks') return json({ tasks: [] });
      if (path === '/config/onboarding') return json({ completed: true });
      if (path === '/recording/devices') return json({ devices: [{ id: 0, name: 'Mic', channels: 1, default: true }] });
      if (path === '/recording/preflight_mic') return json({ granted: true });
      if (path === '/recording/start') {
        state = 'recording';
        return json({ state, session_id: 's1', ev: 0, lines: [] });
      }
      if (path.startsWith('/recording/status')) {
        if (state !== 'recording' || !path.includes('since_ev')) return json({ state, session_id: 's1', ev: step });
        // the next change waits until the previous one has been painted
        if (step > 0 && (window.__painted?.length ?? 0) < step) return json({ state, session_id: 's1', ev: step, events: [] });
        step += 1;
        window.__answers.push(performance.now());
        if (step === 1) {
          const all = Array.from({ length: lines }, (_, i) => line(i + 1, `Line ${i + 1}: we talked about the budget and the launch date`));
          return json({ state, session_id: 's1', ev: 1, reset: true, lines: all });
        }
        if (step === 2) {
          return json({ state, session_id: 's1', ev: 2, events: [{ ev: 2, type: 'upsert', line: line(lines + 1, 'a new partial line', false) }] });
        }
        return json({ state, session_id: 's1', ev: step, events: [] });
      }
      return json({});
    },
    listen: () => 1,
    unlisten: () => {},
    channel: () => ({ id: 1 }),
  };
}

const site = await serveDist();
const browser = await launchBrowser();
const snapshot = [];
const update = [];
try {
  for (let run = 0; run < RUNS; run++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.addInitScript(installRecorderBridge, LINES);
    // past the release notes of a first start, which would cover the record bar
    await page.addInitScript((seen) => localStorage.setItem('whatsNewSeenVersion', seen), version);
    await page.addInitScript((expected) => {
      window.__painted = [];
      let seen = 0;
      new MutationObserver(() => {
        // the newest line in the page: the strip follows it (and a list of only the rows in
        // sight has it among them)
        const target = seen === 0 ? expected : expected + 1;
        if (document.querySelector(`[data-transcript-strip] [data-seq="${target}"]`) && window.__painted.length === seen) {
          seen += 1;
          requestAnimationFrame(() => setTimeout(() => window.__painted.push(performance.now())));
        }
      }).observe(document, { childList: true, subtree: true });
    }, LINES);
    await page.goto(site.url);
    const record = page.getByRole('button', { name: 'Record', exact: true });
    await record.waitFor({ timeout: 60_000 });
    await page.waitForFunction(() => !document.querySelector('.btn.record')?.disabled);
    await record.click();
    await page.waitForFunction(() => window.__painted.length >= 2, null, { timeout: 60_000 });
    const [a, p] = await page.evaluate(() => [window.__answers, window.__painted]);
    snapshot.push(p[0] - a[0]);
    update.push(p[1] - a[1]);
    await context.close();
  }
} finally {
  await browser.close();
  await site.close();
}
const summary = (runs) => {
  const sorted = [...runs].sort((x, y) => x - y);
  return `median ${sorted[Math.floor(sorted.length / 2)].toFixed(0)} ms (min ${sorted[0].toFixed(0)}, max ${sorted.at(-1).toFixed(0)})`;
};
console.log(`live transcript with ${LINES} lines, status answer to painted strip, ${RUNS} runs:`);
console.log(`  full snapshot: ${summary(snapshot)}`);
console.log(`  one more line on top: ${summary(update)}`);
