// A frame of the app's own origin inside the test page: it tries to reach the desktop program
// the ways a frame could, and tells the page what it got back.
async function attempt() {
  const result = { bridge: typeof window.__BRELVO_IPC__ };
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brelvo;
  result.handler = typeof handler;
  if (handler) {
    try {
      const text = await handler.postMessage({ kind: 'invoke', cmd: 'backend_request', args: { method: 'GET', path: '/health' } });
      result.reply = typeof text === 'string' ? JSON.parse(text) : text;
    } catch (reason) {
      result.reply = { thrown: String(reason) };
    }
  }
  parent.postMessage({ frame_result: result }, location.origin);
}

attempt();
