// Benchmark: the Digest panel from the click on "Digest" to 100 painted feed items, or their first screen (each with a
// summary and action items), answered inside the page; and what the page loads before the first
// render, with the size of the engine banners' chunk. Prints figures; asserts nothing.
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { gzipSync } from 'node:zlib';
import { distDir, installInPageBridge, launchBrowser, serveDist } from './support.mjs';

const RUNS = Number(process.env.BENCH_RUNS ?? 7);
const COUNT = Number(process.env.BENCH_ITEMS ?? 100);
const now = Math.floor(Date.now() / 1000);
const kinds = ['email', 'calendar', 'messages'];
const items = Array.from({ length: COUNT }, (_, i) => ({
  item_id: `item-${i}`,
  capability: kinds[i % 3],
  ts: now - i * 977,
  author: `Person ${i} <p${i}@example.test>`,
  subject: `Subject line number ${i}`,
  preview: `Preview text of item ${i}. `.repeat(8),
  url: i % 2 ? `https://mail.example/${i}` : null,
  summary: `Summary of item ${i}: what was asked, by whom and by when. `.repeat(3),
  tasks: Array.from({ length: 1 + (i % 3) }, (_, t) => ({ id: `t${i}-${t}`, task: `Follow up on ${i}.${t}`, status: 'pending' })),
}));

const answers = {
  'GET /health': { ok: true },
  'GET /tasks': { tasks: [] },
  'GET /config/llm': { provider: 'openai', model: 'gpt-4o-mini' },
  'GET /engine/status': { running: false, installed: true, models: [] },
  'GET /integrations/items?limit=100': { items },
  'GET /integrations/briefings': { briefings: [] },
};

function timeClick(page, selector, count) {
  return page.evaluate(
    ([sel, n]) =>
      new Promise((resolve) => {
        const start = performance.now();
        const check = () => {
          // every item in the page, or (a list that renders the rows in sight) its first screen
          const items = document.querySelectorAll('[data-testid="feed-item"]');
          if (items.length !== n && !(items.length > 0 && items[0].getAttribute('aria-setsize') === String(n))) return false;
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start)));
          return true;
        };
        const observer = new MutationObserver(() => check() && observer.disconnect());
        observer.observe(document, { childList: true, subtree: true });
        document.querySelector(sel).click();
      }),
    [selector, count],
  );
}

function bundleFigures() {
  const html = readFileSync(path.join(distDir, 'index.html'), 'utf8');
  const names = readdirSync(path.join(distDir, 'assets'));
  let raw = 0;
  let gz = 0;
  for (const name of names) {
    if (!html.includes(`assets/${name}`)) continue;
    const bytes = readFileSync(path.join(distDir, 'assets', name));
    raw += bytes.length;
    gz += gzipSync(bytes, { level: 9 }).length;
  }
  const onDemand = names.filter((n) => html.includes(`assets/${n}`) && /Digest|Engine|engine-store|Integration|feed-store/.test(n));
  const banners = names
    .filter((n) => /^EngineBanners-/.test(n))
    .reduce((sum, n) => sum + gzipSync(readFileSync(path.join(distDir, 'assets', n)), { level: 9 }).length, 0);
  return { raw, gz, onDemand, banners };
}

const site = await serveDist();
const browser = await launchBrowser();
const runs = [];
const again = [];
const splits = [];
const bodies = Object.fromEntries(Object.entries(answers).map(([k, v]) => [k, JSON.stringify(v)]));
try {
  for (let run = 0; run < RUNS; run++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.addInitScript(installInPageBridge, bodies);
    // when the feed's answer reaches the panel, to split the first open
    await page.addInitScript(() => {
      const inner = window.__BRELVO_IPC__.invoke;
      window.__BRELVO_IPC__.invoke = async (cmd, args) => {
        if (cmd === 'backend_request' && args.path.startsWith('/integrations/items')) window.__itemsAsked ??= performance.now();
        return inner(cmd, args);
      };
    });
    await page.goto(site.url);
    await page.getByRole('button', { name: 'Digest' }).waitFor();
    // The panel's button is the header's "Digest" navigation entry.
    await page.evaluate(() => {
      const button = [...document.querySelectorAll('nav[aria-label="Main"] button')].find((b) => b.textContent.trim() === 'Digest');
      button.setAttribute('data-bench', 'digest');
    });
    const clickAt = await page.evaluate(() => performance.now());
    runs.push(await timeClick(page, '[data-bench="digest"]', COUNT));
    const split = await page.evaluate((t0) => {
      const chunks = performance.getEntriesByType('resource').filter((e) => e.startTime >= t0 && /\/assets\//.test(e.name));
      return { chunks: Math.max(0, ...chunks.map((e) => e.responseEnd - t0)), names: chunks.map((e) => e.name.split('/').pop()), asked: window.__itemsAsked - t0 };
    }, clickAt);
    splits.push(split);
    // Back to the board and open again: the code is loaded, so this is the feed's own render.
    await page.evaluate(() => document.querySelector('[data-bench="digest"]').click());
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="feed-item"]').length === 0);
    again.push(await timeClick(page, '[data-bench="digest"]', COUNT));
    await context.close();
  }
} finally {
  await browser.close();
  await site.close();
}
const summary = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  return `median ${sorted[Math.floor(sorted.length / 2)].toFixed(0)} ms (min ${sorted[0].toFixed(0)}, max ${sorted.at(-1).toFixed(0)})`;
};
const b = bundleFigures();
console.log(`loaded before the first render: ${(b.raw / 1024).toFixed(1)} KiB raw, ${(b.gz / 1024).toFixed(1)} KiB gzip; digest/engine/integration code in it: ${b.onDemand.length ? b.onDemand.join(', ') : 'none'}`);
console.log(`engine banners chunk: ${(b.banners / 1024).toFixed(2)} KiB gzip`);
console.log(`Digest with ${COUNT} items (summaries and action items), ${RUNS} runs, click to painted feed:`);
console.log(`  first open (the panel's code loads too): ${summary(runs)}`);
console.log(`    click to the panel's code fetched (${splits[0].names.join(', ')}): ${summary(splits.map((x) => x.chunks))}`);
console.log(`    code fetched to the feed asked for (module set-up, Markdown included, and the panel's mount): ${summary(splits.map((x) => x.asked - x.chunks))}`);
console.log(`    feed asked for to ${COUNT} painted items (answer in the page, items and their parts): ${summary(splits.map((x, i) => runs[i] - x.asked))}`);
console.log(`  opened again (render only): ${summary(again)}`);
