import { describe, expect, it, vi } from 'vitest';
import { FakeShell, loadModules, useFakeShell } from './harness';

let shell: FakeShell;

useFakeShell((s) => {
  shell = s;
});

const STOPPED = { running: false, installed: true, models: [], active_model: null };
const RUNNING = { running: true, installed: true, models: ['llama3.2:3b'], active_model: 'llama3.2:3b' };
const commands = (name: string) => shell.invocations.filter((i) => i.cmd === name).length;

describe('EngineStore ensureStarted', () => {
  it.each([
    // [case, running after this many status checks (null: never), start_engine fails with, result, startError, start invoked]
    ['already running', 0, null, true, '', 0],
    ['comes up on the third check', 3, null, true, '', 1],
    ['never comes up', null, null, false, "the local engine didn't start in time", 1],
    ['shell refuses and it never comes up', null, 'no engine program found', false, 'no engine program found', 1],
    ['shell refuses but it comes up anyway', 5, 'port in use', true, 'port in use', 1],
  ] as const)('%s', async (_name, upAfter, refusal, result, startError, invoked) => {
    let checks = 0;
    shell.on('GET', '/engine/status', () => {
      checks++;
      const up = upAfter !== null && checks > upAfter;
      return { status: 200, body: JSON.stringify(up ? RUNNING : STOPPED) };
    });
    shell.commands.set('start_engine', () => {
      if (refusal) throw refusal;
      return { host: '127.0.0.1', port: 4000 };
    });
    const { engine } = await loadModules();
    const E = engine.EngineStore;
    const done = E.ensureStarted();
    await vi.advanceTimersByTimeAsync(0);
    // A refused start shows its text at once instead of "Starting…".
    if (invoked) expect(E.starting).toBe(refusal === null);
    if (refusal) expect(E.startError).toBe(refusal);
    await vi.advanceTimersByTimeAsync(engine.START_CHECKS * engine.START_CHECK_MS + 1000);
    expect(await done).toBe(result);
    expect(E.startError).toBe(startError);
    expect(E.starting).toBe(false);
    expect(commands('start_engine')).toBe(invoked);
    if (upAfter === null) expect(checks).toBe(1 + engine.START_CHECKS); // the first look, then 60 checks
  });

  it.each([
    [{ provider: 'ollama', managed_local: true }, 1],
    [{ provider: 'ollama', managed_local: false }, 0],
    [{ provider: 'openai', managed_local: true }, 0],
    [null, 0],
  ])('autoStartIfConfigured with %j starts the engine %i time(s) and reads the status', async (llm, starts) => {
    if (llm) shell.json('GET', '/config/llm', llm);
    else shell.json('GET', '/config/llm', { detail: 'broken' }, 500);
    let started = false;
    shell.on('GET', '/engine/status', () => ({ status: 200, body: JSON.stringify(started ? RUNNING : STOPPED) }));
    shell.commands.set('start_engine', () => {
      started = true;
      return {};
    });
    const { engine } = await loadModules();
    const done = engine.EngineStore.autoStartIfConfigured();
    await vi.advanceTimersByTimeAsync(2000);
    await done;
    expect(commands('start_engine')).toBe(starts);
    expect(engine.EngineStore.running).toBe(starts === 1);
    expect(shell.requests('GET', '/engine/status').length).toBeGreaterThan(0);
  });
});

describe('EngineStore restarts after a death', () => {
  it('restarts at most three times within the hour from the first death of a window', async () => {
    shell.json('GET', '/engine/status', RUNNING);
    shell.commands.set('restart_engine', () => ({ host: '127.0.0.1', port: 4001 }));
    const { engine } = await loadModules();
    const E = engine.EngineStore;
    await E.initCrashWatch();
    vi.setSystemTime(new Date('2026-01-01T10:00:00Z'));
    for (let i = 0; i < 3; i++) {
      shell.emit('engine-died', 1);
      await vi.advanceTimersByTimeAsync(0);
      expect(E.died).toBe(false);
      vi.setSystemTime(Date.now() + 10 * 60_000);
    }
    expect(commands('restart_engine')).toBe(3);
    // The fourth death within the hour leaves the banner for the user.
    shell.emit('engine-died', 1);
    await vi.advanceTimersByTimeAsync(0);
    expect(E.died).toBe(true);
    expect(commands('restart_engine')).toBe(3);
    // Just past an hour after the first death a new window opens.
    vi.setSystemTime(new Date('2026-01-01T11:00:00.001Z'));
    shell.emit('engine-died', 1);
    await vi.advanceTimersByTimeAsync(0);
    expect(commands('restart_engine')).toBe(4);
    expect(E.died).toBe(false);
  });

  it('a failed restart leaves the banner; the user restart clears it', async () => {
    shell.json('GET', '/engine/status', STOPPED);
    let refuse = true;
    shell.commands.set('restart_engine', () => {
      if (refuse) throw 'engine exited at launch';
      return {};
    });
    const { engine } = await loadModules();
    const E = engine.EngineStore;
    await E.initCrashWatch();
    shell.emit('engine-died', 1);
    await vi.advanceTimersByTimeAsync(0);
    expect([E.died, E.restarting]).toEqual([true, false]);
    refuse = false;
    await E.restart();
    expect(E.died).toBe(false);
  });
});

describe('EngineStore noteLlmError', () => {
  it.each([
    ['503 {"detail":"model llama3.2:3b needs more memory"}', true, 'model llama3.2:3b needs more memory'],
    ['503 the engine could not load the model', true, 'the engine could not load the model'],
    ['503  ["not", "an object"]', true, '["not", "an object"]'],
    ['503 {"detail": 7}', true, '{"detail": 7}'],
    ['5030 something', false, ''],
    ['502 {"detail":"bad gateway"}', false, ''],
    ['413 {"detail":"too large"}', false, ''],
    ['backend read failed: 503', false, ''],
  ])('%s', async (text, taken, shown) => {
    const { engine } = await loadModules();
    const E = engine.EngineStore;
    expect(E.noteLlmError(new Error(text))).toBe(taken);
    expect(E.modelUnavailable).toBe(taken);
    expect(E.modelUnavailableMsg).toBe(shown);
  });

  it('takes a plain text as well as an error', async () => {
    const { engine } = await loadModules();
    expect(engine.EngineStore.noteLlmError('503 busy')).toBe(true);
    expect(engine.EngineStore.modelUnavailableMsg).toBe('busy');
  });
});

describe('EngineStore pulls', () => {
  function pullServer(refuseWith: { status: number; detail: string } | null) {
    const states = [
      { active: true, model: 'llama3.2:3b', status: 'downloading', percent: 40, error: null, done: false, cancelled: false },
    ];
    shell.on('POST', '/engine/pull', () =>
      refuseWith
        ? { status: refuseWith.status, body: JSON.stringify({ detail: refuseWith.detail }) }
        : { status: 200, body: '{"ok":true,"started":true}' },
    );
    shell.on('GET', '/engine/pull/status', () => ({ status: 200, body: JSON.stringify(states[states.length - 1]) }));
    shell.json('GET', '/engine/status', RUNNING).json('POST', '/engine/pull/cancel', { ok: true });
    return { finish: (over: Record<string, unknown>) => states.push({ ...states[0], active: false, done: true, ...over }) };
  }

  it.each([
    ['a refusal with 409 joins the running pull', { status: 409, detail: 'a model pull is already in progress' }],
    ['a refusal saying "already in progress" joins too', { status: 400, detail: 'Already In Progress' }],
  ])('%s', async (_name, refusal) => {
    const server = pullServer(refusal);
    const { engine } = await loadModules();
    const E = engine.EngineStore;
    const done = E.startPull('qwen2.5:3b');
    await vi.advanceTimersByTimeAsync(engine.PULL_POLL_MS);
    expect([E.pulling, E.pullPercent, E.pullStatusText, E.pullModel]).toEqual([true, 40, 'downloading', 'llama3.2:3b']);
    server.finish({ percent: 100, status: 'success' });
    await vi.advanceTimersByTimeAsync(engine.PULL_POLL_MS);
    expect(await done).toBe(true);
    expect([E.pulling, E.pullError, E.pullCancelled]).toEqual([false, '', false]);
  });

  it('another refusal ends the pull with its text', async () => {
    pullServer({ status: 503, detail: 'the local engine is not running' });
    const { engine } = await loadModules();
    const E = engine.EngineStore;
    expect(await E.startPull('x')).toBe(false);
    expect([E.pulling, E.pullError]).toEqual([false, '503 {"detail":"the local engine is not running"}']);
  });

  it('a cancelled pull resolves false with pullCancelled and no error', async () => {
    const server = pullServer(null);
    const { engine } = await loadModules();
    const E = engine.EngineStore;
    const done = E.startPull('llama3.2:3b');
    await vi.advanceTimersByTimeAsync(engine.PULL_POLL_MS);
    await E.cancelPull();
    expect(shell.requests('POST', '/engine/pull/cancel')).toHaveLength(1);
    server.finish({ cancelled: true });
    await vi.advanceTimersByTimeAsync(engine.PULL_POLL_MS);
    expect(await done).toBe(false);
    expect([E.pulling, E.pullCancelled, E.pullError]).toEqual([false, true, '']);
  });

  it('an engine error ends the pull with that text', async () => {
    const server = pullServer(null);
    const { engine } = await loadModules();
    const E = engine.EngineStore;
    const done = E.startPull('nope:1b');
    server.finish({ error: 'pull model manifest: file does not exist' });
    await vi.advanceTimersByTimeAsync(engine.PULL_POLL_MS);
    expect(await done).toBe(false);
    expect(E.pullError).toBe('pull model manifest: file does not exist');
  });

  it('a joining pull keeps one poll timer and both callers hear the end', async () => {
    const server = pullServer(null);
    const { engine } = await loadModules();
    const E = engine.EngineStore;
    const first = E.startPull('llama3.2:3b');
    await vi.advanceTimersByTimeAsync(0);
    const second = E.startPull('llama3.2:3b');
    await vi.advanceTimersByTimeAsync(0);
    const before = shell.requests('GET', '/engine/pull/status').length;
    await vi.advanceTimersByTimeAsync(engine.PULL_POLL_MS * 5);
    expect(shell.requests('GET', '/engine/pull/status').length - before).toBe(5);
    server.finish({});
    await vi.advanceTimersByTimeAsync(engine.PULL_POLL_MS);
    expect(await Promise.all([first, second])).toEqual([true, true]);
    await vi.advanceTimersByTimeAsync(engine.PULL_POLL_MS * 3);
    expect(shell.requests('GET', '/engine/pull/status').length - before).toBe(6);
  });

  it('ensureAndPull reports the start failure instead of pulling', async () => {
    shell.json('GET', '/engine/status', STOPPED);
    shell.commands.set('start_engine', () => {
      throw 'no engine program found';
    });
    const { engine } = await loadModules();
    const E = engine.EngineStore;
    const done = E.ensureAndPull('llama3.2:1b');
    await vi.advanceTimersByTimeAsync(engine.START_CHECKS * engine.START_CHECK_MS + 1000);
    expect(await done).toBe(false);
    expect(E.pullError).toBe('no engine program found');
    expect(shell.requests('POST', '/engine/pull')).toHaveLength(0);
  });
});

describe('EngineStore install', () => {
  it.each([
    // [case, status answers in order, result, installError]
    ['finishes', [{ active: true, percent: 30, done: false }, { active: false, percent: 100, done: true, installed: true }], true, ''],
    ['reports an error', [{ active: false, done: true, error: 'checksum mismatch', installed: false }], false, 'checksum mismatch'],
    ['forgotten by a restarted backend', [{ active: true, percent: 10 }, { active: false, done: false, percent: null }], false, 'the engine install stopped before it finished'],
  ] as const)('%s', async (_name, answers, result, installError) => {
    let n = 0;
    shell.json('GET', '/engine/status', { ...STOPPED, installed: false }).json('POST', '/engine/install', { ok: true, started: true });
    shell.on('GET', '/engine/install/status', () => ({ status: 200, body: JSON.stringify(answers[Math.min(n++, answers.length - 1)]) }));
    const { engine } = await loadModules();
    const E = engine.EngineStore;
    const done = E.ensureInstalled();
    await vi.advanceTimersByTimeAsync(engine.INSTALL_POLL_MS * (answers.length + 1));
    expect(await done).toBe(result);
    expect([E.installing, E.installError]).toEqual([false, installError]);
  });

  it('an install that never ends gives up at the time limit', async () => {
    shell.json('GET', '/engine/status', { ...STOPPED, installed: false }).json('POST', '/engine/install', { ok: true, started: true });
    shell.json('GET', '/engine/install/status', { active: true, percent: null, done: false });
    const { engine } = await loadModules();
    const E = engine.EngineStore;
    let settled = false;
    const done = E.ensureInstalled().finally(() => (settled = true));
    await vi.advanceTimersByTimeAsync(engine.INSTALL_LIMIT_MS - 2 * engine.INSTALL_POLL_MS);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(3 * engine.INSTALL_POLL_MS);
    expect(await done).toBe(false);
    expect(E.installing).toBe(false);
  });

  it('overlapping polls: the first to see the end stops the interval', async () => {
    shell.json('GET', '/engine/status', { ...STOPPED, installed: false }).json('POST', '/engine/install', { ok: true, started: true });
    const held: Array<() => void> = [];
    const answer = { status: 200, body: JSON.stringify({ active: false, done: true, installed: true, percent: 100 }) };
    shell.on('GET', '/engine/install/status', () => new Promise((r) => held.push(() => r(answer))));
    const { engine } = await loadModules();
    const done = engine.EngineStore.ensureInstalled();
    await vi.advanceTimersByTimeAsync(engine.INSTALL_POLL_MS * 3); // three polls in flight
    expect(held).toHaveLength(3);
    held[1]();
    expect(await done).toBe(true);
    held[0]();
    held[2]();
    await vi.advanceTimersByTimeAsync(engine.INSTALL_POLL_MS * 3);
    expect(held).toHaveLength(3);
  });
});

describe('EngineStore install bytes', () => {
  it.each([
    [null, null, ''],
    [null, 5_000_000, ''],
    [0, 1_234_567, '0.0 of 1.2 MB'],
    [524_288, 1_049_600, '0.5 of 1.0 MB'],
    [150_000_000, 300_000_000, '150.0 of 300.0 MB'],
    [12_345_678, null, '12.3 MB'],
  ] as const)('received %j of %j reads "%s"', async (received, total, line) => {
    const { engine } = await loadModules();
    expect(engine.installBytesLine(received, total)).toBe(line);
  });

  it('the status bytes reach the store while the install runs', async () => {
    const answers = [
      { active: true, percent: 50, received_bytes: 500_000, total_bytes: 1_000_000, done: false },
      { active: true, percent: null, received_bytes: 700_000, total_bytes: null, done: false },
    ];
    let n = 0;
    shell.json('GET', '/engine/status', { ...STOPPED, installed: false }).json('POST', '/engine/install', { ok: true, started: true });
    shell.on('GET', '/engine/install/status', () => ({ status: 200, body: JSON.stringify(answers[Math.min(n++, 1)]) }));
    const { engine } = await loadModules();
    const E = engine.EngineStore;
    void E.ensureInstalled();
    await vi.advanceTimersByTimeAsync(engine.INSTALL_POLL_MS);
    expect([E.installPercent, E.installReceived, E.installTotal]).toEqual([50, 500_000, 1_000_000]);
    await vi.advanceTimersByTimeAsync(engine.INSTALL_POLL_MS);
    expect([E.installPercent, E.installReceived, E.installTotal]).toEqual([null, 700_000, null]);
  });

  it.each([
    // [case, install status answer, pulled, pullError]
    ['installs, starts, then pulls', { active: false, done: true, installed: true, percent: 100 }, true, ''],
    ['stops at a failed install', { active: false, done: true, installed: false, error: 'cannot verify the engine download: x' }, false, 'cannot verify the engine download: x'],
  ] as const)('ensureAndPull without an engine: %s', async (_name, answer, pulled, pullError) => {
    let installed = false;
    let started = false;
    shell.on('GET', '/engine/status', () => ({
      status: 200,
      body: JSON.stringify(started ? RUNNING : { ...STOPPED, installed }),
    }));
    shell.on('POST', '/engine/install', () => {
      installed = answer.installed;
      return { status: 200, body: '{"ok":true,"started":true}' };
    });
    shell.json('GET', '/engine/install/status', answer);
    shell.commands.set('start_engine', () => {
      started = true;
      return {};
    });
    shell.json('POST', '/engine/pull', { ok: true, started: true });
    shell.json('GET', '/engine/pull/status', { active: false, done: true, status: 'success', error: null, cancelled: false });
    const { engine } = await loadModules();
    const E = engine.EngineStore;
    const done = E.ensureAndPull('llama3.2:1b');
    await vi.advanceTimersByTimeAsync(engine.INSTALL_POLL_MS * 3 + engine.START_CHECK_MS * 3 + engine.PULL_POLL_MS * 3);
    expect(await done).toBe(pulled);
    expect(E.pullError).toBe(pullError);
    expect(shell.requests('POST', '/engine/install')).toHaveLength(1);
    expect(commands('start_engine')).toBe(pulled ? 1 : 0);
    expect(shell.requests('POST', '/engine/pull')).toHaveLength(pulled ? 1 : 0);
  });
});

describe('EngineStore search', () => {
  it('a blank query clears earlier results and sends nothing', async () => {
    shell.json('GET', '/engine/search?q=phi%20mini', { ok: true, results: [{ id: 'a/phi-mini-GGUF', downloads: 3, pull: 'hf.co/a/phi-mini-GGUF' }] });
    const { engine } = await loadModules();
    const E = engine.EngineStore;
    await E.search('  phi mini ');
    expect(E.searchResults.map((r) => r.id)).toEqual(['a/phi-mini-GGUF']);
    const sent = shell.requests().length;
    await E.search('   ');
    expect([E.searchResults, E.searchError]).toEqual([[], '']);
    expect(shell.requests().length).toBe(sent);
  });

  it.each([
    [{ status: 200, body: '{"ok":false,"results":[],"error":"hub unreachable"}' }, 'hub unreachable'],
    [{ status: 200, body: '{"ok":false}' }, 'search failed'],
    [{ status: 500, body: '{"detail":"boom"}' }, '500 {"detail":"boom"}'],
  ])('a failure shows as searchError with no results: %j', async (reply, text) => {
    shell.on('GET', '/engine/search?q=x', () => reply);
    const { engine } = await loadModules();
    const E = engine.EngineStore;
    await E.search('x');
    expect([E.searchResults, E.searchError, E.searching]).toEqual([[], text, false]);
  });
});
