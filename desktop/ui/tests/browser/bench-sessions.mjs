// Benchmark: the session library with 2,000 sessions (click on "Sessions" to the painted list,
// answered inside the page), selecting a session with a 5,000-line transcript (click to painted
// lines), and handing two 60-minute FLAC tracks to the player (the selection to both tracks
// playable, with the page's memory). Also whether the first-paint bundle holds any library code.
// Prints figures; asserts nothing.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { distDir, installInPageBridge, launchBrowser, serveDist } from './support.mjs';

const RUNS = Number(process.env.BENCH_RUNS ?? 5);
const SESSIONS = Number(process.env.BENCH_SESSIONS ?? 2000);
const LINES = Number(process.env.BENCH_LINES ?? 5000);
const TRACK_SECONDS = Number(process.env.BENCH_TRACK_SECONDS ?? 3600);

function sessionId(i) {
  const d = new Date(2025, 2, 16, 12, 0, 0);
  d.setMinutes(d.getMinutes() - i * 97);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}`;
}

const ids = Array.from({ length: SESSIONS }, (_, i) => sessionId(i));
const speakers = ['You', 'Others', 'Speaker 1', 'Speaker 2', 'Speaker 3'];
const transcript = Array.from({ length: LINES }, (_, i) => {
  const s = i % 3600;
  const stamp = [Math.floor(s / 3600) + 9, Math.floor((s % 3600) / 60), s % 60].map((n) => String(n).padStart(2, '0')).join(':');
  return `[${stamp}] ${speakers[i % speakers.length]}: line ${i} of the meeting, with a few more words to read`;
}).join('\n');
const sessions = ids.map((id, i) => ({
  id,
  started_at: null,
  label: i % 7 === 0 ? `Weekly sync ${i}` : null,
  meeting: null,
  transcript: { filename: `transcript-${id}.txt`, bytes: 1000 },
  audio: i === 0 ? [{ track: 'you' }, { track: 'others' }] : [],
  meta: { turns: { total: 40 + i, by_speaker: { You: 20, Others: 20 + i } }, duration_seconds: 1800, words_total: 4000 },
}));

function listBodies() {
  const bodies = {
    'GET /health': { ok: true },
    'GET /tasks': { tasks: [] },
    'GET /sessions': { sessions: sessions.map((s) => ({ ...s, audio: [] })), storage: { total_bytes: 5e9, audio_bytes: 4e9 } },
  };
  for (const id of ids.slice(0, 3)) bodies[`GET /sessions/${id}/transcript`] = { id, text: transcript };
  return Object.fromEntries(Object.entries(bodies).map(([k, v]) => [k, JSON.stringify(v)]));
}

/** Two 60-minute mono 16 kHz tracks of quiet noise (FLAC cannot shrink noise much, like speech). */
function trackFiles() {
  const dir = path.join(tmpdir(), 'brelvo-bench-sessions');
  mkdirSync(dir, { recursive: true });
  return ['you', 'others'].map((track, i) => {
    const file = path.join(dir, `${track}-${TRACK_SECONDS}.flac`);
    if (!existsSync(file)) {
      execFileSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', file, 'synth', String(TRACK_SECONDS), 'pinknoise', 'vol', String(0.05 + i * 0.02)]);
    }
    return { track, file };
  });
}

/**
 * Milliseconds from clicking `click` (a selector, or the header's "Sessions" button when null)
 * until `count` elements match `selector` (and `also` matches when given), and a frame after.
 * Conditions are data, not code: the page's policy allows no evaluated strings.
 */
function timed(page, click, selector, count, also = null) {
  return page.evaluate(
    ([clickSel, sel, n, extra]) =>
      new Promise((resolve) => {
        const start = performance.now();
        const check = () => {
          if (document.querySelectorAll(sel).length !== n) return false;
          if (extra && !document.querySelector(extra)) return false;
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
    [click, selector, count, also],
  );
}

const rowButton = (i) => `[data-session-id="${ids[i]}"] button.open`;
const LINE = '[data-transcript] .line';
const PLAYABLE = '[data-player] audio[src^="blob:"]';

function bundleOnDemand() {
  const html = readFileSync(path.join(distDir, 'index.html'), 'utf8');
  return readdirSync(path.join(distDir, 'assets')).filter((n) => html.includes(`assets/${n}`) && /Session|PlayerBar|player-store/.test(n));
}

const summary = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  return `median ${sorted[Math.floor(sorted.length / 2)].toFixed(0)} ms (min ${sorted[0].toFixed(0)}, max ${sorted.at(-1).toFixed(0)})`;
};

const site = await serveDist();
const browser = await launchBrowser();
const first = [];
const select = [];
const reselect = [];
const tracks = [];
let memory = null;
try {
  const bodies = listBodies();
  for (let run = 0; run < RUNS; run++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.addInitScript(installInPageBridge, bodies);
    await page.goto(site.url);
    await page.getByRole('button', { name: 'Sessions' }).waitFor();
    first.push(await timed(page, null, '[data-session-id]', SESSIONS));
    select.push(await timed(page, rowButton(1), LINE, LINES));
    // Another session with as long a transcript: the old lines go, the new ones come.
    reselect.push(await timed(page, rowButton(2), LINE, LINES, `${rowButton(2)}[aria-current]`));
    await context.close();
  }

  const files = trackFiles();
  const answers = new Map();
  for (const { track, file } of files) {
    const bytes = readFileSync(file);
    answers.set(`/sessions/${ids[0]}/audio/${track}`, JSON.stringify({ id: ids[0], track, mime: 'audio/flac', bytes: bytes.length, b64: bytes.toString('base64') }));
  }
  const b64Sizes = [...answers.values()].map((b) => b.length);
  // Answered inside the page, so the figure holds the interface's own work (parse, decode, blob).
  const trackBodies = {
    'GET /health': '{"ok":true}',
    'GET /tasks': '{"tasks":[]}',
    'GET /sessions': JSON.stringify({ sessions: sessions.slice(0, 20), storage: { total_bytes: 5e9, audio_bytes: 4e9 } }),
    [`GET /sessions/${ids[0]}/transcript`]: JSON.stringify({ text: '[09:00:00] You: hello' }),
  };
  for (let run = 0; run < Math.min(RUNS, 3); run++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.addInitScript(installInPageBridge, trackBodies);
    // The big answers go in afterwards, in parts (one message cannot carry them): the page's
    // stand-in bridge looks them up when asked.
    await page.addInitScript(() => {
      window.__bigBodies = {};
      const inner = window.__BRELVO_IPC__.invoke;
      window.__BRELVO_IPC__.invoke = async (cmd, args) =>
        cmd === 'backend_request' && window.__bigBodies[args.path] !== undefined
          ? { status: 200, body: window.__bigBodies[args.path] }
          : inner(cmd, args);
    });
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    await page.goto(site.url);
    await page.getByRole('button', { name: 'Sessions' }).click();
    await page.locator(`[data-session-id="${ids[0]}"]`).waitFor();
    for (const [p, body] of answers) {
      const PART = 8 << 20;
      for (let at = 0; at < body.length; at += PART) {
        await page.evaluate(([k, part]) => ((window.__parts ??= {})[k] ??= []).push(part), [p, body.slice(at, at + PART)]);
      }
      await page.evaluate((k) => {
        window.__bigBodies[k] = window.__parts[k].join('');
        delete window.__parts[k];
      }, p);
    }
    const heap = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      const { metrics } = await cdp.send('Performance.getMetrics');
      return metrics.find((m) => m.name === 'JSHeapUsedSize').value;
    };
    const before = await heap();
    tracks.push(await timed(page, rowButton(0), PLAYABLE, 2));
    const durations = await page.$$eval('[data-player] audio', (els) =>
      Promise.all(els.map((a) => new Promise((r) => (a.readyState >= 1 ? r(a.duration) : a.addEventListener('loadedmetadata', () => r(a.duration)))))),
    );
    memory = { before, after: await heap(), durations };
    await context.close();
  }
  console.log(`first-paint bundle: library or player code in it: ${bundleOnDemand().join(', ') || 'none'}`);
  console.log(`${SESSIONS} sessions, ${RUNS} runs: click on "Sessions" to the painted list (first open, code loads too): ${summary(first)}`);
  console.log(`selecting a session with a ${LINES}-line transcript, click to painted lines: ${summary(select)}`);
  console.log(`selecting another such session: ${summary(reselect)}`);
  const mb = (n) => (n / 1024 / 1024).toFixed(1);
  console.log(
    `two ${TRACK_SECONDS / 60}-minute tracks (${b64Sizes.map((n) => `${mb(n)} MB`).join(' + ')} of base64 answers), answered inside the page, selection to both playable: ${summary(tracks)}`,
  );
  console.log(
    `  page JS heap after collection: ${mb(memory.before)} MB before, ${mb(memory.after)} MB with both tracks loaded; durations ${memory.durations.map((d) => d.toFixed(0)).join(', ')} s`,
  );
} finally {
  await browser.close();
  await site.close();
}
