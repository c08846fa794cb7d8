// Benchmark: the settings panel from the click on "Settings" to a filled page, with 50 prompts and
// 50 tool servers answered inside the page; and the size of what the page loads before the first
// render. Prints figures; asserts nothing.
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { gzipSync } from 'node:zlib';
import { distDir, installInPageBridge, launchBrowser, serveDist } from './support.mjs';

const RUNS = Number(process.env.BENCH_RUNS ?? 7);
const COUNT = Number(process.env.BENCH_ITEMS ?? 50);

const prompts = Array.from({ length: COUNT }, (_, i) => ({
  id: `prompt_${i}`,
  label: `Prompt ${i}`,
  group: `Group ${Math.floor(i / 5)}`,
  description: 'What this prompt is for, in one line.',
  default: `Default instruction ${i}. `.repeat(20),
  override: i % 3 ? '' : `Edited instruction ${i}.`,
  locked_prefix: 'Use only the transcript.',
  locked_suffix: 'Answer as JSON.',
  placeholders: [{ token: '{transcript}', hint: 'the meeting text' }],
}));
const servers = Array.from({ length: COUNT }, (_, i) => ({
  id: `server-${i}`,
  name: `Server ${i}`,
  transport: i % 2 ? 'http' : 'stdio',
  command: i % 2 ? null : 'npx',
  args: i % 2 ? [] : ['-y', `pkg-${i}`],
  env: i % 2 ? {} : { TOKEN: 'x' },
  url: i % 2 ? `https://tools.example/${i}/mcp` : null,
  headers: {},
  enabled: true,
}));
const tools = Object.fromEntries(servers.map((s, i) => [s.id, Array.from({ length: i % 4 }, (_, t) => ({ name: `tool_${t}` }))]));

const answers = {
  'GET /health': { ok: true },
  'GET /tasks': { tasks: [] },
  'GET /config/llm': { provider: 'openai', model: 'gpt-4o-mini', api_key_env: 'OPENAI_API_KEY', api_key_present: true, api_key_source: 'keychain' },
  'POST /config/llm/models': { ok: true, models: ['gpt-4o-mini', 'gpt-4o'] },
  'GET /config/prompts': { prompts },
  'GET /config/mcp': { servers, tools, authenticated: {}, token_backend: 'keyring' },
  'GET /config/storage': {},
  'GET /config/triggers': { enabled: false, rules: [] },
  'GET /config/tags': { tags: ['follow-up'] },
  'GET /config/execution': { dry_run: true },
  'GET /config/hotkeys': { hotkeys: {} },
  'GET /config/consent': { others_dont_ask: false },
};

/** Clicks `selector` in the page; milliseconds until `done()` holds and that frame is painted. `COUNT`
 * in `done` stands for the number of items. */
function timeClick(page, selector, done) {
  return page.evaluate(
    ([sel, doneSrc]) =>
      new Promise((resolve) => {
        const isDone = new Function(`return (${doneSrc})()`);
        const start = performance.now();
        const check = () => {
          if (!isDone()) return false;
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start)));
          return true;
        };
        const observer = new MutationObserver(() => check() && observer.disconnect());
        observer.observe(document, { childList: true, subtree: true, attributes: true });
        document.querySelector(sel).click();
      }),
    [selector, done.toString().replaceAll('COUNT', String(COUNT))],
  );
}

function firstRenderBytes() {
  const html = readFileSync(path.join(distDir, 'index.html'), 'utf8');
  let raw = 0;
  let gz = 0;
  for (const name of readdirSync(path.join(distDir, 'assets'))) {
    if (!html.includes(`assets/${name}`)) continue;
    const bytes = readFileSync(path.join(distDir, 'assets', name));
    raw += bytes.length;
    gz += gzipSync(bytes, { level: 9 }).length;
  }
  const settingsInFirst = readdirSync(path.join(distDir, 'assets')).filter((n) => html.includes(`assets/${n}`) && /Settings|settings-store/.test(n));
  return { raw, gz, settingsInFirst };
}

const site = await serveDist();
const browser = await launchBrowser();
const runs = { open: [], prompts: [], mcp: [] };
const bodies = Object.fromEntries(Object.entries(answers).map(([k, v]) => [k, JSON.stringify(v)]));
try {
  for (let run = 0; run < RUNS; run++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.addInitScript(installInPageBridge, bodies);
    await page.goto(site.url);
    await page.locator('button[aria-label="Settings"]').waitFor();
    runs.open.push(
      await timeClick(page, 'button[aria-label="Settings"]', () =>
        [...document.querySelectorAll('[data-testid="model-status"]')].some((e) => e.textContent.includes('2 models')),
      ),
    );
    runs.prompts.push(await timeClick(page, '[data-category="prompts"]', () => document.querySelectorAll('[data-prompt-id] textarea').length === COUNT));
    runs.mcp.push(await timeClick(page, '[data-category="mcp"]', () => document.querySelectorAll('[data-server-index]').length === COUNT));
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
const first = firstRenderBytes();
console.log(`loaded before the first render: ${(first.raw / 1024).toFixed(1)} KiB raw, ${(first.gz / 1024).toFixed(1)} KiB gzip; settings code in it: ${first.settingsInFirst.length ? first.settingsInFirst.join(', ') : 'none'}`);
console.log(`settings with ${COUNT} prompts and ${COUNT} servers, ${RUNS} runs, click to painted page:`);
console.log(`  open the panel (a fresh page each run, so its code loads too): ${summary(runs.open)}`);
console.log(`  AI Prompts page filled: ${summary(runs.prompts)}`);
console.log(`  MCP Tools page filled: ${summary(runs.mcp)}`);
