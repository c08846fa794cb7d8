// A scripted recorder for the recorder browser tests: answers the recording routes in the
// backend's shapes (status with an event cursor, start, stop, mute, sources, quick notes,
// consent) and lets the test speak lines, turn partials final and retract them. Every other
// request goes to `fallback` (a real backend's bridge).

const json = (body, status = 200) => ({ status, body: JSON.stringify(body) });

export function scriptedRecorder({ fallback, devices, onStop } = {}) {
  const rec = {
    state: 'idle',
    ev: 0,
    events: [],
    lines: new Map(),
    sessionId: '20250301-090000',
    seconds: 0,
    micMuted: false,
    systemDevice: null,
    alerts: [],
    consent: false,
    nextSeq: 1,
    startReply: null,
    stopGate: null,
    requests: [],
    devices: devices ?? [
      { id: 0, name: 'Test Mic', channels: 1, default: true },
      { id: 'system', name: 'System audio', channels: 1, default: false, virtual: true },
    ],
  };

  function status() {
    const speakers = new Set([...rec.lines.values()].map((l) => l.speaker).filter(Boolean));
    return {
      state: rec.state,
      error: null,
      model: 'small.en',
      engine: 'whisper',
      device: null,
      system_device: rec.systemDevice,
      seconds: rec.state === 'recording' ? rec.seconds : 0,
      ev: rec.ev,
      warning: null,
      system_audio_error: null,
      mic_error: null,
      levels: rec.state === 'recording' ? { You: 0.31, ...(rec.systemDevice ? { Others: 0.12 } : {}) } : {},
      suppressed_lines: 0,
      mic_muted: rec.micMuted,
      session_id: rec.sessionId,
      speakers: [...speakers],
    };
  }

  function push(event) {
    rec.ev += 1;
    rec.events.push({ ev: rec.ev, ...event });
  }

  /** Adds or rewrites a line; returns its seq. */
  rec.say = (text, { speaker = 'You', final = true, seq } = {}) => {
    const s = seq ?? rec.nextSeq++;
    const line = { at: `09:00:${String(s).padStart(2, '0')}`, ts: 1740819600 + s, speaker, text, final, seq: s };
    rec.lines.set(s, line);
    push({ type: 'upsert', line });
    return s;
  };
  rec.retract = (seq) => {
    rec.lines.delete(seq);
    push({ type: 'retract', seq });
  };
  rec.alert = (text) => rec.alerts.push({ kind: 'question', note_id: 'n1', text });

  async function handle(method, path, body) {
    const url = new URL(path, 'http://x');
    const key = `${method} ${url.pathname}`;
    if (key === 'GET /recording/status') {
      const since = url.searchParams.get('since_ev');
      const answer = status();
      if (rec.alerts.length > 0) {
        answer.alerts = rec.alerts;
        rec.alerts = [];
      }
      if (since === null || Number(since) === 0 || Number(since) > rec.ev) {
        return json({ ...answer, reset: true, lines: [...rec.lines.values()] });
      }
      return json({ ...answer, events: rec.events.filter((e) => e.ev > Number(since)) });
    }
    if (key === 'GET /recording/devices') {
      return Array.isArray(rec.devices) ? json({ devices: rec.devices }) : json({ detail: rec.devices }, 503);
    }
    if (key === 'POST /recording/preflight_mic' || key === 'POST /recording/preflight_system_audio') {
      return json({ granted: rec.granted ?? true, detail: '' });
    }
    if (key === 'GET /config/consent') return json({ others_dont_ask: rec.consent });
    if (key === 'PUT /config/consent') {
      rec.consent = body.others_dont_ask === true;
      return json({ ok: true, others_dont_ask: rec.consent });
    }
    if (key === 'POST /recording/start') {
      if (rec.startReply) return rec.startReply;
      if (rec.state === 'recording') return json({ detail: 'already recording' }, 409);
      rec.state = 'recording';
      rec.systemDevice = body.system_device ?? null;
      rec.starts = (rec.starts ?? 0) + 1;
      rec.sessionId = `20250301-0915${String(rec.starts).padStart(2, '0')}`;
      rec.lines.clear();
      rec.events = [];
      rec.ev = 0;
      rec.seconds = 3725;
      return json({ ...status(), lines: [] });
    }
    if (key === 'POST /recording/system_device') {
      rec.systemDevice = body.system_device ?? null;
      return json(status());
    }
    if (key === 'POST /recording/mic_muted') {
      if (rec.state !== 'recording') return json({ detail: 'not recording' }, 409);
      rec.micMuted = body.muted === true;
      return json(status());
    }
    if (key === 'POST /recording/quick_note') {
      return json({ ok: true, note: { text: 'Dana asked for the budget by Friday.' } });
    }
    if (key === 'POST /recording/stop') {
      if (rec.state !== 'recording') return json({ detail: 'not recording' }, 409);
      rec.state = 'stopping';
      if (rec.stopGate) await rec.stopGate;
      const summary = await onStop?.(rec);
      rec.state = 'idle';
      rec.micMuted = false;
      return json({
        session_id: rec.sessionId,
        transcript_path: `/tmp/${rec.sessionId}.txt`,
        recording_paths: [],
        warning: null,
        lines: [...rec.lines.values()],
        text: '',
        error: null,
        tasks_imported: summary?.count ?? 0,
        extraction: `extracted ${summary?.count ?? 0} action item(s)`,
      });
    }
    return null;
  }

  rec.bridge = async (cmd, args) => {
    if (cmd === 'backend_request') {
      const body = args.body ? JSON.parse(args.body) : {};
      rec.requests.push({ method: args.method, path: args.path, body });
      const answer = await handle(args.method, args.path, body);
      if (answer) return answer;
    }
    if (fallback) return fallback(cmd, args);
    if (cmd === 'get_backend_info') return { host: '127.0.0.1', port: 1, token: 'scripted' };
    if (cmd === 'backend_request') return { status: 404, body: '{"detail":"Not Found"}' };
    return null;
  };
  return rec;
}
