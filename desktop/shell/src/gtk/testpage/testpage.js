// Exercises the bridge the way the interface does and records every outcome twice: on the page
// (for the screenshot) and as a line of the interface's fallback log (for the tests to read).
const ipc = window.__BRELVO_IPC__;
const results = document.getElementById('results');

function show(text) {
  const item = document.createElement('li');
  item.textContent = text;
  results.append(item);
}

async function report(event, fields) {
  show(`${event} ${JSON.stringify(fields)}`);
  const line = JSON.stringify({ ts: new Date().toISOString(), level: 'info', source: 'frontend', event, fields });
  try {
    await ipc.invoke('append_frontend_log', { line });
  } catch (reason) {
    show(`append_frontend_log failed: ${reason}`);
  }
}

async function outcome(cmd, args) {
  try {
    return { ok: true, value: await ipc.invoke(cmd, args) };
  } catch (reason) {
    return { ok: false, error: reason, error_type: typeof reason };
  }
}

async function invokeAndReport(cmd, args) {
  const result = await outcome(cmd, args);
  await report('page_invoke', { cmd, ...result });
  return result;
}

async function main() {
  if (!ipc) {
    document.getElementById('status').textContent = 'No desktop bridge in this page.';
    return;
  }
  for (const event of ['backend-restored', 'sidecar-died', 'engine-died', 'page-echo']) {
    ipc.listen(event, (payload) => report('page_event', { event, payload }));
  }
  // With the backend given up the interface offers Quit, which asks the window to close.
  ipc.listen('sidecar-died', () => setTimeout(() => window.close()));
  const runs = Number(localStorage.getItem('testpage.runs') ?? '0') + 1;
  localStorage.setItem('testpage.runs', String(runs));
  // Loaded again by the program after its web process died.
  const restarted = new URLSearchParams(location.search).has('restarted');
  await report('page_loaded', { origin: location.origin, runs, restarted });
  document.addEventListener('click', (event) => report('page_click', { x: event.clientX, y: event.clientY }));

  await invokeAndReport('crash_state');
  await invokeAndReport('plugin:app|version');
  await invokeAndReport('plugin:global-shortcut|unregister_all');
  await invokeAndReport('no_such_command');
  await invokeAndReport('plugin:opener|open_url', { url: 'file:///etc/passwd' });
  await invokeAndReport('reveal_path', { path: '/nonexistent/brelvo-test' });
  await invokeAndReport('backend_request', { method: 'GET' });
  await invokeAndReport('plugin:event|emit', { event: 'page-echo', payload: { n: 1 } });

  const shortcut = ipc.channel((event) => report('page_shortcut', event));
  const register = (chord) => invokeAndReport('plugin:global-shortcut|register', { shortcuts: [chord], handler: shortcut.id });
  await register('CommandOrControl+Alt+M');
  await register('ctrl+alt+m');
  await invokeAndReport('plugin:global-shortcut|is_registered', { shortcut: 'Control+Alt+M' });
  await register('CommandOrControl+Alt+Q');
  await invokeAndReport('plugin:global-shortcut|unregister', { shortcuts: ['CommandOrControl+Alt+Q'] });

  let evalBlocked = false;
  try {
    // eslint-disable-next-line no-eval
    eval('1');
  } catch {
    evalBlocked = true;
  }
  await report('page_eval', { blocked: evalBlocked });

  const info = await outcome('get_backend_info');
  await report('page_backend_info', {
    ok: info.ok,
    port_is_number: info.ok && typeof info.value.port === 'number',
    has_token: info.ok && typeof info.value.token === 'string' && info.value.token.length > 0,
    error: info.ok ? undefined : info.error,
  });
  if (info.ok) {
    await invokeAndReport('backend_request', { method: 'GET', path: '/health' });
    let fetched = false;
    try {
      await fetch(`http://127.0.0.1:${info.value.port}/health`);
      fetched = true;
    } catch {
      fetched = false;
    }
    await report('page_fetch', { reached_backend: fetched });
  }
  // A frame of the same origin must not reach a command: only this top-level page may.
  const frameResult = await new Promise((resolve) => {
    window.addEventListener('message', (event) => {
      if (event.origin === location.origin && event.data && event.data.frame_result) resolve(event.data.frame_result);
    });
    const frame = document.createElement('iframe');
    frame.src = 'frame.html';
    frame.hidden = true;
    document.body.append(frame);
  });
  await report('page_frame', frameResult);
  await invokeAndReport('crash_state');

  await report('page_done', {});
  document.getElementById('status').textContent = 'Bridge checks finished.';
  // The second run of one profile relaunches the program, as an installed update does.
  if (runs === 2 && !restarted) await invokeAndReport('plugin:process|restart');
}

main();
