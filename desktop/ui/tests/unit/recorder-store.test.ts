import { describe, expect, it, vi } from 'vitest';
import { FakeShell, loadModules, removeShell, useFakeShell } from './harness';

let shell: FakeShell;
let notifications: Array<{ title: string; body: string }>;

useFakeShell((s) => {
  shell = s;
  notifications = [];
  s.json('POST', '/diagnostics/log', { ok: true });
  s.json('GET', '/tasks', { tasks: [] });
  s.json('POST', '/recording/preflight_mic', { granted: true, detail: '' });
  s.json('POST', '/recording/preflight_system_audio', { granted: true, detail: '' });
  s.commands.set('plugin:notification|is_permission_granted', () => true);
  s.commands.set('plugin:notification|notify', (args) => {
    notifications.push(args.options as { title: string; body: string });
    return null;
  });
});

const line = (seq: number, text: string, over: Record<string, unknown> = {}) => ({
  at: '10:00:00',
  ts: 1000 + seq,
  text,
  final: true,
  seq,
  ...over,
});

/** Answers every status poll with `answer(sinceEv)` and records the cursors asked for. */
function statusRoute(answer: (since: string | null) => unknown) {
  const cursors: Array<string | null> = [];
  const route = (_body: unknown, path: string) => {
    const since = new URL(path, 'http://x').searchParams.get('since_ev');
    cursors.push(since);
    return { status: 200, body: JSON.stringify(answer(since)) };
  };
  for (const ev of [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]) shell.on('GET', `/recording/status?since_ev=${ev}`, route);
  shell.on('GET', '/recording/status', route);
  return cursors;
}

function statusPolls(): number {
  return shell.requests('GET').filter((r) => r.path.startsWith('/recording/status')).length;
}

describe('polling chain', () => {
  /** The backend's count of changes, and the function that answers the open wait with a new one. */
  function changeFeed() {
    let mark = { feed: 'f1', seq: 0, tasks: 0, recording: 0 };
    let pending: ((reply: { status: number; body: string }) => void) | null = null;
    shell.on('GET', '/changes', () => ({ status: 200, body: JSON.stringify(mark) }));
    for (let seq = 0; seq < 10; seq++)
      shell.on('GET', `/changes?feed=f1&since=${seq}`, () => new Promise((r) => (pending = r)));
    return () => {
      mark = { ...mark, seq: mark.seq + 1, recording: mark.recording + 1 };
      pending?.({ status: 200, body: JSON.stringify(mark) });
    };
  }

  async function initRecorder() {
    shell.json('GET', '/recording/devices', { devices: [{ id: 0, name: 'Mic', default: true }] });
    shell.json('GET', '/config/consent', { others_dont_ask: false });
    const mods = await loadModules();
    await mods.changes.ChangeWatch.start();
    await mods.recorder.RecorderStore.init();
    return mods.recorder.RecorderStore;
  }

  it('at rest asks only when the state changed; follows a recording at 300 ms, a stop at 1000 ms, and slows after 21 failures', async () => {
    let state = 'idle';
    statusRoute(() => ({ state, ev: 0, session_id: 's1', lines: [] }));
    const changed = changeFeed();
    await initRecorder();
    expect(statusPolls()).toBe(1);
    // Focus and visibility do not ask either: the backend says when something changed.
    window.dispatchEvent(new Event('focus'));
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(600_000);
    expect(statusPolls()).toBe(1);

    state = 'recording'; // started elsewhere, by the calendar
    changed();
    await vi.advanceTimersByTimeAsync(0);
    expect(statusPolls()).toBe(2);
    await vi.advanceTimersByTimeAsync(300);
    expect(statusPolls()).toBe(3);

    shell.down = 'backend connect failed: refused';
    // 21 failed polls in a row, each still 300 ms apart up to the 21st
    await vi.advanceTimersByTimeAsync(300 * 20);
    const afterTwenty = statusPolls();
    await vi.advanceTimersByTimeAsync(300);
    expect(statusPolls()).toBe(afterTwenty + 1); // the 21st failure
    await vi.advanceTimersByTimeAsync(999);
    expect(statusPolls()).toBe(afterTwenty + 1);
    await vi.advanceTimersByTimeAsync(1);
    expect(statusPolls()).toBe(afterTwenty + 2);
    shell.down = null;
    await vi.advanceTimersByTimeAsync(1000); // a success brings the fast rate back
    const recovered = statusPolls();
    await vi.advanceTimersByTimeAsync(300);
    expect(statusPolls()).toBe(recovered + 1);

    state = 'stopping';
    await vi.advanceTimersByTimeAsync(300);
    const stopping = statusPolls();
    await vi.advanceTimersByTimeAsync(999);
    expect(statusPolls()).toBe(stopping);
    await vi.advanceTimersByTimeAsync(1);
    expect(statusPolls()).toBe(stopping + 1);
    state = 'idle';
    await vi.advanceTimersByTimeAsync(1000);
    const ended = statusPolls();
    await vi.advanceTimersByTimeAsync(600_000);
    expect(statusPolls()).toBe(ended);
  });

  it('a change while a poll is armed re-arms the one chain instead of starting a second', async () => {
    statusRoute(() => ({ state: 'recording', ev: 0, session_id: 's1', lines: [] }));
    const changed = changeFeed();
    await initRecorder();
    const start = statusPolls();
    changed();
    await vi.advanceTimersByTimeAsync(0);
    changed();
    await vi.advanceTimersByTimeAsync(0);
    expect(statusPolls()).toBe(start + 2);
    await vi.advanceTimersByTimeAsync(3000);
    expect(statusPolls()).toBe(start + 2 + 10);
  });
});

describe('applyStatus', () => {
  type Step = Record<string, unknown>;
  const cases: Array<[string, Step[], string[], number]> = [
    ['a snapshot replaces the lines', [{ session_id: 's1', ev: 3, reset: true, lines: [line(1, 'a'), line(2, 'b')] }], ['a', 'b'], 3],
    [
      'an upsert rewrites a partial in place by seq',
      [
        { session_id: 's1', ev: 1, reset: true, lines: [line(1, 'hel', { final: false })] },
        { session_id: 's1', ev: 2, events: [{ ev: 2, type: 'upsert', line: line(1, 'hello') }] },
      ],
      ['hello'],
      2,
    ],
    [
      'a retract removes a partial',
      [
        { session_id: 's1', ev: 1, reset: true, lines: [line(1, 'a'), line(2, 'uh', { final: false })] },
        { session_id: 's1', ev: 2, events: [{ ev: 2, type: 'retract', seq: 2 }] },
      ],
      ['a'],
      2,
    ],
    [
      'a new session in an events answer empties the lines and asks for a snapshot',
      [
        { session_id: 's1', ev: 5, reset: true, lines: [line(1, 'old')] },
        { session_id: 's2', ev: 6, events: [{ ev: 6, type: 'upsert', line: line(2, 'carried') }] },
      ],
      ['carried'],
      0,
    ],
    [
      'lines sort by ts, then seq',
      [{ session_id: 's1', ev: 1, reset: true, lines: [line(3, 'c', { ts: 5 }), line(2, 'b', { ts: 5 }), line(1, 'a', { ts: 9 })] }],
      ['b', 'c', 'a'],
      1,
    ],
    [
      'lines arriving by events take their place by ts, then seq; an upsert with a new ts moves',
      [
        { session_id: 's1', ev: 1, reset: true, lines: [line(1, 'a', { ts: 10 }), line(2, 'c', { ts: 30 })] },
        {
          session_id: 's1',
          ev: 4,
          events: [
            { ev: 2, type: 'upsert', line: line(3, 'd', { ts: 40 }) },
            { ev: 3, type: 'upsert', line: line(4, 'b', { ts: 20 }) },
            { ev: 4, type: 'upsert', line: line(5, 'b2', { ts: 20 }) },
          ],
        },
        { session_id: 's1', ev: 6, events: [{ ev: 5, type: 'upsert', line: line(1, 'a late', { ts: 35 }) }, { ev: 6, type: 'retract', seq: 4 }] },
      ],
      ['b2', 'c', 'a late', 'd'],
      6,
    ],
    [
      'an upsert without seq is ignored',
      [
        { session_id: 's1', ev: 1, reset: true, lines: [line(1, 'a')] },
        { session_id: 's1', ev: 2, events: [{ ev: 2, type: 'upsert', line: { text: 'nowhere', ts: 1 } }] },
      ],
      ['a'],
      2,
    ],
  ];

  it.each(cases)('%s', async (_name, steps, texts, cursor) => {
    const cursors = statusRoute(() => ({ state: 'idle' }));
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    for (const step of steps) R.applyStatus({ state: 'recording', ...step } as never);
    expect(R.status.lines.map((l) => l.text)).toEqual(texts);
    await R.poll();
    expect(cursors).toEqual([String(cursor)]);
  });

  it('a poll that brings no line keeps the same lines, so the strip has nothing to redo', async () => {
    statusRoute(() => ({ state: 'idle' }));
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    R.applyStatus({ state: 'recording', session_id: 's1', ev: 1, reset: true, lines: [line(1, 'a'), line(2, 'b')] } as never);
    const first = R.status.lines;
    R.applyStatus({ state: 'recording', session_id: 's1', ev: 1, events: [] } as never);
    R.applyStatus({ state: 'recording', session_id: 's1', ev: 1, seconds: 5 } as never);
    expect(R.status.lines).toBe(first);
    R.applyStatus({ state: 'recording', session_id: 's1', ev: 2, events: [{ ev: 2, type: 'upsert', line: line(3, 'c') }] } as never);
    expect(R.status.lines).not.toBe(first);
    expect(first.map((l) => l.text)).toEqual(['a', 'b']);
  });

  it('a lost Others source turns capture off and notifies once over many polls', async () => {
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    R.captureOthers = true;
    const lost = { state: 'recording', session_id: 's1', system_audio_error: { kind: 'system_audio_lost', message: 'gone' } };
    for (let i = 0; i < 3; i++) R.applyStatus(lost as never);
    await vi.advanceTimersByTimeAsync(0);
    expect(R.captureOthers).toBe(false);
    expect(notifications).toEqual([{ title: 'Recording issue', body: 'Lost call audio (Others) — recording your microphone only.' }]);
  });

  it('a missing screen-recording permission opens the permission help, without a notification', async () => {
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    R.applyStatus({ state: 'recording', system_audio_error: { kind: 'screen_recording_permission', message: 'x' } } as never);
    await vi.advanceTimersByTimeAsync(0);
    expect([R.permissionPrompt, notifications.length]).toEqual(['system', 0]);
  });

  it('a lost microphone is announced once per session, again after it came back', async () => {
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    const micLost = (session: string) => ({
      state: 'recording',
      session_id: session,
      mic_error: { kind: 'mic_unavailable', message: 'busy', detail: '' },
    });
    R.applyStatus(micLost('s1') as never);
    R.applyStatus(micLost('s1') as never);
    R.applyStatus(micLost('s2') as never);
    R.applyStatus({ state: 'recording', session_id: 's2' } as never);
    R.applyStatus(micLost('s2') as never);
    await vi.advanceTimersByTimeAsync(0);
    expect(notifications.map((n) => n.body)).toEqual(
      Array(3).fill('Lost the microphone — another app may be using it. Reconnecting…'),
    );
  });

  it('the microphone notification says what the backend knows of the loss', async () => {
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    const cases: Array<[string, string]> = [
      ['Microphone unavailable — reconnecting… (the sound server restarted)', 'the sound server restarted'],
      ['Microphone unavailable — reconnecting… (the input device was removed)', 'the input device was removed'],
      ['Microphone unavailable — reconnecting… (another app may be using it)', 'another app may be using it'],
      ['busy', 'another app may be using it'],
    ];
    cases.forEach(([message], i) =>
      R.applyStatus({
        state: 'recording',
        session_id: `s${i}`,
        mic_error: { kind: 'mic_unavailable', message, detail: '' },
      } as never),
    );
    await vi.advanceTimersByTimeAsync(0);
    expect(notifications.map((n) => n.body)).toEqual(
      cases.map(([, reason]) => `Lost the microphone — ${reason}. Reconnecting…`),
    );
  });

  it('the end of a recording clears the consent and the mute; a question alert shows a note and notifies', async () => {
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    R.applyStatus({ state: 'recording', mic_muted: true, alerts: [{ kind: 'question', note_id: 'n1', text: 'Can you send it?' }, { kind: 'other', text: 'x' }] } as never);
    R.consentGiven = true;
    expect([R.micMuted, R.note]).toEqual([true, 'Question for you: Can you send it?']);
    R.applyStatus({ state: 'idle' } as never);
    await vi.advanceTimersByTimeAsync(0);
    expect([R.micMuted, R.consentGiven]).toEqual([false, false]);
    expect(notifications).toEqual([{ title: 'Question for you', body: 'Can you send it?' }]);
  });

  it('outside the desktop window no notification is attempted', async () => {
    removeShell();
    const { recorder } = await loadModules();
    recorder.RecorderStore.applyStatus({ state: 'recording', system_audio_error: { kind: 'lost' } } as never);
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.invocations).toEqual([]);
  });
});

describe('notes', () => {
  it('clears an automatic note after 8000 ms but never a newer one', async () => {
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    R.setNote('first', { autoClear: true });
    await vi.advanceTimersByTimeAsync(7999);
    expect(R.note).toBe('first');
    await vi.advanceTimersByTimeAsync(1);
    expect(R.note).toBe('');
    R.setNote('older', { autoClear: true });
    await vi.advanceTimersByTimeAsync(4000);
    R.setNote('newer', { isError: true });
    await vi.advanceTimersByTimeAsync(10_000);
    expect([R.note, R.noteIsError]).toEqual(['newer', true]);
  });
});

describe('toggle', () => {
  function idleRecorder() {
    shell.json('GET', '/recording/status', { state: 'idle', session_id: 's0', ev: 0 });
    shell.on('POST', '/recording/start', (body) => ({
      status: 200,
      body: JSON.stringify({ state: 'starting', session_id: 's1', ev: 0, lines: [], echo: body }),
    }));
  }

  it('with Record others on and no consent, cancelling the dialog starts a microphone-only recording', async () => {
    idleRecorder();
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    R.captureOthers = true;
    await R.toggle();
    expect([R.consentOpen, shell.requests('POST', '/recording/start').length]).toEqual([true, 0]);
    await R.consentCancelled();
    expect(shell.requests('POST', '/recording/start').map((r) => r.body)).toEqual([{ device: null, system_device: null }]);
    expect([R.consentOpen, R.captureOthers, R.transcriptOpen, R.note]).toEqual([
      false,
      false,
      true,
      "Recording without other participants' audio.",
    ]);
    await vi.advanceTimersByTimeAsync(8000);
    expect(R.note).toBe('');
  });

  it('confirming the dialog starts with the native Others source and saves "don\'t ask"', async () => {
    idleRecorder();
    shell.json('PUT', '/config/consent', { ok: true, others_dont_ask: true });
    shell.json('GET', '/recording/devices', {
      devices: [
        { id: 3, name: 'Headset', default: true },
        { id: 'system', name: 'System audio', channels: 1, default: false, virtual: true },
      ],
    });
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    await R.loadDevices();
    R.selectedDevice = '3';
    R.captureOthers = true;
    await R.toggle();
    await R.consentConfirmed(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.requests('POST', '/recording/start').map((r) => r.body)).toEqual([{ device: 3, system_device: 'system' }]);
    expect(shell.requests('PUT', '/config/consent').map((r) => r.body)).toEqual([{ others_dont_ask: true }]);
    expect([R.consentGiven, R.consentDontAsk, R.active]).toEqual([true, true, true]);
  });

  it.each([
    ['a refused microphone permission stops the start', { status: 200, body: { granted: false, detail: 'denied' } }, 0, 'mic'],
    ['a failing preflight counts as granted', { status: 500, body: { detail: 'boom' } }, 1, ''],
  ])('%s', async (_name, reply, starts, prompt) => {
    idleRecorder();
    shell.json('POST', '/recording/preflight_mic', reply.body, reply.status);
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    await R.toggle();
    expect([shell.requests('POST', '/recording/start').length, R.permissionPrompt, R.busy]).toEqual([starts, prompt, false]);
  });

  it('a refused start shows the backend answer as an error note', async () => {
    shell.json('GET', '/recording/status', { state: 'idle' });
    shell.json('POST', '/recording/start', { detail: 'already recording' }, 409);
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    await R.toggle();
    expect([R.note, R.noteIsError]).toEqual(['Recording error: 409 {"detail":"already recording"}', true]);
  });

  it('a stop reports the saved transcript and the extraction, then refreshes the board', async () => {
    let state = 'recording';
    shell.on('GET', '/recording/status', () => ({ status: 200, body: JSON.stringify({ state, session_id: 's1' }) }));
    shell.on('POST', '/recording/stop', () => {
      state = 'idle';
      return { status: 200, body: JSON.stringify({ transcript_path: '/x/s1.txt', extraction: 'extracted 2 action item(s)' }) };
    });
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    await R.toggle();
    expect(R.note).toBe('Transcript saved · extracted 2 action items');
    expect(R.status.state).toBe('idle');
    expect(shell.requests('GET', '/tasks').length).toBe(1);
  });

  it('a stop answered with a finalize job says it is extracting, follows the job, then shows its outcome', async () => {
    let state = 'recording';
    shell.on('GET', '/recording/status', () => ({ status: 200, body: JSON.stringify({ state, session_id: 's1' }) }));
    shell.on('POST', '/recording/stop', () => {
      state = 'idle';
      return { status: 200, body: JSON.stringify({ transcript_path: '/x/s1.txt', warning: null, status: 'running', job_id: 'j1' }) };
    });
    let job: Record<string, unknown> = { status: 'running', progress: 0 };
    shell.on('GET', '/jobs/j1', () => ({ status: 200, body: JSON.stringify(job) }));
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    await R.toggle();
    expect([R.note, R.noteIsError]).toEqual(['Transcript saved · extracting action items…', false]);
    expect(R.busy).toBe(false);
    await vi.advanceTimersByTimeAsync(1300);
    expect(shell.requests('GET', '/jobs/j1').length).toBe(1);
    expect(R.note).toBe('Transcript saved · extracting action items…');
    const boardBefore = shell.requests('GET', '/tasks').length;
    job = { status: 'done', tasks_imported: 1, extraction: 'extracted 1 action item(s)' };
    await vi.advanceTimersByTimeAsync(1300);
    expect([R.note, R.noteIsError]).toEqual(['Transcript saved · extracted 1 action item', false]);
    expect(shell.requests('GET', '/tasks').length).toBe(boardBefore + 1);
  });

  it("a stop's warning shows as an error that stays, before and after the job", async () => {
    let state = 'recording';
    shell.on('GET', '/recording/status', () => ({ status: 200, body: JSON.stringify({ state, session_id: 's1' }) }));
    const warning = 'Transcription did not finish within 40 s of stopping; 2 utterances were left out of the transcript.';
    shell.on('POST', '/recording/stop', () => {
      state = 'idle';
      return { status: 200, body: JSON.stringify({ transcript_path: null, warning, status: 'running', job_id: 'j2' }) };
    });
    shell.json('GET', '/jobs/j2', { status: 'done', tasks_imported: 0, extraction: 'extracted 0 action item(s)' });
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    await R.toggle();
    expect([R.note, R.noteIsError]).toEqual([`Extracting action items… · ${warning}`, true]);
    await vi.advanceTimersByTimeAsync(1300);
    expect([R.note, R.noteIsError]).toEqual([`extracted 0 action items · ${warning}`, true]);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(R.note).toBe(`extracted 0 action items · ${warning}`);
  });

  it('a stop beyond the read limit finishes in the background, checked at 5, 15 … 55 s', async () => {
    shell.json('GET', '/recording/status', { state: 'recording', session_id: 's1' });
    shell.on('POST', '/recording/stop', () => {
      throw 'backend read failed: timed out after 60 s';
    });
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    await R.toggle();
    expect([R.note, R.noteIsError]).toEqual(['Transcript saved · finishing summary in the background…', false]);
    const checksAt: number[] = [];
    for (let t = 1; t <= 70; t++) {
      const before = shell.requests('GET', '/tasks').length;
      await vi.advanceTimersByTimeAsync(1000);
      if (shell.requests('GET', '/tasks').length > before) checksAt.push(t);
    }
    expect(checksAt).toEqual([5, 15, 25, 35, 45, 55]);
  });

  it('any other stop failure is a recording error', async () => {
    shell.json('GET', '/recording/status', { state: 'recording' });
    shell.json('POST', '/recording/stop', { detail: 'not recording' }, 409);
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    await R.toggle();
    expect(R.note).toBe('Recording error: 409 {"detail":"not recording"}');
  });
});

describe('devices and sources', () => {
  const list = [
    { id: 0, name: 'Built-in', default: false },
    { id: 4, name: 'USB Mic', default: true },
    { id: 7, name: 'BlackHole 2ch', default: false },
    { id: 8, name: 'Loopback Audio', default: false },
  ];

  it.each([
    ['keeps "default"', 'default', '', 'default', '7'],
    ['keeps a listed microphone and loopback', '0', '8', '0', '8'],
    ['a vanished microphone falls back to the default-flagged one', '9', '99', '4', '7'],
  ])('%s', async (_name, mic, loopback, wantMic, wantLoopback) => {
    shell.json('GET', '/recording/devices', { devices: list });
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    R.selectedDevice = mic;
    R.selectedSystemDevice = loopback;
    expect(await R.loadDevices()).toBe(true);
    expect([R.selectedDevice, R.selectedSystemDevice, R.othersNative]).toEqual([wantMic, wantLoopback, false]);
    expect(R.othersLoopbacks.map((d) => d.id)).toEqual([7, 8]);
    R.captureOthers = true;
    expect([R.needsLoopbackPicker, R.othersNote]).toEqual([
      true,
      'Recording other participants — this may require their consent depending on your location.',
    ]);
  });

  it.each([
    ['an empty list', { status: 200, body: { devices: [] } }, 'No microphone found. Connect one, then rescan the devices.'],
    ['a 503', { status: 503, body: { detail: 'audio devices unavailable: no server' } }, 'Audio unavailable: no server'],
  ])('%s disables recording', async (_name, reply, text) => {
    shell.json('GET', '/recording/devices', reply.body, reply.status);
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    expect(await R.loadDevices()).toBe(false);
    expect([R.devicesOk, R.deviceError, R.devices]).toEqual([false, text, []]);
  });

  it('a failed source change follows the recorder and shows a passing error', async () => {
    shell.json('POST', '/recording/system_device', { detail: 'same device' }, 400);
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    R.applyStatus({ state: 'recording', system_device: 7 } as never);
    R.consentGiven = true;
    R.selectedSystemDevice = '7';
    await R.requestCaptureOthers(false);
    expect([R.captureOthers, R.note, R.noteIsError]).toEqual([
      true,
      'Could not change call-audio capture: 400 {"detail":"same device"}',
      true,
    ]);
  });
});

describe('mute and quick notes', () => {
  it('mute is ignored while idle; a refused mute restores the old value', async () => {
    shell.json('POST', '/recording/mic_muted', { detail: 'not recording' }, 409);
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    await R.requestMicMute(true);
    expect(shell.requests('POST', '/recording/mic_muted')).toEqual([]);
    R.applyStatus({ state: 'recording' } as never);
    await R.requestMicMute(true);
    expect([R.micMuted, R.note]).toEqual([false, 'Could not mute: 409 {"detail":"not recording"}']);
  });

  it.each([
    ['question', { ok: true, note: { text: 'When is the launch?' } }, 'Asked of you: When is the launch?', 'Asked of you', false],
    ['summary', { ok: true, note: null, message: 'Nothing was said in that window yet.' }, 'Nothing was said in that window yet.', 'Last 5 minutes', true],
    ['summary', { ok: true, note: null }, 'Nothing found.', 'Last 5 minutes', true],
  ] as const)('a %s note answer %j', async (kind, answer, note, title, clears) => {
    shell.json('POST', '/recording/quick_note', answer);
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    R.applyStatus({ state: 'recording' } as never);
    await R.quickNote(kind);
    expect([R.note, R.quickBusy]).toEqual([note, '']);
    await vi.advanceTimersByTimeAsync(8000);
    expect(R.note).toBe(clears ? '' : note);
    expect(notifications.map((n) => n.title)).toEqual([title]);
  });
});

describe('HotkeyStore with the recorder', () => {
  it('a Pressed event acts only while a recording runs; other states do nothing', async () => {
    shell.json('GET', '/config/hotkeys', { hotkeys: { mute: ' F8 ' } });
    shell.json('POST', '/recording/mic_muted', { state: 'recording', mic_muted: true });
    const registered: Array<{ chord: string; handler: number }> = [];
    shell.commands.set('plugin:global-shortcut|register', (args) => {
      registered.push({ chord: (args.shortcuts as string[])[0], handler: args.handler as number });
      return null;
    });
    const { hotkeys, recorder } = await loadModules();
    await hotkeys.HotkeyStore.init();
    const mute = registered.find((r) => r.chord === 'F8')!;
    expect(mute).toBeTruthy();
    shell.send(mute.handler, { shortcut: 'F8', state: 'Pressed' });
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.requests('POST', '/recording/mic_muted')).toEqual([]);
    recorder.RecorderStore.applyStatus({ state: 'recording' } as never);
    shell.send(mute.handler, { shortcut: 'F8', state: 'Released' });
    shell.send(mute.handler, { shortcut: 'F8', state: 'Pressed' });
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.requests('POST', '/recording/mic_muted').map((r) => r.body)).toEqual([{ muted: true }]);
  });

  it('without the desktop window every action reads "unsupported"', async () => {
    removeShell();
    const { hotkeys } = await loadModules();
    await hotkeys.HotkeyStore.apply({ mute: 'F8' });
    expect({ ...hotkeys.HotkeyStore.status }).toEqual({ mute: 'unsupported', summary: 'unsupported', question: 'unsupported' });
  });
});

describe('a recording that ended without its stop', () => {
  it('says the background service quit, when it was last seen recording, what was kept, and keeps the note', async () => {
    let answer: Record<string, unknown> = { state: 'recording', ev: 0, session_id: '20250301-101500', lines: [] };
    statusRoute(() => answer);
    shell.json('GET', '/sessions', { sessions: [{ id: '20250301-101500', transcript: null, audio: [{ track: 'you' }] }], storage: {} });
    vi.setSystemTime(new Date(2025, 2, 1, 10, 42, 7));
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    await R.poll();
    expect(R.note).toBe('');
    // The backend came back from a kill: idle, and no session of its own.
    answer = { state: 'idle', ev: 0, session_id: null, lines: [] };
    shell.down = 'backend connect failed: refused';
    await vi.advanceTimersByTimeAsync(300);
    shell.down = null;
    await vi.advanceTimersByTimeAsync(1000);
    const note =
      "Recording stopped: the app's background service quit at 10:42. Its audio up to then is kept in Sessions, where you can transcribe it again.";
    await vi.waitFor(() => expect(R.note).toBe(note));
    expect(R.noteIsError).toBe(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(R.note).toBe(note);
  });

  it('stays quiet when the recording was stopped', async () => {
    let answer: Record<string, unknown> = { state: 'recording', ev: 0, session_id: '20250301-101500', lines: [] };
    statusRoute(() => answer);
    shell.json('GET', '/sessions', { sessions: [{ id: '20250301-101500' }], storage: {} });
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    await R.poll();
    answer = { state: 'idle', ev: 0, session_id: '20250301-101500', lines: [] };
    await vi.advanceTimersByTimeAsync(1300);
    expect(R.note).toBe('');
    expect(shell.requests('GET').some((r) => r.path === '/sessions')).toBe(false);
  });
});

describe('the "Record others" switch across starts', () => {
  it('comes back as saved, and is saved as the user leaves it, a refused permission as off', async () => {
    statusRoute(() => ({ state: 'idle', ev: 0, session_id: 's1', lines: [] }));
    shell.json('GET', '/recording/devices', {
      devices: [
        { id: 3, name: 'Headset', default: true },
        { id: 'system', name: 'System audio', channels: 1, default: false, virtual: true },
      ],
    });
    shell.json('GET', '/config/consent', { others_dont_ask: true });
    shell.json('GET', '/config/capture_others', { capture_others: true });
    shell.json('PUT', '/config/capture_others', { ok: true });
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    await R.init();
    await vi.advanceTimersByTimeAsync(0);
    expect(R.captureOthers).toBe(true);
    await R.requestCaptureOthers(false);
    await R.requestCaptureOthers(true);
    shell.json('POST', '/recording/preflight_system_audio', { granted: false, detail: 'denied' });
    await R.requestCaptureOthers(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.requests('PUT', '/config/capture_others').map((r) => r.body)).toEqual([
      { capture_others: false },
      { capture_others: true },
      { capture_others: false },
    ]);
    expect(R.captureOthers).toBe(false);
  });
});
