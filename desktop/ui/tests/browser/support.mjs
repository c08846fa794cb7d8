// Browser-test support: the built page served under the window's content security policy,
// headless Chromium, a stand-in for the desktop bridge, and a real brelvo-backend to talk to.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { buildProgram } from './fake-programs.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiDir = path.resolve(here, '../..');
export const distDir = path.join(uiDir, 'dist');
export const artifactsDir = path.join(uiDir, 'test-artifacts');

// Every wait's ceiling only guards a hang: a loaded two-core machine can take ten times as long
// as an idle one, so none is below a minute. Playwright's own waits get the same default.
export const CEILING_MS = 60_000;

/** Polls `probe` until it returns a truthy value; fails after `timeoutMs`. */
export async function waitUntil(probe, timeoutMs = CEILING_MS, what = 'condition') {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** The policy the desktop window applies, read from the application manifest. */
export function contentSecurityPolicy() {
  const manifest = path.join(uiDir, 'manifest', 'brelvo-app.json');
  let directives = {
    'default-src': ["'self'"],
    'style-src': ["'self'", "'unsafe-inline'"],
    'img-src': ["'self'", 'data:'],
    'media-src': ["'self'", 'blob:', 'data:'],
    'connect-src': ['ipc:', 'http://ipc.localhost', 'ws://127.0.0.1:1420'],
  };
  if (existsSync(manifest)) {
    const parsed = JSON.parse(readFileSync(manifest, 'utf8'));
    if (parsed.content_security_policy) directives = parsed.content_security_policy;
  }
  return Object.entries(directives)
    .map(([name, sources]) => `${name} ${sources.join(' ')}`)
    .join('; ');
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png' };

/** Serves the production build on a free loopback port with the content security policy. */
export async function serveDist() {
  if (!existsSync(path.join(distDir, 'index.html'))) throw new Error('run `npm run build` first: dist/ is missing');
  const csp = contentSecurityPolicy();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://x');
    if (url.pathname === '/favicon.ico') {
      res.writeHead(204).end(); // the browser asks; the window never does
      return;
    }
    const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname).replace(/^\/+/, '');
    const file = path.resolve(distDir, rel);
    if (!file.startsWith(distDir + path.sep) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': csp,
      'Cache-Control': 'no-store',
    });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

/** Headless Debian Chromium; never a downloaded browser. */
/** The browser and the served interface that the tests of one file share. */
export async function openBrowserAndSite() {
  return { browser: await launchBrowser(), site: await serveDist() };
}

export async function closeBrowserAndSite(browser, site) {
  await browser?.close();
  await site?.close();
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.BRELVO_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

/**
 * Opens a page whose `window.__BRELVO_IPC__` is a stand-in for the desktop bridge: every invoke
 * goes to `handler(cmd, args)` in Node, whose result (or thrown text) is answered the way the
 * window answers (resolve with the value, reject with a plain string). Collects page errors and
 * policy violations so tests can assert there were none.
 */
export async function openPage(browser, url, handler, { width = 1280, height = 800, timezoneId, context: shared = null, whatsNew = false } = {}) {
  // A shared context keeps its local storage from one page (one start of the interface) to the next.
  const context =
    shared ?? (await browser.newContext({ viewport: { width, height }, ...(timezoneId ? { timezoneId } : {}) }));
  context.setDefaultTimeout(CEILING_MS);
  context.setDefaultNavigationTimeout(CEILING_MS);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console error: ${m.text()}`);
  });
  await page.exposeFunction('__brelvoTestInvoke', async (cmd, args) => {
    try {
      return { ok: true, value: (await handler(cmd, args ?? {})) ?? null };
    } catch (e) {
      return { ok: false, error: typeof e === 'string' ? e : e instanceof Error ? e.message : String(e) };
    }
  });
  // The release notes show at a profile's first start; tests of other views start past them.
  if (!whatsNew) {
    const { version } = JSON.parse(readFileSync(path.join(uiDir, 'package.json'), 'utf8'));
    await page.addInitScript((seen) => {
      try {
        if (localStorage.getItem('whatsNewSeenVersion') === null) localStorage.setItem('whatsNewSeenVersion', seen);
      } catch {
        // storage blocked: nothing to seed
      }
    }, version);
  }
  await page.addInitScript(() => {
    const handlers = new Map();
    const channels = new Map();
    let next = 1;
    window.__BRELVO_IPC__ = {
      invoke: (cmd, args) =>
        window.__brelvoTestInvoke(cmd, args ?? {}).then((reply) => (reply.ok ? reply.value : Promise.reject(reply.error))),
      listen: (event, handler) => {
        const id = next++;
        handlers.set(id, { event, handler });
        return id;
      },
      unlisten: (_event, id) => handlers.delete(id),
      // Ordered like the shell's: a message is handed over only after every earlier one.
      channel: (onmessage) => {
        const id = next++;
        channels.set(id, { onmessage, next: 0, early: new Map() });
        return { id };
      },
      __dispatch: (event, payload) => {
        for (const h of handlers.values()) if (h.event === event) h.handler(payload);
      },
      __channel: (id, index, message) => {
        const ch = channels.get(id);
        if (!ch || index < ch.next) return;
        ch.early.set(index, message);
        while (ch.early.has(ch.next)) {
          const m = ch.early.get(ch.next);
          ch.early.delete(ch.next);
          ch.next += 1;
          ch.onmessage(m);
        }
      },
    };
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`csp violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return { page, context, problems };
}

/** The backend program: BRELVO_BACKEND_BIN, else the one of the build (BRELVO_BUILD_DIR, else the release build). */
export function backendBinary() {
  const candidates = [process.env.BRELVO_BACKEND_BIN, buildProgram('backend/brelvo-backend')];
  for (const c of candidates) if (c && existsSync(c)) return c;
  throw new Error('brelvo-backend not found: build the C++ tree or set BRELVO_BACKEND_BIN');
}

/** One HTTP exchange with the backend, with the bearer token of its runtime file. */
function backendHttp(info, method, reqPath, body) {
  return new Promise((resolve, reject) => {
    const payload = body == null ? '' : String(body);
    const req = http.request(
      {
        host: info.host,
        port: info.port,
        method,
        path: reqPath,
        headers: {
          Authorization: `Bearer ${info.token}`,
          'Content-Type': 'application/json',
          'Content-Length': Buffer.byteLength(payload),
          Connection: 'close',
        },
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
      },
    );
    req.on('error', (e) => reject(`backend connect failed: ${e.message}`));
    req.end(payload);
  });
}

/**
 * Starts a real brelvo-backend in a private folder with `queue.json` seeded from `tasks` and
 * `files` (path inside the data folder → text or bytes) written there first.
 * `bridge(cmd, args)` answers the shell commands the interface uses, like the desktop program.
 */
export async function startBackend({ tasks = [], env = {}, config = {}, files = {} } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'brelvo-ui-'));
  const dataDir = path.join(dir, 'out');
  const logDir = path.join(dir, 'logs');
  mkdirSync(dataDir, { recursive: true });
  mkdirSync(logDir, { recursive: true });
  const queuePath = path.join(dataDir, 'queue.json');
  writeFileSync(queuePath, JSON.stringify(tasks, null, 2));
  for (const [rel, content] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(dataDir, rel)), { recursive: true });
    writeFileSync(path.join(dataDir, rel), content);
  }
  // Past the first run unless a test seeds `onboarding_completed: false`.
  const seeded = { queue_path: queuePath, onboarding_completed: true, ...config };
  writeFileSync(path.join(dir, 'config.json'), JSON.stringify(seeded, null, 2));
  const runtimeFile = path.join(dir, 'backend-runtime.json');
  const child = spawn(backendBinary(), ['--token-file', runtimeFile], {
    cwd: dir,
    env: { ...process.env, BRELVO_CONFIG: path.join(dir, 'config.json'), BRELVO_LOG_DIR: logDir, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((r) => child.on('exit', r));

  const readInfo = () => {
    try {
      const info = JSON.parse(readFileSync(runtimeFile, 'utf8'));
      return info.port && info.token ? info : null;
    } catch {
      return null; // absent or half-written
    }
  };
  let info;
  try {
    info = await waitUntil(readInfo, CEILING_MS, 'the backend runtime file');
    await waitUntil(
      () => backendHttp(info, 'GET', '/health', null).then((r) => r.status === 200, () => false),
      CEILING_MS,
      'the backend health check',
    );
  } catch (e) {
    child.kill('SIGKILL');
    throw new Error(`${e.message}\n${output}`);
  }

  const frontendLines = [];
  return {
    dir,
    dataDir,
    queuePath,
    info,
    frontendLines,
    output: () => output,
    readQueue: () => JSON.parse(readFileSync(queuePath, 'utf8')),
    readConfig: () => JSON.parse(readFileSync(path.join(dir, 'config.json'), 'utf8')),
    request: (method, reqPath, body) => backendHttp(readInfo() ?? info, method, reqPath, body),
    /** The desktop program's side of the bridge, in front of this backend. */
    bridge: async (cmd, args) => {
      if (cmd === 'get_backend_info') return readInfo() ?? Promise.reject('backend not ready');
      if (cmd === 'backend_request') return backendHttp(readInfo() ?? info, args.method, args.path, args.body);
      if (cmd === 'append_frontend_log') {
        frontendLines.push(args.line);
        return null;
      }
      throw `unknown command ${cmd}`;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/** A task record as the queue file holds it. */
export function seedTask(over) {
  return {
    task: 'Follow up',
    owner: null,
    context: null,
    suggested_action: null,
    suggested_tool: 'none',
    tool_arguments: null,
    tool_argument_labels: null,
    tags: [],
    excerpt: null,
    evidence: [],
    status: 'pending',
    id: '',
    source: 'api',
    session_id: null,
    link: null,
    instance_id: null,
    created_at: '2025-03-01T09:00:00+00:00',
    updated_at: '2025-03-01T09:00:00+00:00',
    execution_result: null,
    user_edited: false,
    ...over,
  };
}

export function saveScreenshot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  return page.screenshot({ path: path.join(artifactsDir, name), fullPage: false });
}

/**
 * A scripted desktop side without any backend process: `routes` maps "METHOD path" to a
 * {status, body} answer (body given as a value is sent as JSON); unknown routes answer 404.
 */
export function scriptedBridge({ info = { host: '127.0.0.1', port: 1, token: 'scripted' }, routes = {} } = {}) {
  const calls = [];
  const bridge = async (cmd, args) => {
    calls.push({ cmd, args });
    if (cmd === 'get_backend_info') {
      if (info instanceof Error || typeof info === 'string') throw info;
      return info;
    }
    if (cmd === 'backend_request') {
      const route = routes[`${args.method} ${args.path}`];
      if (typeof route === 'function') return route(args);
      if (!route) return { status: 404, body: '{"detail":"Not Found"}' };
      return { status: route.status ?? 200, body: typeof route.body === 'string' ? route.body : JSON.stringify(route.body) };
    }
    if (cmd === 'append_frontend_log') return null;
    throw `unknown command ${cmd}`;
  };
  return { bridge, calls };
}

// A page init script (pass it to addInitScript with the bodies): answers the shell commands inside
// the page from "METHOD path" → body text, so benchmark figures hold only the interface's own work.
export function installInPageBridge(bodies) {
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

/**
 * The desktop program's own side in front of `inner` (a bridge such as a backend's): a forwarded
 * request that takes longer than `readLimitMs` fails with the shell's read-failure text while the
 * backend goes on; the opener, notification and global-shortcut plugins are recorded, and each
 * registered chord keeps its channel so that `press` can send it ordered key events.
 */
export function desktopShell(inner, { readLimitMs = 60_000 } = {}) {
  const opened = [];
  const notifications = [];
  const shortcuts = new Map();
  const sent = new Map();
  const bridge = async (cmd, args) => {
    if (cmd === 'backend_request') {
      let timer;
      const limit = new Promise((_, reject) => {
        timer = setTimeout(() => reject(`backend read failed: timed out after ${readLimitMs} ms`), readLimitMs);
      });
      try {
        return await Promise.race([inner(cmd, args), limit]);
      } finally {
        clearTimeout(timer);
      }
    }
    if (cmd === 'plugin:opener|open_url') {
      opened.push(args.url);
      return null;
    }
    if (cmd === 'plugin:notification|is_permission_granted') return true;
    if (cmd === 'plugin:notification|notify') {
      notifications.push(args.options ?? args);
      return null;
    }
    if (cmd === 'plugin:global-shortcut|register') {
      for (const chord of args.shortcuts) shortcuts.set(chord, args.handler);
      return null;
    }
    if (cmd === 'plugin:global-shortcut|unregister') {
      for (const chord of args.shortcuts) shortcuts.delete(chord);
      return null;
    }
    return inner(cmd, args);
  };
  /** Sends the chord's channel a press and a release, in order. */
  async function press(page, chord) {
    const id = shortcuts.get(chord);
    if (id === undefined) throw new Error(`${chord} is not registered`);
    const index = sent.get(id) ?? 0;
    sent.set(id, index + 2);
    // the release is handed in first: the channel must still deliver the press before it
    await page.evaluate(
      ([id, index, chord]) => {
        window.__BRELVO_IPC__.__channel(id, index + 1, { shortcut: chord, state: 'Released' });
        window.__BRELVO_IPC__.__channel(id, index, { shortcut: chord, state: 'Pressed' });
      },
      [id, index, chord],
    );
  }
  return { bridge, opened, notifications, shortcuts, press };
}
