// Stand-ins for the integration, sync, feed and briefing routes, answered in the backend's shapes,
// and a Microsoft identity server on 127.0.0.1 whose sign-in page sends the browser back to the
// callback with a code, as the real one does.
import http from 'node:http';

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

/** GET /authorize?redirect_uri&state answers 302 to the redirect with a code; GET /callback completes it. */
export async function fakeIdentity(onCode) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://x');
    if (url.pathname === '/authorize') {
      const back = new URL(url.searchParams.get('redirect_uri'));
      back.searchParams.set('code', 'code-1');
      back.searchParams.set('state', url.searchParams.get('state') ?? '');
      res.writeHead(302, { Location: back.toString() }).end();
      return;
    }
    if (url.pathname === '/graph/oauth/callback') {
      const ok = onCode(url.searchParams.get('state'), url.searchParams.get('code'));
      res.writeHead(ok ? 200 : 400, { 'Content-Type': 'text/html' }).end(ok ? '<h1>Signed in</h1>' : '<h1>Sign-in didn\'t complete</h1>');
      return;
    }
    res.writeHead(404).end();
  });
  const port = await listen(server);
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

const PROVIDERS = [
  { provider: 'local_outlook', label: 'Mail & Calendar (this computer)', capabilities: ['email', 'calendar'] },
  { provider: 'msgraph', label: 'Microsoft 365', capabilities: ['email', 'calendar', 'messages'] },
];

/**
 * The routes' state machine. `now()` gives epoch seconds; items arrive on a sync of an instance.
 * `route(method, path, body)` answers {status, body} or null for routes it does not serve.
 */
export function integrationRoutes({ identityUrl, now = () => Math.floor(Date.now() / 1000) }) {
  const state = {
    instances: [],
    signedIn: new Set(),
    pendingStates: new Map(),
    syncStates: new Map(), // instance id → capability → SyncState
    items: [],
    providerAuth: {},
    briefings: [
      { id: 'd2', created_at: now() - 3600, period_start: 0, period_end: now() - 3600, body: '**Older** briefing' },
      { id: 'd1', created_at: now() - 90_000, period_start: 0, period_end: now() - 90_000, body: 'The *first* one' },
    ],
    jobs: new Map(),
    refuseResume: true,
    failItems: false,
    patches: [],
    digestBodies: [],
    askBodies: [],
  };
  const json = (body, status = 200) => ({ status, body: JSON.stringify(body) });
  let counter = 0;

  const health = (i) => {
    const caps = {};
    const statuses = [];
    for (const c of i.capabilities) {
      const s = state.syncStates.get(i.instance_id)?.[c] ?? null;
      caps[c] = s;
      if (s) statuses.push(s.status);
    }
    let status;
    if (statuses.includes('error')) status = 'error';
    else if (statuses.includes('paused')) status = 'paused';
    else if (statuses.length > 0 && statuses.every((s) => s === 'ok')) status = 'ok';
    else if (statuses.includes('needs_auth')) status = 'needs_auth';
    else if (i.provider === 'msgraph' && state.signedIn.has(i.instance_id)) status = 'ok';
    else status = 'needs_auth';
    const detail = { ok: 'connected', paused: 'paused', needs_auth: 'not connected yet — use Grant access', error: 'sync error' }[status];
    return { status, detail, capabilities: caps };
  };
  const view = (i) => ({ ...i, health: health(i) });
  const find = (id) => state.instances.find((i) => i.instance_id === id);

  function runSync(i) {
    if (i.paused) return;
    const at = now();
    const states = {};
    for (const c of i.capabilities) states[c] = { status: 'ok', cursor: null, last_sync_at: at, last_error: null };
    state.syncStates.set(i.instance_id, states);
    if (state.items.some((it) => it.instance_id === i.instance_id)) return;
    const base = { instance_id: i.instance_id, provider: i.provider, author: null, summary: null, tasks: [], meeting_link: null };
    state.items.push(
      { ...base, item_id: `${i.instance_id}-m1`, capability: 'email', ts: at - 120, author: 'Ana <ana@example.test>', subject: 'Budget <b>review</b>', preview: 'Could you send the numbers?', url: 'https://outlook.test/mail/1', summary: 'Ana asks for the Q3 numbers by Friday.', tasks: [{ id: 't1', task: 'Send Ana the Q3 numbers', status: 'pending' }] },
      { ...base, item_id: `${i.instance_id}-m2`, capability: 'email', ts: at - 8 * 86_400, subject: null, preview: 'Weekly newsletter…', url: 'file:///x' },
      { ...base, item_id: `${i.instance_id}-c1`, capability: 'calendar', ts: at + 86_400, subject: null, preview: 'Planning', url: 'message:%3Cinvite-1@example.test%3E' },
    );
  }

  function startJob(result) {
    const id = `job-${++counter}`;
    state.jobs.set(id, { polls: 0, result });
    return json({ status: 'running', job_id: id });
  }

  const route = (method, fullPath, body) => {
    const [p, query = ''] = fullPath.split('?');
    const q = new URLSearchParams(query);
    if (method === 'GET' && p === '/integrations/providers') return json({ providers: PROVIDERS });
    if (method === 'GET' && p === '/integrations') return json({ integrations: state.instances.map(view) });
    if (method === 'POST' && p === '/integrations') {
      if (!PROVIDERS.some((x) => x.provider === body.provider)) return json({ detail: `unknown provider '${body.provider}'` }, 400);
      const id = `${body.provider}-${(++counter).toString(16).padStart(8, '0')}`;
      const created = { instance_id: id, provider: body.provider, display_name: body.display_name ?? '', capabilities: body.capabilities ?? [], sync_interval_min: body.sync_interval_min ?? 10, config: body.config ?? {}, auth_ref: null, paused: false, created_at: now(), updated_at: now() };
      state.instances.push(created);
      return json(view(created));
    }
    if (method === 'GET' && p === '/integrations/items') {
      if (state.failItems) return json({ detail: 'the connector store is locked' }, 500);
      const cap = q.get('capability');
      const items = state.items.filter((i) => !cap || i.capability === cap).sort((a, b) => b.ts - a.ts).slice(0, Number(q.get('limit') ?? 50));
      return json({ items });
    }
    if (method === 'GET' && p === '/integrations/briefings') return json({ briefings: state.briefings });
    if (method === 'POST' && p === '/integrations/digest') {
      state.digestBodies.push(body);
      if (state.items.length === 0) return json({ status: 'done', digest: '', item_count: 0, period: body.period });
      return startJob({ digest: `## Needs your attention\n- Reply to Ana — [open](https://outlook.test/mail/1)\n- [x](javascript:alert(1))\n\n<b>bold</b> <script>window.__pwned=1</script>`, item_count: state.items.length, period: body.period });
    }
    if (method === 'POST' && p === '/integrations/ask') {
      state.askBodies.push(body);
      if (!String(body.question ?? '').trim()) return json({ detail: 'empty question' }, 400);
      return startJob({ answer: 'You owe **Ana** the Q3 numbers.', item_count: 1 });
    }
    let m = /^\/jobs\/([^/]+)$/.exec(p);
    if (method === 'GET' && m && state.jobs.has(m[1])) {
      const job = state.jobs.get(m[1]);
      job.polls += 1;
      return json(job.polls < 2 ? { status: 'running', job_id: m[1] } : { status: 'done', ...job.result });
    }
    if (method === 'POST' && p === '/sync') {
      for (const i of state.instances) runSync(i);
      return json({ started: true, count: state.instances.length });
    }
    m = /^\/sync\/([^/]+)$/.exec(p);
    if (method === 'POST' && m) {
      const i = find(decodeURIComponent(m[1]));
      if (!i) return json({ detail: 'no such connector instance' }, 404);
      runSync(i);
      return json({ started: true });
    }
    if (p === '/config/provider-auth') {
      if (method === 'GET') return json({ provider_auth: state.providerAuth });
      if (method === 'PUT') {
        state.providerAuth = { ...state.providerAuth, [body.provider]: { client_id: body.client_id.trim(), tenant: (body.tenant || 'common').trim() } };
        return json({ ok: true, provider_auth: state.providerAuth });
      }
    }
    m = /^\/integrations\/([^/]+)(\/[a-z]+)?$/.exec(p);
    if (m) {
      const id = decodeURIComponent(m[1]);
      const i = find(id);
      if (!i) return json({ detail: 'no such connector instance' }, 404);
      const action = m[2] ?? '';
      if (method === 'GET' && action === '') return json(view(i));
      if (method === 'PATCH' && action === '') {
        state.patches.push(body);
        for (const k of ['display_name', 'capabilities', 'sync_interval_min', 'config']) if (k in body) i[k] = body[k];
        return json(view(i));
      }
      if (method === 'DELETE' && action === '') {
        state.instances = state.instances.filter((x) => x !== i);
        state.items = state.items.filter((x) => x.instance_id !== id);
        return json({ ok: true });
      }
      if (method === 'POST' && action === '/pause') {
        i.paused = true;
        return json(view(i));
      }
      if (method === 'POST' && action === '/resume') {
        if (state.refuseResume) {
          state.refuseResume = false;
          return json({ detail: 'the sync engine is stopping' }, 503);
        }
        i.paused = false;
        return json(view(i));
      }
      if (method === 'GET' && action === '/sources')
        return json({ accounts: ['Work', 'Home'], calendars: [{ account: 'Work', name: 'Team' }, { account: 'Home', name: 'Team' }, { account: null, name: 'Birthdays' }] });
      if (method === 'POST' && action === '/auth') {
        if (i.provider !== 'msgraph') return json({ ok: false, needs_user_action: true, detail: 'Approve the macOS Calendar and Mail prompts to connect.' });
        if (!state.providerAuth.msgraph?.client_id)
          return json({ ok: false, needs_user_action: true, detail: 'Microsoft app not configured — set a client id in Integrations settings' });
        if (state.signedIn.has(id)) return json({ ok: true, needs_user_action: false, detail: 'signed in' });
        const st = `state-${++counter}`;
        state.pendingStates.set(st, id);
        const authorize = new URL('/authorize', identityUrl);
        authorize.searchParams.set('client_id', state.providerAuth.msgraph.client_id);
        authorize.searchParams.set('redirect_uri', `${identityUrl}/graph/oauth/callback`);
        authorize.searchParams.set('state', st);
        return json({ ok: false, needs_user_action: true, detail: 'sign-in required', authorize_url: authorize.toString() });
      }
    }
    return null;
  };

  /** The identity server's callback lands here: the pending sign-in of that state completes. */
  const completeSignIn = (st, code) => {
    const id = state.pendingStates.get(st);
    if (!id || code !== 'code-1') return false;
    state.pendingStates.delete(st);
    state.signedIn.add(id);
    return true;
  };

  return { state, route, completeSignIn };
}
