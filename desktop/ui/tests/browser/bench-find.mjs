// Benchmark: the find bar over a page holding a 5,000-line transcript (one element per line, as a
// transcript pane shows it): the scan for a common word, a rare one and a missing one, the
// re-scan after a page change, and what the page loads before the first render (the Trash, notes,
// Activity and find-bar code must stay out of it). Prints figures; asserts nothing.
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { gzipSync } from 'node:zlib';
import { distDir, installInPageBridge, launchBrowser, serveDist } from './support.mjs';

const RUNS = Number(process.env.BENCH_RUNS ?? 7);
const LINES = Number(process.env.BENCH_LINES ?? 5000);
const LAZY = /^(FindBar|TrashView|NotesPanel|MetricsPanel|trash-store|notes-panel|metrics-panel)/;

const bodies = Object.fromEntries(
  Object.entries({ 'GET /health': { ok: true }, 'GET /tasks': { tasks: [] } }).map(([k, v]) => [k, JSON.stringify(v)]),
);

function bundleFigures() {
  const html = readFileSync(path.join(distDir, 'index.html'), 'utf8');
  const names = readdirSync(path.join(distDir, 'assets'));
  let raw = 0;
  let gz = 0;
  for (const name of names.filter((n) => html.includes(`assets/${n}`))) {
    const bytes = readFileSync(path.join(distDir, 'assets', name));
    raw += bytes.length;
    gz += gzipSync(bytes, { level: 9 }).length;
  }
  const lazy = names
    .filter((n) => LAZY.test(n))
    .map((n) => {
      const bytes = readFileSync(path.join(distDir, 'assets', n));
      return `${n} ${(bytes.length / 1024).toFixed(1)} KiB (${(gzipSync(bytes, { level: 9 }).length / 1024).toFixed(1)} gzip)`;
    });
  const inFirst = names.filter((n) => html.includes(`assets/${n}`) && LAZY.test(n));
  return { raw, gz, lazy, inFirst };
}

/** Fills the main area with a transcript-like pane of `lines` lines. */
function fillTranscript(lines) {
  const speakers = ['You', 'Others', 'Speaker 1', 'Speaker 2', 'Speaker 3'];
  const words = 'the budget review moves to next week so please send the numbers before the call and keep notes'.split(' ');
  const pane = document.createElement('div');
  pane.style.cssText = 'overflow:auto; flex:1; min-height:0';
  pane.id = 'bench-transcript';
  for (let i = 0; i < lines; i++) {
    const row = document.createElement('div');
    const s = i % 60;
    const stamp = document.createElement('span');
    stamp.textContent = `[10:${String(Math.floor(i / 60) % 60).padStart(2, '0')}:${String(s).padStart(2, '0')}]`;
    const who = document.createElement('b');
    who.textContent = speakers[i % speakers.length];
    const text = document.createElement('span');
    const n = 8 + (i % 9);
    text.textContent = Array.from({ length: n }, (_, k) => words[(i * 7 + k * 3) % words.length]).join(' ') + (i === lines - 17 ? ' quarterly zebra' : '');
    row.append(stamp, ' ', who, ': ', text);
    pane.append(row);
  }
  document.querySelector('main').replaceChildren(pane);
}

/** Types `query` into the bar: milliseconds of the scan itself and until the next frame is painted. */
function timeQuery(page, query) {
  return page.evaluate(
    (q) =>
      new Promise((resolve) => {
        const input = document.querySelector('input[aria-label="Search text"]');
        const start = performance.now();
        input.value = q;
        input.dispatchEvent(new Event('input', { bubbles: true }));
        const scanned = performance.now();
        requestAnimationFrame(() =>
          setTimeout(() => {
            const counter = document.querySelector('[role="search"] [aria-live]').textContent;
            resolve({ scan: scanned - start, painted: performance.now() - start, counter });
          }),
        );
      }),
    query,
  );
}

/** A change of the page while the bar is open: milliseconds until the counter shows the re-scan. */
function timeRescan(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const counter = document.querySelector('[role="search"] [aria-live]');
        const before = counter.textContent;
        const observer = new MutationObserver(() => {
          if (counter.textContent === before) return;
          observer.disconnect();
          // the bar waits for 150 ms of quiet first: that wait is not the scan
          resolve(performance.now() - start - 150);
        });
        observer.observe(counter, { childList: true, characterData: true, subtree: true });
        const line = document.createElement('div');
        line.textContent = 'the budget again';
        const start = performance.now();
        document.getElementById('bench-transcript').append(line);
      }),
  );
}

const site = await serveDist();
const browser = await launchBrowser();
const runs = { common: [], rare: [], none: [], rescan: [] };
const counters = {};
try {
  for (let run = 0; run < RUNS; run++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.addInitScript(installInPageBridge, bodies);
    await page.goto(site.url);
    await page.getByText('No tasks yet.', { exact: false }).waitFor();
    await page.evaluate(fillTranscript, LINES);
    for (;;) {
      await page.keyboard.press('Control+f');
      if (await page.getByRole('search').isVisible()) break;
      await page.waitForTimeout(50);
    }
    for (const [key, query] of [['common', 'the'], ['rare', 'zebra'], ['none', 'absent']]) {
      const figure = await timeQuery(page, query);
      runs[key].push(figure);
      counters[key] = figure.counter;
    }
    await timeQuery(page, 'budget');
    runs.rescan.push(await timeRescan(page));
    await context.close();
  }
} finally {
  await browser.close();
  await site.close();
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const ms = (v) => `${v.toFixed(1)} ms`;
const bundle = bundleFigures();
console.log(`loaded before the first render: ${(bundle.raw / 1024).toFixed(1)} KiB raw, ${(bundle.gz / 1024).toFixed(1)} KiB gzip`);
console.log(`  panel and find-bar code in it: ${bundle.inFirst.length ? bundle.inFirst.join(', ') : 'none'}`);
console.log(`  loaded on demand: ${bundle.lazy.join('; ')}`);
console.log(`find over a ${LINES}-line transcript, ${RUNS} runs (median):`);
for (const key of ['common', 'rare', 'none']) {
  console.log(
    `  ${key} word (${counters[key]}): scan ${ms(median(runs[key].map((r) => r.scan)))}, to painted ${ms(median(runs[key].map((r) => r.painted)))}`,
  );
}
console.log(`  re-scan after a page change (after the 150 ms quiet period): ${ms(median(runs.rescan))}`);
