import { describe, expect, it, vi } from 'vitest';
import { FakeShell, useFakeShell } from './harness';

let shell: FakeShell;

useFakeShell((s) => (shell = s));

async function load() {
  vi.resetModules();
  return {
    store: await import('../../src/lib/sessions/session-job-store.svelte'),
    side: await import('../../src/lib/sessions/session-side.svelte'),
    engine: await import('../../src/lib/engine/engine-store.svelte'),
    confirm: await import('../../src/lib/core/confirm.svelte'),
  };
}

const ID = '20250301-090000';
const OTHER = '20250302-100000';

function session(id = ID, over: Record<string, unknown> = {}) {
  return { id, started_at: null, transcript: { filename: `transcript-${id}.txt` }, audio: [{ track: 'others' }], meta: {}, ...over };
}

/** A job route that answers running, then the given poll answers in turn (the last repeats). */
function job(method: string, path: string, jobId: string, answers: unknown[]) {
  shell.json(method, path, { status: 'running', job_id: jobId });
  shell.on('GET', `/jobs/${jobId}`, () => ({
    status: 200,
    body: JSON.stringify(answers.length > 1 ? answers.shift() : answers[0]),
  }));
}

const RUN = { timeoutMs: 60_000, runningLabel: 'Working…', progressLabel: (p: number) => `Working… ${p}%` };

describe('SessionJobStore', () => {
  it('keeps a running entry with its label, then its progress text, then the result', async () => {
    const { store } = await load();
    const S = store.SessionJobStore;
    job('POST', `/sessions/${ID}/retranscribe`, 'j1', [
      { status: 'running', progress: 0.416 },
      { status: 'done', ok: true, turns: 12 },
    ]);
    const done = S.run(ID, 'retranscribe', `/sessions/${ID}/retranscribe`, { engine: 'whisper' }, RUN);
    await vi.advanceTimersByTimeAsync(0);
    expect(S.get(ID)).toMatchObject({ kind: 'retranscribe', progress: -1, message: 'Working…', status: 'running' });
    expect(S.busy(ID)).toBe(true);
    await vi.advanceTimersByTimeAsync(1200);
    expect(S.get(ID)).toMatchObject({ progress: 0.416, message: 'Working… 42%', status: 'running' });
    await vi.advanceTimersByTimeAsync(1200);
    const entry = await done;
    expect(entry).toMatchObject({ status: 'done', progress: 1, result: { ok: true, turns: 12 } });
    expect(S.busy(ID)).toBe(false);
    expect(S.get('')).toBeUndefined();
    S.clear(ID);
    expect(S.get(ID)).toBeUndefined();
  });

  it('starts nothing for a session that already runs a job', async () => {
    const { store } = await load();
    const S = store.SessionJobStore;
    job('POST', `/sessions/${ID}/diarize`, 'j2', [{ status: 'running', progress: 0.1 }]);
    void S.run(ID, 'diarize', `/sessions/${ID}/diarize`, {}, RUN);
    await vi.advanceTimersByTimeAsync(0);
    const second = await S.run(ID, 'retranscribe', `/sessions/${ID}/retranscribe`, {}, RUN);
    expect(second.kind).toBe('diarize');
    expect(shell.requests('POST')).toHaveLength(1);
  });

  it.each([
    ['a failed job', [{ status: 'error', code: 409, error: 'busy' }], 60_000, '409 busy'],
    ['a job past its limit', [{ status: 'running', progress: 0.5 }], 3000, 'timed out waiting for the result'],
  ])('records %s as an error entry', async (_name, answers, timeoutMs, error) => {
    const { store } = await load();
    const S = store.SessionJobStore;
    job('POST', `/sessions/${ID}/diarize`, 'j3', answers);
    const done = S.run(ID, 'diarize', `/sessions/${ID}/diarize`, {}, { ...RUN, timeoutMs });
    await vi.advanceTimersByTimeAsync(4000);
    expect(await done).toMatchObject({ status: 'error', error });
  });
});

describe('re-transcription and speaker-separation blocks', () => {
  it('reports a job that ended while no view was open once, in the first view that selects it', async () => {
    const { store, side } = await load();
    const S = store.SessionJobStore;
    job('POST', `/sessions/${ID}/diarize`, 'j4', [
      { status: 'done', ok: true, speakers: 1, suggestions: {}, method: 'relabel' },
    ]);
    // started from a view that was then closed
    const ended = S.run(ID, 'diarize', `/sessions/${ID}/diarize`, {}, RUN);
    await vi.advanceTimersByTimeAsync(1200);
    await ended;

    let selected: ReturnType<typeof session> | null = session(OTHER);
    let releaseReload!: () => void;
    const reload = vi.fn(() => new Promise<void>((r) => (releaseReload = r)));
    const view = new side.JobBlocksState(() => selected, reload);
    await view.handleCompletion();
    expect(reload).not.toHaveBeenCalled(); // another session is selected: kept for later
    expect(S.get(ID)?.status).toBe('done');

    selected = session(ID);
    const first = view.handleCompletion();
    const again = view.handleCompletion(); // the re-selection after the reload asks again
    await vi.advanceTimersByTimeAsync(0);
    releaseReload();
    await Promise.all([first, again]);
    expect(reload).toHaveBeenCalledTimes(1);
    expect(view.resultText.diarize).toBe('Found 1 speaker. re-summarize if you want an updated summary.');
    expect(S.get(ID)).toBeUndefined();

    const reopened = new side.JobBlocksState(() => selected, reload);
    await reopened.handleCompletion();
    expect(reload).toHaveBeenCalledTimes(1);
    expect(reopened.resultText.diarize).toBe('');
  });

  it('puts a failure into the block of its kind without a reload', async () => {
    const { store, side } = await load();
    job('POST', `/sessions/${ID}/retranscribe`, 'j5', [{ status: 'error', error: 'no speech model' }]);
    const ended = store.SessionJobStore.run(ID, 'retranscribe', `/sessions/${ID}/retranscribe`, {}, RUN);
    await vi.advanceTimersByTimeAsync(1200);
    await ended;
    const reload = vi.fn(async () => {});
    const view = new side.JobBlocksState(() => session(ID), reload);
    await view.handleCompletion();
    expect(view.resultText.retranscribe).toBe("Couldn't re-transcribe: no speech model");
    expect(reload).not.toHaveBeenCalled();
  });

  it.each([
    [{ speakers: 1, suggestions: {} }, 'Found 1 speaker. re-summarize if you want an updated summary.'],
    [
      { speakers: 3, suggestions: { 'Speaker 1': { name: 'Ana' }, 'Speaker 2': { name: 'Bo' } }, method: 'retranscribe' },
      'Found 3 speakers, recognized 2 from past sessions. Transcript regenerated; re-summarize if you want an updated summary.',
    ],
    [{ speakers: 0 }, 'Found 0 speakers. re-summarize if you want an updated summary.'],
  ])('reads the separation result %j', async (result, text) => {
    const { side } = await load();
    expect(side.diarizeResultText(result)).toBe(text);
  });

  it.each([
    [25, 20],
    ['abc', 0],
    ['', 0],
    [-3, 0],
    ['7', 7],
    [2.7, 2],
  ])('sends "People on this call" %j as %i', async (value, sent) => {
    const { side } = await load();
    expect(side.clampSpeakers(value)).toBe(sent);
  });

  it.each([
    [[['whisper', true], ['parakeet', true]], 'parakeet'],
    [[['whisper', true], ['parakeet', false]], 'whisper'],
    [[['parakeet', false], ['whisper', false]], 'parakeet'],
  ])('chooses the default engine among %j', async (list, id) => {
    const { side } = await load();
    const engines = list.map(([engineId, available]) => ({ id: engineId as string, label: '', available: available as boolean, default_model: '', models: [] }));
    expect(side.defaultEngine(engines)?.id).toBe(id);
  });

  it('loads the engine list with the default engine and model; choosing one takes its model', async () => {
    const { side } = await load();
    shell.json('GET', '/models/engines', {
      engines: [
        { id: 'whisper', label: 'Whisper', available: true, default_model: 'base.en', models: ['tiny.en', 'base.en'] },
        { id: 'parakeet', label: 'Parakeet', available: true, default_model: 'parakeet-tdt', models: [] },
      ],
      stt_engine: 'whisper',
    });
    const view = new side.JobBlocksState(() => session(), async () => {});
    expect(view.engineId).toBe('whisper');
    await view.loadEngines();
    expect([view.engineId, view.model]).toEqual(['parakeet', 'parakeet-tdt']);
    view.chooseEngine('whisper');
    expect(view.model).toBe('base.en');
    view.model = '  ';
    expect(view.canRetranscribe()).toBe(false);
  });

  it('asks before re-transcribing a transcript with separated speakers, and not otherwise', async () => {
    const { side, confirm } = await load();
    const C = confirm.ConfirmDialogStore;
    let text = '[09:00:01] You: hello\n[09:00:04] Speaker 2: hi there\n';
    shell.on('GET', `/sessions/${ID}/transcript`, () => ({ status: 200, body: JSON.stringify({ id: ID, text }) }));
    job('POST', `/sessions/${ID}/retranscribe`, 'j6', [{ status: 'running', progress: 0 }]);
    const view = new side.JobBlocksState(() => session(), async () => {});
    view.engines = [{ id: 'whisper', label: 'Whisper', available: true, default_model: 'base.en', models: [] }];
    view.model = ' base.en ';
    view.resultText.retranscribe = 'Re-transcribed — 3 turns. Summary cleared; re-summarize if you want one.';

    await view.retranscribe();
    expect(C.open).toBe(true);
    expect([C.title, C.confirmLabel]).toEqual(['Re-transcribe this session?', 'Re-transcribe anyway']);
    expect(shell.requests('POST')).toHaveLength(0);
    void C.confirm();
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.requests('POST')).toEqual([
      { method: 'POST', path: `/sessions/${ID}/retranscribe`, body: { engine: 'whisper', model: 'base.en' } },
    ]);
    expect(view.resultText.retranscribe).toBe('');
    expect(view.messageFor('retranscribe')).toBe('Re-transcribing… this can take a while on a long session.');
    expect(view.messageFor('diarize')).toBe('');
    expect(view.canRetranscribe()).toBe(false);

    // "Speaker" inside a sentence is no label
    text = '[09:00:01] Others: Speaker 2: said nothing\n';
    const plain = new side.JobBlocksState(() => session(OTHER), async () => {});
    shell.on('GET', `/sessions/${OTHER}/transcript`, () => ({ status: 200, body: JSON.stringify({ id: OTHER, text }) }));
    shell.json('POST', `/sessions/${OTHER}/retranscribe`, { status: 'running', job_id: 'j7' });
    plain.engines = view.engines;
    plain.model = 'base.en';
    C.cancel();
    void plain.retranscribe();
    await vi.advanceTimersByTimeAsync(0);
    expect(C.open).toBe(false);
    expect(shell.requests('POST', `/sessions/${OTHER}/retranscribe`)).toHaveLength(1);
  });

  it('sends the separation options with the clamped count and the matching label', async () => {
    const { side, store } = await load();
    job('POST', `/sessions/${ID}/diarize`, 'j8', [{ status: 'running', progress: 0.5 }]);
    const view = new side.JobBlocksState(() => session(), async () => {});
    view.engineId = 'whisper';
    view.model = ' small.en ';
    view.alsoRetranscribe = true;
    view.diarizeYou = true;
    view.people = 25;
    view.resultText.diarize = 'Found 2 speakers. re-summarize if you want an updated summary.';
    void view.diarize();
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.requests('POST')[0].body).toEqual({
      retranscribe: true,
      diarize_you: true,
      num_speakers: 20,
      engine: 'whisper',
      model: 'small.en',
    });
    expect(view.messageFor('diarize')).toBe('Separating speakers (with re-transcription)… can take several minutes.');
    await vi.advanceTimersByTimeAsync(1200);
    expect(view.messageFor('diarize')).toBe('Separating speakers… 50% (on-device)');
    expect(store.SessionJobStore.get(ID)?.progress).toBe(0.5);
  });
});

describe('Summary section', () => {
  it('shows the answered summary and reloads; an answer after the selection moved is not shown', async () => {
    const { side } = await load();
    const record = { text: '# Notes', created_at: '2025-03-01T09:30:00Z', model: 'fake-small', auto: false };
    job('POST', `/sessions/${ID}/summarize`, 's1', [{ status: 'done', ok: true, summary: record }]);
    let selected = session(ID);
    const reload = vi.fn(async () => {});
    const view = new side.SummaryState(() => selected, reload);
    const done = view.summarize();
    expect(view.summarizing).toBe(true);
    await vi.advanceTimersByTimeAsync(1200);
    await done;
    expect(view.summary).toEqual(record);
    expect(view.summarizing).toBe(false);
    expect(reload).toHaveBeenCalledTimes(1);

    view.select(session(OTHER));
    expect(view.summary).toBeNull();
    job('POST', `/sessions/${OTHER}/summarize`, 's2', [{ status: 'done', ok: true, summary: record }]);
    selected = session(OTHER);
    const late = view.summarize();
    selected = session(ID, { meta: {} });
    await vi.advanceTimersByTimeAsync(1200);
    await late;
    expect(view.summary).toBeNull();
  });

  it.each([
    ['503', 'summarization failed', true, ''],
    ['502', 'summarization failed: upstream said no', false, "Couldn't summarize: 502 summarization failed: upstream said no"],
  ])('a %s failure: the model banner %s', async (code, error, banner, inline) => {
    const { side, engine } = await load();
    job('POST', `/sessions/${ID}/summarize`, 's3', [{ status: 'error', code: Number(code), error }]);
    const view = new side.SummaryState(() => session(), async () => {});
    const done = view.summarize();
    await vi.advanceTimersByTimeAsync(1200);
    await done;
    expect(engine.EngineStore.modelUnavailable).toBe(banner);
    expect(view.error).toBe(inline);
  });

  it.each([
    [{ text: 'x', created_at: null, model: null }, ''],
    [{ text: 'x', model: 'm1', auto: true }, 'Auto-generated · m1'],
    [{ text: 'x', created_at: '2025-03-01T09:30:00', model: 'm1' }, `Generated ${new Date('2025-03-01T09:30:00').toLocaleString()} · m1`],
  ])('writes the "Generated" line of %j', async (record, line) => {
    const { side } = await load();
    expect(side.generatedLine(record)).toBe(line);
  });
});

describe('Ask section', () => {
  it('appends the answered entry and reloads', async () => {
    const { side } = await load();
    const entry = { question: 'Who owns it?', answer: 'Ana.', scope: 'session', sessions_searched: 1, sessions_read: [ID] };
    job('POST', `/sessions/${ID}/ask`, 'a1', [{ status: 'done', ok: true, entry }]);
    const reload = vi.fn(async () => {});
    const view = new side.AskState(() => session(), reload);
    view.select(session(ID, { meta: { ask: [{ question: 'Before?', answer: 'Yes', scope: 'session' }] } }));
    view.input = '  Who owns it?  ';
    const done = view.ask();
    expect(view.input).toBe('');
    expect(view.pending).toEqual({ question: 'Who owns it?', scope: 'session' });
    await vi.advanceTimersByTimeAsync(1200);
    await done;
    expect(view.thread.map((e) => e.question)).toEqual(['Before?', 'Who owns it?']);
    expect([view.pending, view.asking, view.requestId]).toEqual([null, false, null]);
    expect(reload).toHaveBeenCalledTimes(1);
    const body = shell.requests('POST', `/sessions/${ID}/ask`)[0].body as Record<string, string>;
    expect(body.question).toBe('Who owns it?');
    expect(body.scope).toBe('session');
    expect(body.request_id).toMatch(/^[A-Za-z0-9-]{8,64}$/);
  });

  it('does not append an entry that a reload meanwhile brought', async () => {
    const { side } = await load();
    const entry = { question: 'Q?', answer: 'A.', scope: 'session', created_at: '2025-03-01T09:00:00Z' };
    job('POST', `/sessions/${ID}/ask`, 'a5', [{ status: 'done', ok: true, entry }]);
    const view = new side.AskState(() => session(), async () => {});
    view.input = 'Q?';
    const done = view.ask();
    await vi.advanceTimersByTimeAsync(0);
    view.refresh(session(ID, { meta: { ask: [entry] } }));
    await vi.advanceTimersByTimeAsync(1200);
    await done;
    expect(view.thread).toEqual([entry]);
  });

  it('stops: the cancel call, the question back, and the late answer dropped', async () => {
    const { side } = await load();
    const entry = { question: 'Late?', answer: 'Too late.', scope: 'all', sessions_searched: 4, sessions_read: [] };
    job('POST', `/sessions/${ID}/ask`, 'a2', [{ status: 'running' }, { status: 'done', ok: true, entry }]);
    shell.json('POST', '/sessions/ask/cancel', { ok: true });
    const reload = vi.fn(async () => {});
    const view = new side.AskState(() => session(), reload);
    view.allSessions = true;
    view.input = 'Late?';
    const done = view.ask();
    await vi.advanceTimersByTimeAsync(0);
    const sent = (shell.requests('POST', `/sessions/${ID}/ask`)[0].body as Record<string, string>).request_id;
    expect(view.pending?.scope).toBe('all');
    view.stop();
    expect([view.pending, view.asking, view.input]).toEqual([null, false, 'Late?']);
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.requests('POST', '/sessions/ask/cancel').map((r) => r.body)).toEqual([{ request_id: sent }]);
    await vi.advanceTimersByTimeAsync(2400);
    await done;
    expect(view.thread).toEqual([]);
    expect(reload).not.toHaveBeenCalled();
  });

  it('a new question while the stopped one still runs is not cleared by its end', async () => {
    const { side } = await load();
    const first = { question: 'One?', answer: '1', scope: 'session' };
    job('POST', `/sessions/${ID}/ask`, 'a3', [{ status: 'running' }, { status: 'done', ok: true, entry: first }]);
    shell.json('GET', '/jobs/a3b', { status: 'running' });
    const ids = ['a3', 'a3b'];
    shell.on('POST', `/sessions/${ID}/ask`, () => ({ status: 200, body: JSON.stringify({ status: 'running', job_id: ids.shift() }) }));
    shell.json('POST', '/sessions/ask/cancel', { ok: true });
    const view = new side.AskState(() => session(), async () => {});
    view.input = 'One?';
    const one = view.ask();
    await vi.advanceTimersByTimeAsync(0);
    view.stop();
    view.input = 'Two?';
    void view.ask();
    await vi.advanceTimersByTimeAsync(2400);
    await one;
    expect(view.pending?.question).toBe('Two?');
    expect(view.asking).toBe(true);
  });

  it.each([
    ['503', true, ''],
    ['502', false, "Couldn't answer: 502 ask failed: boom"],
  ])('a %s failure puts the question back; banner %s', async (code, banner, inline) => {
    const { side, engine } = await load();
    job('POST', `/sessions/${ID}/ask`, 'a4', [{ status: 'error', code: Number(code), error: 'ask failed: boom' }]);
    const view = new side.AskState(() => session(), async () => {});
    view.input = 'Why?';
    const done = view.ask();
    await vi.advanceTimersByTimeAsync(1200);
    await done;
    expect(view.input).toBe('Why?');
    expect(engine.EngineStore.modelUnavailable).toBe(banner);
    expect(view.error).toBe(inline);
  });

  it('falls back to its own request id where the platform has no randomUUID', async () => {
    const { side } = await load();
    vi.stubGlobal('crypto', {});
    try {
      const id = side.newRequestId();
      expect(id).toMatch(/^ask-\d+-[0-9a-z]+$/);
      expect(id.length).toBeGreaterThanOrEqual(8);
      expect(id.length).toBeLessThanOrEqual(64);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('clears the thread after the confirmation; a refused delete shows its text', async () => {
    const { side, confirm } = await load();
    const C = confirm.ConfirmDialogStore;
    let status = 500;
    shell.on('DELETE', `/sessions/${ID}/ask`, () => ({ status, body: status === 200 ? '{"ok":true}' : '{"detail":"disk"}' }));
    const reload = vi.fn(async () => {});
    const view = new side.AskState(() => session(), reload);
    view.select(session(ID, { meta: { ask: [{ question: 'Q', answer: 'A', scope: 'session' }] } }));
    view.clearThread();
    expect([C.title, C.confirmLabel]).toEqual(['Clear this thread?', 'Clear']);
    await C.confirm();
    expect(view.error).toBe('Couldn\'t answer: 500 {"detail":"disk"}');
    expect(view.thread).toHaveLength(1);
    status = 200;
    view.clearThread();
    await C.confirm();
    expect(view.thread).toEqual([]);
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it.each([
    [{ question: 'q', answer: 'a', scope: 'session', sessions_searched: 3 }, ''],
    [{ question: 'q', answer: 'a', scope: 'all' }, '· searched all sessions'],
    [{ question: 'q', answer: 'a', scope: 'all', sessions_searched: 5, sessions_read: [ID, OTHER] }, '· searched 5, read 2 sessions'],
  ])('notes the scope of %j', async (entry, text) => {
    const { side } = await load();
    const note = side.scopeNote(entry as never, (id) => `at ${id}`);
    expect(note.text).toBe(text);
    if ('sessions_read' in entry) expect(note.title).toBe(`at ${ID}, at ${OTHER}`);
  });
});
