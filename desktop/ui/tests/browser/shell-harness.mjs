// The real desktop core for browser tests: brelvo-shell-harness (the desktop program without its
// window) runs the real backend and the fake engine program; the page's bridge sends every
// command to it and hears its events.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { buildProgram } from './fake-programs.mjs';
import { backendBinary, waitUntil } from './support.mjs';


function program(variable, rel) {
  const candidates = [process.env[variable], buildProgram(rel)];
  for (const c of candidates) if (c && existsSync(c)) return c;
  throw new Error(`${rel} not found: build the C++ tree or set ${variable}`);
}

export const harnessBinary = () => program('BRELVO_SHELL_HARNESS_BIN', 'desktop/shell/brelvo-shell-harness');
export const fakeEngineBinary = () => program('BRELVO_FAKE_ENGINE_BIN', 'tests/fakes/brelvo-fake-engine-program');

// Variables of the test's own environment that would point the desktop core elsewhere.
const CLEARED = ['XDG_CONFIG_HOME', 'XDG_STATE_HOME', 'XDG_DATA_HOME', 'BRELVO_CONFIG', 'BRELVO_LOG_DIR', 'BRELVO_BACKEND',
  'BRELVO_INTERPRETER', 'BRELVO_PROJECT_ROOT', 'BRELVO_ENGINE_BIN', 'BRELVO_ENGINE_DIR', 'HF_HOME', 'HF_ENDPOINT'];

/**
 * Starts the harness in a private home folder. `engineControl` is the fake engine's control
 * object (it can be rewritten with `setEngineControl`); `config` seeds the backend's config.json;
 * `crashReports` ({name: report}) are left in the crash folder as by an earlier run; `supportEmail`
 * is the build's support address that the window's app plugin would answer.
 */
export async function startShell({ env = {}, engineControl = {}, config = null, crashReports = {}, supportEmail = '' } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'brelvo-shell-'));
  const home = path.join(dir, 'home');
  const configDir = path.join(home, '.config', 'app.brelvo.desktop');
  mkdirSync(configDir, { recursive: true });
  // Past the first run unless a test seeds `onboarding_completed: false`.
  writeFileSync(path.join(configDir, 'config.json'), JSON.stringify({ onboarding_completed: true, ...config }));
  // The desktop core keeps its logs, and the crash reports among them, in the state folder.
  const crashDir = path.join(home, '.local', 'state', 'app.brelvo.desktop', 'logs', 'crash');
  mkdirSync(crashDir, { recursive: true });
  for (const [name, report] of Object.entries(crashReports)) writeFileSync(path.join(crashDir, name), JSON.stringify(report));
  const controlFile = path.join(dir, 'engine-control.json');
  const recordFile = path.join(dir, 'engine-record.jsonl');
  const setEngineControl = (c) => writeFileSync(controlFile, JSON.stringify(c));
  setEngineControl(engineControl);

  const base = { ...process.env };
  for (const name of CLEARED) delete base[name];
  const child = spawn(harnessBinary(), [], {
    cwd: dir,
    env: {
      ...base,
      HOME: home,
      BRELVO_BACKEND: backendBinary(),
      BRELVO_ENGINE_BIN: fakeEngineBinary(),
      FAKE_ENGINE_CONTROL: controlFile,
      FAKE_ENGINE_RECORD: recordFile,
      BRELVO_HARNESS_ENGINE_WATCH_MS: '100',
      ...env,
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const exited = new Promise((r) => child.on('exit', r));
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));

  const pending = new Map();
  const eventListeners = new Set();
  const channelListeners = new Set();
  const lines = [];
  let nextId = 1;
  let buffered = '';
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    let at;
    while ((at = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, at);
      buffered = buffered.slice(at + 1);
      if (!line.trim()) continue;
      let msg;
      try {
        msg = JSON.parse(line);
      } catch {
        continue;
      }
      lines.push(msg);
      if (msg.id !== undefined && pending.has(msg.id)) {
        pending.get(msg.id)(msg);
        pending.delete(msg.id);
      } else if (msg.event) {
        for (const l of eventListeners) l(msg.event, msg.payload);
      } else if (msg.channel !== undefined) {
        for (const l of channelListeners) l(msg.channel, msg.index, msg.message);
      }
    }
  });

  const command = (cmd, args = {}) =>
    new Promise((resolve) => {
      const id = nextId++;
      pending.set(id, resolve);
      child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });

  try {
    await waitUntil(() => lines.some((l) => l.host === 'ready'), 60_000, 'the harness start-up');
    await waitUntil(
      async () => {
        const r = await command('backend_request', { method: 'GET', path: '/health' });
        return r.ok && r.value.status === 200;
      },
      60_000,
      'the backend behind the harness',
    );
  } catch (e) {
    child.kill('SIGKILL');
    throw new Error(`${e.message}\n${stderr}`);
  }

  const opened = [];
  const calls = [];
  return {
    dir,
    crashDir,
    lines,
    opened,
    /** Every command the page invoked, in order. */
    calls,
    setEngineControl,
    /** Raw command, answered as {ok, value} or {ok: false, error}. */
    command,
    /** The backend's answer as parsed JSON (through the proxy). */
    async backend(method, reqPath, body) {
      const r = await command('backend_request', { method, path: reqPath, body: body == null ? null : JSON.stringify(body) });
      if (!r.ok) throw new Error(r.error);
      return { status: r.value.status, json: r.value.body ? JSON.parse(r.value.body) : null };
    },
    /** The page's bridge: desktop commands go to the harness; the window's opener and app plugins are stood in here. */
    bridge: async (cmd, args) => {
      calls.push({ cmd, args });
      if (cmd === 'plugin:opener|open_url') {
        opened.push(args.url);
        return null;
      }
      if (cmd === 'plugin:app|support_email') return supportEmail;
      const r = await command(cmd, args);
      if (!r.ok) throw r.error;
      return r.value;
    },
    /** Calls `listener(event, payload)` for every event the desktop core emits. */
    onEvent(listener) {
      eventListeners.add(listener);
      return () => eventListeners.delete(listener);
    },
    /** Calls `listener(id, index, message)` for every channel message the desktop core sends. */
    onChannel(listener) {
      channelListeners.add(listener);
      return () => channelListeners.delete(listener);
    },
    engineStarts() {
      try {
        return readLines(recordFile);
      } catch {
        return [];
      }
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.stdin.write('{"cmd":"__quit"}\n');
        const timer = setTimeout(() => child.kill('SIGKILL'), 15_000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

function readLines(file) {
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter((l) => l.trim())
    .map((l) => JSON.parse(l));
}

/** Forwards the shell's events into a page opened by `openPage` (its bridge stand-in dispatches them). */
export function forwardEvents(shell, page) {
  return shell.onEvent((event, payload) => {
    page.evaluate(([e, p]) => window.__BRELVO_IPC__.__dispatch(e, p), [event, payload]).catch(() => {});
  });
}

/** Forwards the shell's channel messages into a page opened by `openPage`, in the shell's order. */
export function forwardChannels(shell, page) {
  return shell.onChannel((id, index, message) => {
    page.evaluate(([i, n, m]) => window.__BRELVO_IPC__.__channel(i, n, m), [id, index, message]).catch(() => {});
  });
}
