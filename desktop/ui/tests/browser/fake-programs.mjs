// Outside services the browser tests start as programs of the C++ build: each prints its ports
// on its first line (a JSON object or "key=value ..." pairs) and ends when its standard input closes, so a test
// process that dies leaves none behind. Also the pinned reference tool server, and the rule for a
// missing component: a skip on a developer's machine, a failure under CI.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { requireComponent } from './components.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../../../..');
const buildDir = process.env.BRELVO_BUILD_DIR ?? path.join(repoRoot, 'build/release');

/** A program of the build (BRELVO_BUILD_DIR, else the release build), e.g. "tests/fakes/brelvo-fake-microsoft". */
export function buildProgram(rel) {
  return path.join(buildDir, rel);
}

/** The pinned reference tool server's entry point (installed by scripts/install-deps.sh). */
export const referenceServer = path.join(repoRoot, 'tests/mcp/interop/node_modules/@modelcontextprotocol/server-everything/dist/index.js');

/**
 * `false` when every file exists; else the skip reason on a developer's machine. Under CI=true a
 * missing component fails the run, naming it.
 */
export function missingComponents(files) {
  const missing = files.filter((f) => !existsSync(f));
  return requireComponent(missing.length === 0, missing.join(', '));
}

/** Starts `file` and waits for its first line; `fields` holds its key=value pairs as numbers or text. */
export async function startProgram(file, args = [], { env = {} } = {}) {
  const child = spawn(file, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  const first = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(out.slice(0, nl));
    });
    child.on('error', reject);
    exited.then(({ code, signal }) => reject(new Error(`${path.basename(file)} ended (${code ?? signal}) before its first line: ${err}`)));
  });
  // A first line is either one JSON object or "key=value ..." pairs.
  const fields = first.trimStart().startsWith('{') ? JSON.parse(first) : {};
  for (const pair of first.trimStart().startsWith('{') ? [] : first.trim().split(/\s+/)) {
    const eq = pair.indexOf('=');
    if (eq > 0) fields[pair.slice(0, eq)] = /^\d+$/.test(pair.slice(eq + 1)) ? Number(pair.slice(eq + 1)) : pair.slice(eq + 1);
  }
  return {
    fields,
    stderr: () => err,
    /** Closes its standard input and waits for it to end. */
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}

/** The tools the reference server lists, asked over its standard streams without the backend. */
export async function referenceToolNames() {
  const child = spawn(process.execPath, [referenceServer, 'stdio'], { stdio: ['pipe', 'pipe', 'ignore'] });
  const send = (m) => child.stdin.write(`${JSON.stringify(m)}\n`);
  let buf = '';
  const answers = new Map();
  const waiting = new Map();
  child.stdout.on('data', (d) => {
    buf += d;
    for (let nl = buf.indexOf('\n'); nl >= 0; nl = buf.indexOf('\n')) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      let m;
      try {
        m = JSON.parse(line);
      } catch {
        continue;
      }
      if (m.id !== undefined && waiting.has(m.id)) waiting.get(m.id)(m);
      else if (m.id !== undefined) answers.set(m.id, m);
    }
  });
  const ask = (id, method, params) => {
    const answer = new Promise((r) => waiting.set(id, r));
    send({ jsonrpc: '2.0', id, method, params });
    return answer;
  };
  try {
    await ask(1, 'initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'test', version: '1' } });
    send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    const names = [];
    let cursor;
    for (let id = 2; ; id += 1) {
      const page = await ask(id, 'tools/list', cursor ? { cursor } : {});
      names.push(...page.result.tools.map((t) => t.name));
      cursor = page.result.nextCursor;
      if (!cursor) return names;
    }
  } finally {
    child.stdin.end();
    child.kill('SIGTERM');
  }
}
