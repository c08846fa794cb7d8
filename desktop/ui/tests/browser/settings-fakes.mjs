// Stand-ins on 127.0.0.1 for the settings browser tests: an OpenAI-compatible model server, the
// model hub's file protocol with a transfer held half-way, and a private Secret Service.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { waitUntil } from './support.mjs';

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

/**
 * OpenAI-compatible: `GET /v1/models` lists `models`; a completion for one of them answers "ok",
 * for any other model 404. Records every request with its Authorization header.
 */
export async function fakeLanguageModel({ models = ['fake-small', 'fake-large'] } = {}) {
  const requests = [];
  const server = http.createServer(async (req, res) => {
    const body = await readBody(req);
    requests.push({ method: req.method, url: req.url, authorization: req.headers.authorization ?? '', body });
    const send = (status, value) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    if (req.method === 'GET' && req.url === '/v1/models') return send(200, { object: 'list', data: models.map((id) => ({ id, object: 'model' })) });
    if (req.method === 'POST' && req.url === '/v1/chat/completions') {
      const model = JSON.parse(body || '{}').model;
      if (!models.includes(model)) return send(404, { error: { message: `model '${model}' not found` } });
      return send(200, {
        id: 'c1',
        object: 'chat.completion',
        model,
        choices: [{ index: 0, message: { role: 'assistant', content: 'ok' }, finish_reason: 'stop' }],
        usage: { prompt_tokens: 3, completion_tokens: 1, total_tokens: 4 },
      });
    }
    send(404, { error: { message: 'no such route' } });
  });
  const port = await listen(server);
  return { url: `http://127.0.0.1:${port}/v1`, requests, close: () => new Promise((r) => server.close(r)) };
}

/**
 * The hub's resolve protocol for one file of `size` bytes: the transfer sends `heldAt` bytes and
 * then waits for `release()`.
 */
export async function fakeModelHub({ size = 6_000_000, heldAt = 3_000_000 } = {}) {
  const commit = 'a'.repeat(40);
  let release;
  const released = new Promise((r) => (release = r));
  const server = http.createServer(async (req, res) => {
    const m = /^\/(.+)\/resolve\/([^/]+)\/(.+)$/.exec(req.url ?? '');
    if (!m) {
      res.writeHead(404).end();
      return;
    }
    const head = { 'x-repo-commit': commit, etag: '"blob0001"', 'content-length': String(size) };
    if (req.method === 'HEAD') {
      res.writeHead(200, head).end();
      return;
    }
    res.writeHead(200, { ...head, 'content-type': 'application/octet-stream' });
    res.write(Buffer.alloc(heldAt, 1));
    await released;
    res.end(Buffer.alloc(size - heldAt, 2));
  });
  const port = await listen(server);
  return { url: `http://127.0.0.1:${port}`, release: () => release(), close: () => server.closeAllConnections?.() ?? server.close() };
}

/**
 * A private D-Bus session bus with an unlocked gnome-keyring Secret Service; `bare`: the daemon as
 * a first start on a new home leaves it, with no keyring and no "default" alias.
 */
export async function secretService(dir, { bare = false } = {}) {
  const home = path.join(dir, 'home');
  const data = path.join(dir, 'data');
  const busDir = path.join(dir, 'bus');
  for (const d of [home, data, busDir]) mkdirSync(d, { recursive: true });
  writeFileSync(
    path.join(dir, 'bus.conf'),
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" ` +
      `"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n<busconfig><type>session</type>` +
      `<listen>unix:dir=${busDir}</listen><auth>EXTERNAL</auth><policy context="default">` +
      `<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n`,
  );
  const bus = spawn('/usr/bin/dbus-daemon', [`--config-file=${path.join(dir, 'bus.conf')}`, '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  bus.stdout.on('data', (d) => (out += d));
  const address = await waitUntil(() => (out.includes('\n') ? out.split('\n')[0] : null), 20_000, 'the D-Bus session bus');
  const env = { DBUS_SESSION_BUS_ADDRESS: address, HOME: home, XDG_DATA_HOME: data };
  writeFileSync(path.join(dir, 'password'), 'brelvo-test-keyring');
  const unlock = bare ? '' : ` --unlock < '${path.join(dir, 'password')}'`;
  const keyring = spawn('/bin/sh', ['-c', `exec /usr/bin/gnome-keyring-daemon --foreground --components=secrets${unlock}`], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  const run = (argv, input) => spawnSync(argv[0], argv.slice(1), { env: { ...process.env, ...env }, input, encoding: 'utf8' });
  await waitUntil(
    () =>
      run([
        '/usr/bin/dbus-send',
        `--bus=${address}`,
        '--print-reply',
        '--dest=org.freedesktop.DBus',
        '/org/freedesktop/DBus',
        'org.freedesktop.DBus.NameHasOwner',
        'string:org.freedesktop.secrets',
      ]).stdout.includes('boolean true'),
    20_000,
    'gnome-keyring-daemon',
  );
  // The login collection is made on the first write.
  if (!bare) run(['/usr/bin/secret-tool', 'store', '--label=probe', 'service', 'brelvo-test', 'username', 'probe'], 'x');
  return {
    env,
    /** Every secret item's label and attributes, as `secret-tool search --all` prints them. */
    search: (attr, value) => run(['/usr/bin/secret-tool', 'search', '--all', '--unlock', attr, value]).stdout,
    stop() {
      keyring.kill('SIGTERM');
      bus.kill('SIGTERM');
    },
  };
}
