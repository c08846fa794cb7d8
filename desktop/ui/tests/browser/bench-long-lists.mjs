// Benchmark, against a real brelvo-backend whose data folder is seeded with files: the library of
// 10,000 sessions from the click on "Sessions" to the first painted rows; scrolling that list (the
// main thread's work per scrolled frame, and frames that took longer than one); selecting a
// session with a 5,000-line transcript, click to its painted first screen. Prints figures;
// asserts nothing.
import { closeBrowserAndSite, openBrowserAndSite, openPage, startBackend } from './support.mjs';

const RUNS = Number(process.env.BENCH_RUNS ?? 5);
const SESSIONS = Number(process.env.BENCH_SESSIONS ?? 10_000);
const LINES = Number(process.env.BENCH_LINES ?? 5000);
const FRAMES = Number(process.env.BENCH_FRAMES ?? 120);

const pad = (n) => String(n).padStart(2, '0');
const ids = Array.from({ length: SESSIONS }, (_, i) => {
  const d = new Date(Date.UTC(2025, 2, 16, 12, 0, 0) - i * 97 * 60_000);
  return `${d.getUTCFullYear()}${pad(d.getUTCMonth() + 1)}${pad(d.getUTCDate())}-${pad(d.getUTCHours())}${pad(d.getUTCMinutes())}00`;
});
const speakers = ['You', 'Others', 'Speaker 1', 'Speaker 2', 'Speaker 3'];
const transcript = Array.from({ length: LINES }, (_, i) => {
  const s = i % 3600;
  return `[${pad(9 + Math.floor(s / 3600))}:${pad(Math.floor(s / 60))}:${pad(s % 60)}] ${speakers[i % 5]}: line ${i} of the meeting, with a few more words to read`;
}).join('\n');

function seed() {
  const files = {};
  ids.forEach((id, i) => {
    files[`transcript-${id}.txt`] = i < 3 ? transcript + '\n' : `[10:00:00] You: meeting ${i}\n`;
    files[`session-${id}.json`] = JSON.stringify({
      label: i % 7 === 0 ? `Weekly sync ${i}` : undefined,
      turns: { total: 40 + i, by_speaker: { You: 20, Others: 20 + i } },
      duration_seconds: 1800,
      words_total: 4000,
    });
  });
  return files;
}

/** Milliseconds from clicking `click` until `selector` matches, and a frame after. */
function timed(page, click, selector) {
  return page.evaluate(
    ([clickSel, sel]) =>
      new Promise((resolve) => {
        const start = performance.now();
        const check = () => {
          if (!document.querySelector(sel)) return false;
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start)));
          return true;
        };
        const observer = new MutationObserver(() => check() && observer.disconnect());
        observer.observe(document, { childList: true, subtree: true, attributes: true });
        const target = clickSel
          ? document.querySelector(clickSel)
          : [...document.querySelectorAll('header button')].find((b) => b.textContent.trim() === 'Sessions');
        target.click();
      }),
    [click, selector],
  );
}

/** Scrolls the library `screens` of its height per frame for `frames` frames; frame intervals back. */
function scrollFrames(page, frames, screens) {
  return page.evaluate(
    ([n, screens]) =>
      new Promise((resolve) => {
        const list = document.querySelector('[aria-label="Saved sessions"]');
        const box = list.closest('[data-find-virtual]') ?? list;
        const step = box.clientHeight * screens;
        const times = [];
        let down = true;
        const frame = (t) => {
          times.push(t);
          if (times.length > n) return resolve(times.slice(1).map((x, i) => x - times[i]));
          if (box.scrollTop + box.clientHeight + step >= box.scrollHeight) down = false;
          if (box.scrollTop - step <= 0) down = true;
          box.scrollTop += down ? step : -step;
          requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      }),
    [frames, screens],
  );
}

const summary = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  return `median ${sorted[Math.floor(sorted.length / 2)].toFixed(1)} ms (min ${sorted[0].toFixed(1)}, max ${sorted.at(-1).toFixed(1)})`;
};

const { browser, site } = await openBrowserAndSite();
const backend = await startBackend({ files: seed() });
const first = [];
const answered = [];
const reopen = [];
const select = [];
const scrolls = { 'a wheel step (120 px)': 120 / 640, 'a fling (1.5 screens)': 1.5 };
const scrolled = Object.fromEntries(Object.keys(scrolls).map((k) => [k, { work: [], slow: [], intervals: [], parts: {} }]));
const PARTS = ['ScriptDuration', 'RecalcStyleDuration', 'LayoutDuration', 'TaskDuration'];
try {
  for (let run = 0; run < RUNS; run++) {
    const { page, context } = await openPage(browser, site.url, backend.bridge);
    // when the list's answer reaches the page, to split the figure into backend and interface
    await page.addInitScript(() => {
      const inner = window.__BRELVO_IPC__.invoke;
      window.__BRELVO_IPC__.invoke = async (cmd, args) => {
        const value = await inner(cmd, args);
        if (cmd === 'backend_request' && args.path === '/sessions') window.__listAnswered = performance.now();
        return value;
      };
    });
    await page.goto(site.url);
    await page.getByRole('button', { name: 'Sessions' }).waitFor({ timeout: 60_000 });
    const clickAt = await page.evaluate(() => performance.now());
    first.push(await timed(page, null, `[data-session-id="${ids[0]}"]`));
    const answeredAt = await page.evaluate(() => window.__listAnswered);
    answered.push(answeredAt - clickAt);
    // panel closed and opened again: the list is known, the fresh answer comes after
    await page.getByRole('button', { name: 'Board' }).click();
    await page.locator(`[data-session-id="${ids[0]}"]`).waitFor({ state: 'detached' });
    reopen.push(await timed(page, null, `[data-session-id="${ids[0]}"]`));
    await page.waitForFunction((t) => window.__listAnswered > t, answeredAt);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const busy = async () => {
      const { metrics } = await cdp.send('Performance.getMetrics');
      return Object.fromEntries(PARTS.map((p) => [p, metrics.find((m) => m.name === p).value * 1000]));
    };
    for (const [name, screens] of Object.entries(scrolls)) {
      const into = scrolled[name];
      const before = await busy();
      const frames = await scrollFrames(page, FRAMES, screens);
      const after = await busy();
      into.work.push((after.TaskDuration - before.TaskDuration) / FRAMES);
      for (const p of PARTS) (into.parts[p] ??= []).push((after[p] - before[p]) / FRAMES);
      into.intervals.push(...frames);
      into.slow.push(frames.filter((f) => f > 20).length);
    }
    await page.evaluate(() => {
      const list = document.querySelector('[aria-label="Saved sessions"]');
      (list.closest('[data-find-virtual]') ?? list).scrollTop = 0;
    });
    await page.locator(`[data-session-id="${ids[1]}"] button.open`).waitFor();
    select.push(await timed(page, `[data-session-id="${ids[1]}"] button.open`, '[data-transcript] .line'));
    await context.close();
  }
  console.log(`${SESSIONS} sessions seeded as files, ${RUNS} runs, real backend:`);
  console.log(`  click on "Sessions" to the first painted rows (code loads too): ${summary(first)}`);
  console.log(`    of which click to the list's answer in the page (backend and bridge): ${summary(answered)}; answer to paint: ${summary(first.map((f, i) => f - answered[i]))}`);
  console.log(`  opened again (the list known, a fresh answer after): ${summary(reopen)}`);
  for (const [name, r] of Object.entries(scrolled)) {
    console.log(`  scrolling ${name} a frame, ${FRAMES} frames: main-thread work per frame ${summary(r.work)}; frames over 20 ms per run: ${r.slow.join(', ')}`);
    console.log(`    per frame: ${PARTS.slice(0, 3).map((p) => `${p.replace('Duration', '')} ${summary(r.parts[p])}`).join('; ')}`);
  }
  console.log(`  selecting a session with a ${LINES}-line transcript, click to the painted first screen: ${summary(select)}`);
} finally {
  await backend.stop();
  await closeBrowserAndSite(browser, site);
}
