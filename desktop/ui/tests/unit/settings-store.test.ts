import { describe, expect, it, vi } from 'vitest';
import { FakeShell, loadModules, useFakeShell } from './harness';

let shell: FakeShell;

const LLM = {
  provider: 'anthropic',
  model: 'claude-sonnet-4-6',
  base_url: null,
  api_key_env: 'ANTHROPIC_API_KEY',
  max_tokens: 3333,
  temperature: 0.7,
  engine_context_length: 8192,
  managed_local: false,
  api_key_present: false,
  api_key_source: null,
  key_storage_backend: 'keyring',
};

const STORAGE = {
  save_transcripts: true,
  save_recordings: false,
  recording_silence_gap_minutes: 5,
  recording_max_block_minutes: 60,
  auto_record_calendar: false,
  diarization_enabled: false,
  diarization_auto: false,
  diarization_max_speakers: 0,
  diarization_embedding_model: 'titanet_en',
  diarization_embedding_models: {},
  diarization_available: { ok: false, reason: 'not installed', models_ready: false },
  working_hours_start: 9,
  working_hours_end: 17,
  auto_briefing_enabled: false,
  auto_briefing_interval_hours: 1,
  trash_retention_days: 30,
  whisper_model: 'small.en',
  stt_engine: 'whisper',
  parakeet_model: 'mlx-community/parakeet-tdt-0.6b-v3',
  auto_summarize_sessions: false,
  session_summary_max_tokens: 1200,
  session_ask_max_tokens: 1000,
};

const PROMPTS = [
  { id: 'extract', label: 'Action items', group: 'Tasks', description: '', default: 'Find the items.', override: '' },
  { id: 'trigger_capture', label: 'Voice trigger capture', group: 'Triggers', description: '', default: 'Capture it.', override: 'Capture it well.' },
];

/** Every settings route answering a stored state; PUTs succeed. */
function seed(s: FakeShell, over: Record<string, unknown> = {}) {
  s.json('GET', '/config/llm', LLM)
    .json('POST', '/config/llm/models', { ok: true, models: ['claude-sonnet-4-6', 'claude-haiku'] })
    .json('GET', '/config/storage', STORAGE)
    .json('GET', '/models/engines', { engines: [] })
    .json('GET', '/models/download/status?model=small.en&engine=whisper', { status: 'idle', cached: false, downloaded_mb: null })
    .json('GET', '/config/triggers', { enabled: true, rules: [{ label: 'Action', phrases: ['note that'], prompt_default: 'P' }], user_names: ['Tobran'] })
    .json('GET', '/config/tags', { tags: ['follow-up', 'bug'], capture_mode: 'eager' })
    .json('GET', '/config/mcp', {
      servers: [{ id: 'files', name: 'Files', transport: 'stdio', command: 'fs-server', args: ['-y', '/tmp'], env: { A: '1' } }],
      tools: { files: [{ name: 'read', description: 'Reads' }] },
      authenticated: {},
      token_backend: 'file',
    })
    .json('GET', '/config/prompts', { prompts: PROMPTS })
    .json('GET', '/config/execution', { dry_run: true });
  for (const path of ['/config/llm', '/config/storage', '/config/prompts', '/config/triggers', '/config/mcp', '/config/tags'])
    s.json('PUT', path, { ok: true });
  for (const [k, v] of Object.entries(over)) {
    const [method, path] = k.split(' ');
    if (typeof v === 'function') s.on(method, path, v as never);
    else s.json(method, path, (v as { body: unknown }).body, (v as { status?: number }).status ?? 200);
  }
}

const puts = () => shell.requests('PUT').map((r) => r.path);

useFakeShell((s) => {
  shell = s;
  s.json('POST', '/diagnostics/log', { ok: true });
});

describe('SettingsStore load', () => {
  it('fills every section from the routes', async () => {
    seed(shell);
    const { settings, tasks } = await loadModules();
    const S = settings.SettingsStore;
    await S.load();
    await vi.advanceTimersByTimeAsync(0); // the download state is read without being waited for
    expect([S.provider, S.model, S.apiKeyEnv, S.keyPresent]).toEqual(['anthropic', 'claude-sonnet-4-6', 'ANTHROPIC_API_KEY', false]);
    expect(S.modelOptions).toEqual(['claude-sonnet-4-6', 'claude-haiku']);
    expect(S.modelCustom).toBe(false);
    expect(S.modelStatus).toBe('2 models available — pick one, or choose Custom… to type your own.');
    expect(S.saveTranscripts).toBe(true);
    expect(S.rules).toEqual([
      { label: 'Action', category: null, destination: 'notes', enabled: true, phrases: 'note that', prompt: '', promptDefault: 'P' },
    ]);
    expect(S.userNamesInput).toBe('Tobran');
    expect(S.questionAlertsEnabled).toBe(true);
    expect([S.tagsInput, S.captureMode]).toEqual(['follow-up, bug', 'eager']);
    expect(tasks.TaskStore.taskTags).toEqual(['follow-up', 'bug']);
    expect(S.mcpServers[0]).toMatchObject({ id: 'files', args: '-y /tmp', env: 'A=1', discoverStatus: 'ok', authStatus: 'none' });
    expect(S.tokenBackend).toBe('file');
    expect(S.promptSpecs.map((p) => p.text)).toEqual(['Find the items.', 'Capture it well.']);
    expect(S.liveExecution).toBe(false);
    expect(S.modelDownload).toBe('idle');
  });

  it.each([
    [{ provider: 'ollama', managed_local: true }, 'local'],
    [{ provider: 'ollama', managed_local: false }, 'ollama'],
  ])('reads %j back as provider %s', async (over, shown) => {
    seed(shell, { 'GET /config/llm': { body: { ...LLM, ...over } } });
    shell.json('GET', '/engine/status', { running: false, models: [] });
    const { settings } = await loadModules();
    await settings.SettingsStore.load();
    expect(settings.SettingsStore.provider).toBe(shown);
  });

  it('a saved model missing from the list opens on Custom…', async () => {
    seed(shell, { 'GET /config/llm': { body: { ...LLM, model: 'my-own' } } });
    const { settings, forms } = await loadModules();
    await settings.SettingsStore.load();
    expect(settings.SettingsStore.modelCustom).toBe(true);
    expect(settings.SettingsStore.modelSelectValue).toBe(forms.CUSTOM_MODEL);
  });
});

describe('SettingsStore autosave', () => {
  it('edits before the first load has finished send nothing', async () => {
    seed(shell);
    const { settings } = await loadModules();
    settings.SettingsStore.model = 'x';
    settings.SettingsStore.scheduleSave();
    await vi.advanceTimersByTimeAsync(2000);
    expect(puts()).toEqual([]);
  });

  it('five edits 100 ms apart give one save, 500 ms after the last, in order', async () => {
    seed(shell);
    const { settings } = await loadModules();
    const S = settings.SettingsStore;
    await S.load();
    for (let i = 0; i < 5; i++) {
      S.tagsInput = `t${i}`;
      S.scheduleSave();
      await vi.advanceTimersByTimeAsync(100);
    }
    await vi.advanceTimersByTimeAsync(399);
    expect(puts()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await vi.runAllTimersAsync();
    expect(puts()).toEqual(['/config/llm', '/config/storage', '/config/prompts', '/config/triggers', '/config/mcp', '/config/tags']);
    expect(shell.requests('PUT', '/config/tags')[0].body).toEqual({ tags: ['t4'], capture_mode: 'eager' });
    expect(S.saveStatus).toBe('Saved ✓');
    expect(S.saveFailed).toBe(false);
  });

  it('a failing storage PUT ends the save there and shows "Save failed"', async () => {
    seed(shell, { 'PUT /config/storage': { status: 500, body: { detail: 'disk full' } } });
    const { settings } = await loadModules();
    const S = settings.SettingsStore;
    await S.load();
    S.tagsInput = 'kept';
    await S.saveAll();
    expect(puts()).toEqual(['/config/llm', '/config/storage']);
    expect([S.saveStatus, S.saveFailed, S.tagsInput]).toEqual(['Save failed', true, 'kept']);
  });

  it('dispose drops a pending save', async () => {
    seed(shell);
    const { settings } = await loadModules();
    await settings.SettingsStore.load();
    settings.SettingsStore.scheduleSave();
    settings.SettingsStore.dispose();
    await vi.advanceTimersByTimeAsync(2000);
    expect(puts()).toEqual([]);
  });

  it('never writes a section whose load failed', async () => {
    seed(shell, {
      'GET /config/mcp': { status: 500, body: { detail: 'broken' } },
      'GET /config/prompts': { status: 500, body: {} },
      'GET /config/llm': { status: 500, body: {} },
    });
    const { settings } = await loadModules();
    await settings.SettingsStore.load();
    await settings.SettingsStore.saveAll();
    expect(puts()).toEqual(['/config/storage', '/config/triggers', '/config/tags']);
  });

  it('sends back max_tokens and temperature as last read, never the key', async () => {
    seed(shell);
    const { settings } = await loadModules();
    const S = settings.SettingsStore;
    await S.load();
    S.apiKey = 'sk-typed-not-saved';
    await S.saveAll();
    const body = shell.requests('PUT', '/config/llm')[0].body;
    expect(body).toEqual({
      provider: 'anthropic',
      model: 'claude-sonnet-4-6',
      base_url: null,
      api_key_env: 'ANTHROPIC_API_KEY',
      engine_context_length: 8192,
      managed_local: false,
      max_tokens: 3333,
      temperature: 0.7,
    });
    expect(JSON.stringify(shell.requests('PUT'))).not.toContain('sk-typed');
  });

  it.each([
    ['local', { provider: 'ollama', managed_local: true, base_url: null, api_key_env: '' }],
    ['ollama', { provider: 'ollama', managed_local: false, base_url: 'http://h:1/v1', api_key_env: '' }],
    ['openai', { provider: 'openai', managed_local: false, base_url: null, api_key_env: 'ENVX' }],
  ])('provider %s goes out as %j', async (provider, expected) => {
    seed(shell);
    shell.json('GET', '/engine/status', { running: false, models: [] });
    const { settings } = await loadModules();
    const S = settings.SettingsStore;
    await S.load();
    Object.assign(S, { provider, baseUrl: 'http://h:1/v1', apiKeyEnv: 'ENVX', engineContextLength: '' });
    await S.saveAll();
    expect(shell.requests('PUT', '/config/llm')[0].body).toMatchObject({ ...expected, engine_context_length: 0 });
  });

  it.each([
    ['workingHoursStart', 25, 'working_hours_start', 23],
    ['workingHoursStart', -3, 'working_hours_start', 0],
    ['workingHoursEnd', null, 'working_hours_end', 0],
    ['autoBriefingIntervalHours', 0, 'auto_briefing_interval_hours', 1],
    ['autoBriefingIntervalHours', null, 'auto_briefing_interval_hours', 1],
    ['autoBriefingIntervalHours', 30, 'auto_briefing_interval_hours', 24],
    ['summaryMaxTokens', null, 'session_summary_max_tokens', 1200],
    ['askMaxTokens', 0, 'session_ask_max_tokens', 1000],
    ['silenceGapMinutes', '', 'recording_silence_gap_minutes', 5],
    ['maxBlockMinutes', 0, 'recording_max_block_minutes', 60],
    ['trashRetentionDays', -4, 'trash_retention_days', 0],
    ['diarizationMaxSpeakers', 'x', 'diarization_max_speakers', 0],
  ])('%s of %j is sent as %s %j', async (field, value, key, sent) => {
    seed(shell);
    const { settings } = await loadModules();
    const S = settings.SettingsStore as unknown as Record<string, unknown> & { load(): Promise<void>; saveAll(): Promise<void> };
    await S.load();
    S[field] = value;
    await S.saveAll();
    expect((shell.requests('PUT', '/config/storage')[0].body as Record<string, unknown>)[key]).toBe(sent);
  });

  it('leaves out empty trigger and server rows, sends prompt resets and derived ids', async () => {
    seed(shell);
    const { settings } = await loadModules();
    const S = settings.SettingsStore;
    await S.load();
    S.addRule();
    S.addMcpServer();
    S.addMcpServer();
    Object.assign(S.mcpServers[2], { name: 'My  Server', command: 'run', args: 'a,b  c', env: 'K=v=w, bad, =x' });
    S.promptSpecs[0].text = '  Find the items.  ';
    S.promptSpecs[1].text = '';
    await S.saveAll();
    expect((shell.requests('PUT', '/config/triggers')[0].body as { rules: unknown[] }).rules).toHaveLength(1);
    expect(shell.requests('PUT', '/config/prompts')[0].body).toEqual({ prompts: { extract: '', trigger_capture: '' } });
    const servers = (shell.requests('PUT', '/config/mcp')[0].body as { servers: Array<Record<string, unknown>> }).servers;
    expect(servers.map((s) => s.id)).toEqual(['files', 'my--server']);
    expect(servers[1]).toMatchObject({ args: ['a', 'b', 'c'], env: { K: 'v=w' }, url: null, headers: {} });
    expect(S.mcpServers[2].id).toBe('my--server');
  });

  it('skips the prompts when none are loaded and still saves the rest', async () => {
    seed(shell, { 'GET /config/prompts': { body: { prompts: [] } } });
    const { settings } = await loadModules();
    await settings.SettingsStore.load();
    await settings.SettingsStore.saveAll();
    expect(puts()).toEqual(['/config/llm', '/config/storage', '/config/triggers', '/config/mcp', '/config/tags']);
  });
});

describe('SettingsStore provider operations', () => {
  it.each([
    ['anthropic', 'claude-sonnet-4-6', '', 'openai', 'claude-sonnet-4-6', 'OPENAI_API_KEY'],
    ['anthropic', '', '', 'openai', 'gpt-4o-mini', 'OPENAI_API_KEY'],
    ['openai', '', 'MY_KEY', 'openai_compatible', '', 'MY_KEY'],
    ['openai', '', '', 'ollama', 'llama3.1', ''],
  ])('from %s (model %j, key variable %j) to %s: model %j, variable %j', async (from, model, env, to, wantModel, wantEnv) => {
    seed(shell);
    shell.json('POST', '/config/llm/models', { ok: true, models: [] });
    const { settings } = await loadModules();
    const S = settings.SettingsStore;
    await S.load();
    Object.assign(S, { provider: from, model, apiKeyEnv: env, apiKey: 'typed', keyStatus: 'x' });
    S.onProviderChange(to);
    expect([S.model, S.apiKeyEnv, S.apiKey, S.keyStatus]).toEqual([wantModel, wantEnv, '', '']);
  });

  it.each([
    // [case, from, model, to, listed, model after the list, select shows]
    ['a carried model the new provider lacks', 'anthropic', 'claude-sonnet-4-6', 'openai', ['gpt-4o', 'gpt-4o-mini'], 'gpt-4o-mini', 'gpt-4o-mini'],
    ['a carried model the new provider lists', 'openai', 'gpt-4o', 'openai_compatible', ['gpt-4o', 'x'], 'gpt-4o', 'gpt-4o'],
    ['a provider without a default', 'anthropic', 'claude-sonnet-4-6', 'openai_compatible', ['a', 'b'], 'claude-sonnet-4-6', 'custom'],
    ['a default that is not listed', 'anthropic', 'claude-sonnet-4-6', 'openai', ['gpt-5'], 'claude-sonnet-4-6', 'custom'],
  ])('%s', async (_name, from, model, to, listed, wantModel, shows) => {
    seed(shell);
    const { settings, forms } = await loadModules();
    const S = settings.SettingsStore;
    await S.load();
    Object.assign(S, { provider: from, model });
    shell.json('POST', '/config/llm/models', { ok: true, models: listed });
    S.onProviderChange(to);
    await vi.advanceTimersByTimeAsync(0);
    expect(S.model).toBe(wantModel);
    expect(S.modelSelectValue).toBe(shows === 'custom' ? forms.CUSTOM_MODEL : shows);
  });

  it('a model the user typed is kept although the list lacks it', async () => {
    seed(shell);
    const { settings, forms } = await loadModules();
    const S = settings.SettingsStore;
    await S.load();
    shell.json('POST', '/config/llm/models', { ok: true, models: ['gpt-4o-mini'] });
    S.onProviderChange('openai');
    await vi.advanceTimersByTimeAsync(0);
    S.onModelSelect(forms.CUSTOM_MODEL);
    S.model = 'my-tuned-model';
    shell.json('POST', '/config/llm/test', { ok: true });
    await S.commitCustomModel();
    await S.refreshModels();
    expect([S.model, S.modelSelectValue]).toEqual(['my-tuned-model', forms.CUSTOM_MODEL]);
  });

  it('a user bringing a key chooses the provider first; the model was nobody\'s choice', async () => {
    seed(shell, { 'GET /config/llm': { body: { ...LLM, provider: 'ollama', model: 'llama3.1', api_key_env: '' } } });
    const { settings } = await loadModules();
    const S = settings.SettingsStore;
    await S.load();
    S.providerPending = true;
    S.onProviderChange('openai');
    expect([S.providerPending, S.provider, S.model, S.apiKeyEnv]).toEqual([false, 'openai', 'gpt-4o-mini', 'OPENAI_API_KEY']);
    S.providerPending = true;
    S.dispose();
    expect(S.providerPending).toBe(false);
  });

  it.each([
    [{ ok: true, models: ['only'] }, '1 model available — pick one, or choose Custom… to type your own.'],
    [{ ok: true, models: ['a', 'b'] }, '2 models available — pick one, or choose Custom… to type your own.'],
    [{ ok: false, models: [], error: 'no key' }, "Couldn't list models — enter one manually below."],
    [{ ok: true, models: [] }, 'No models found — enter one manually below.'],
  ])('the model list %j reads %j', async (answer, line) => {
    seed(shell, { 'POST /config/llm/models': { body: answer } });
    const { settings } = await loadModules();
    await settings.SettingsStore.load();
    expect(settings.SettingsStore.modelStatus).toBe(line);
  });

  it('a key of blanks is refused without a request; a saved key never reaches an autosave', async () => {
    seed(shell);
    shell.json('PUT', '/config/llm/key', { ok: true });
    const { settings } = await loadModules();
    const S = settings.SettingsStore;
    await S.load();
    S.apiKey = '   ';
    await S.saveKey();
    expect(S.keyStatus).toBe('Enter a key first.');
    expect(shell.requests('PUT', '/config/llm/key')).toEqual([]);
    S.apiKey = ' sk-secret ';
    await S.saveKey();
    expect(shell.requests('PUT', '/config/llm/key')[0].body).toEqual({ provider: 'anthropic', api_key: 'sk-secret' });
    expect([S.apiKey, S.keyStatus]).toEqual(['', 'Saved ✓']);
  });

  it('a custom model failing its test stays saved with a warning', async () => {
    seed(shell, { 'POST /config/llm/test': { body: { ok: false, error: 'nope' } } });
    const { settings } = await loadModules();
    const S = settings.SettingsStore;
    await S.load();
    S.model = 'made-up';
    await S.commitCustomModel();
    expect(shell.requests('PUT', '/config/llm')[0].body).toMatchObject({ model: 'made-up' });
    expect(S.modelBroken).toBe(true);
    expect(S.modelWarning).toMatch(/^Saved, but this model failed a connection test/);
  });

  it.each([
    [{ ok: true, model: 'm', ms: 7999, sample: 'ok' }, 'OK — m (8.0s): ok'],
    [{ ok: true, model: 'm', sample: 'ok' }, 'OK — m: ok'],
    [{ ok: false, error: 'bad key' }, 'Failed: bad key'],
  ])('the test answer %j reads %j', async (answer, line) => {
    seed(shell, { 'POST /config/llm/test': { body: answer } });
    const { settings } = await loadModules();
    await settings.SettingsStore.testConfig();
    expect(settings.SettingsStore.testResult).toBe(line);
  });

  it('a test of 8000 ms gets the slow-model text', async () => {
    seed(shell, { 'POST /config/llm/test': { body: { ok: true, model: 'm', ms: 8000, sample: 'ok' } } });
    const { settings } = await loadModules();
    await settings.SettingsStore.testConfig();
    expect(settings.SettingsStore.testResult).toMatch(/^OK — m responded in 8\.0s\. That's slow:/);
  });
});

describe('SettingsStore speech-model download', () => {
  const STATUS = '/models/download/status?model=small.en&engine=whisper';

  it('polls every 1500 ms while downloading, through a failed poll, until cached', async () => {
    seed(shell);
    shell.json('POST', '/models/download', { status: 'downloading' });
    const answers = [
      { status: 200, body: { status: 'downloading', cached: false, downloaded_mb: 120.4 } },
      { status: 500, body: { detail: 'hiccup' } },
      { status: 200, body: { status: 'done', cached: true, downloaded_mb: 460 } },
    ];
    const { settings, forms } = await loadModules();
    const S = settings.SettingsStore;
    await S.load();
    await vi.advanceTimersByTimeAsync(0);
    shell.on('GET', STATUS, () => {
      const a = answers.shift()!;
      return { status: a.status, body: JSON.stringify(a.body) };
    });
    await S.downloadModel();
    expect(S.modelDownload).toBe('downloading');
    await vi.advanceTimersByTimeAsync(1500);
    expect(forms.downloadButtonText(S.modelDownload, S.modelDownloadMb)).toBe('Downloading… 120 MB');
    await vi.advanceTimersByTimeAsync(1500);
    expect(S.modelDownload).toBe('downloading');
    await vi.advanceTimersByTimeAsync(1500);
    expect(S.modelDownload).toBe('cached');
    const polls = shell.requests('GET', STATUS).length;
    await vi.advanceTimersByTimeAsync(6000);
    expect(shell.requests('GET', STATUS).length).toBe(polls);
  });

  it('a refused download shows its message; dispose stops a running poll', async () => {
    seed(shell, { 'POST /models/download': { status: 409, body: { detail: 'another model is downloading' } } });
    const { settings } = await loadModules();
    const S = settings.SettingsStore;
    await S.load();
    await S.downloadModel();
    expect([S.modelDownload, S.modelDownloadError]).toEqual(['error', '409 {"detail":"another model is downloading"}']);
    shell.json('GET', STATUS, { status: 'downloading', cached: false });
    await S.checkModelDownload();
    S.dispose();
    const before = shell.requests('GET', STATUS).length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(shell.requests('GET', STATUS).length).toBe(before);
  });

  it('the two engines keep their own model choice', async () => {
    seed(shell);
    shell.json('GET', '/models/download/status?model=mlx-community%2Fparakeet-tdt-0.6b-v2&engine=parakeet', { status: 'idle', cached: true });
    const { settings } = await loadModules();
    const S = settings.SettingsStore;
    await S.load();
    S.setSttEngine('parakeet');
    S.setSpeechModel('mlx-community/parakeet-tdt-0.6b-v2');
    await vi.advanceTimersByTimeAsync(0);
    expect([S.whisperModel, S.parakeetModel, S.activeModel]).toEqual([
      'small.en',
      'mlx-community/parakeet-tdt-0.6b-v2',
      'mlx-community/parakeet-tdt-0.6b-v2',
    ]);
    expect(S.modelDownload).toBe('cached');
  });

  it('a refused speaker-model download shows the refusal and ends', async () => {
    seed(shell, {
      'POST /diarization/models/download': { status: 409, body: { detail: 'speaker separation unavailable — no engine' } },
    });
    const { settings } = await loadModules();
    const S = settings.SettingsStore;
    await S.downloadDiarizationModels();
    expect(S.diarizationDownloadError).toBe('409 {"detail":"speaker separation unavailable — no engine"}');
    expect(S.diarizationDownloading).toBe(false);
  });
});

describe('SettingsStore triggers and tasks', () => {
  it('a new rule takes the current capture prompt and saves nothing by itself', async () => {
    seed(shell);
    const { settings } = await loadModules();
    const S = settings.SettingsStore;
    await S.load();
    S.addRule();
    expect(S.rules[1].promptDefault).toBe('Capture it well.');
    expect(S.lastAddedIndex).toBe(1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(puts()).toEqual([]);
  });

  it('live execution is sent at once and put back when refused', async () => {
    seed(shell, { 'PUT /config/execution': { status: 500, body: { detail: 'no' } } });
    const { settings } = await loadModules();
    const S = settings.SettingsStore;
    await S.load();
    const pending = S.setLiveExecution(true);
    expect(S.liveExecution).toBe(true);
    await pending;
    expect(shell.requests('PUT', '/config/execution')[0].body).toEqual({ dry_run: false });
    expect([S.liveExecution, S.executionError]).toEqual([false, '500 {"detail":"no"}']);
  });

  it('tags go out trimmed, without empty items, both spellings kept', async () => {
    seed(shell);
    const { settings, tasks } = await loadModules();
    const S = settings.SettingsStore;
    await S.load();
    S.tagsInput = ' bug ,, Bug, follow-up ';
    await S.saveAll();
    expect(shell.requests('PUT', '/config/tags')[0].body).toEqual({ tags: ['bug', 'Bug', 'follow-up'], capture_mode: 'eager' });
    expect(tasks.TaskStore.taskTags).toEqual(['bug', 'Bug', 'follow-up']);
  });
});

describe('SettingsStore tool servers', () => {
  it.each([
    [{ ok: true, tools: [{ name: 't' }] }, { discoverStatus: 'ok', authStatus: 'none', discoverError: '' }],
    [{ ok: false, needs_auth: true, error: 'x' }, { discoverStatus: 'idle', authStatus: 'needs_auth', discoverError: '' }],
    [{ ok: false }, { discoverStatus: 'error', authStatus: 'none', discoverError: 'discovery failed' }],
  ])('discovery answering %j leaves %j', async (answer, expected) => {
    seed(shell, { 'POST /config/mcp/discover': { body: answer } });
    const { settings } = await loadModules();
    const S = settings.SettingsStore;
    S.addMcpServer();
    S.mcpServers[0].name = 'Two Words';
    await S.discoverMcp(S.mcpServers[0]);
    expect(S.mcpServers[0]).toMatchObject(expected);
    expect(shell.requests('POST', '/config/mcp/discover')[0].body).toMatchObject({ id: 'two-words' });
  });

  it('sign-in opens the browser, polls every 1500 ms under the id taken at the start', async () => {
    seed(shell, { 'POST /config/mcp/auth/start': { body: { ok: true, authorize_url: 'https://auth.example/authorize?x=1' } } });
    const statuses = ['pending', 'pending', 'ok'];
    shell.on('GET', '/config/mcp/auth/status?id=two-words', () => ({
      status: 200,
      body: JSON.stringify({ status: statuses.shift(), tools: [{ name: 'a' }] }),
    }));
    const opened: unknown[] = [];
    shell.commands.set('plugin:opener|open_url', (args) => opened.push(args.url));
    const { settings } = await loadModules();
    const S = settings.SettingsStore;
    S.addMcpServer();
    Object.assign(S.mcpServers[0], { name: 'Two Words', transport: 'http', url: 'https://srv.example/mcp' });
    const done = S.signInMcp(S.mcpServers[0]);
    await vi.advanceTimersByTimeAsync(0);
    S.mcpServers[0].name = 'Renamed meanwhile';
    expect(S.mcpServers[0].authStatus).toBe('authenticating');
    await vi.advanceTimersByTimeAsync(4500);
    await done;
    expect(opened).toEqual(['https://auth.example/authorize?x=1']);
    expect(S.mcpServers[0]).toMatchObject({ authStatus: 'authenticated', discoverStatus: 'ok', tools: [{ name: 'a' }] });
  });

  it.each([
    [{ status: 'error' }, 'authorization failed'],
    [{ status: 'pending' }, 'timed out waiting for the browser sign-in'],
  ])('a sign-in whose status stays %j ends with %j', async (status, message) => {
    seed(shell, {
      'POST /config/mcp/auth/start': { body: { ok: true, authorize_url: 'https://auth.example/a' } },
      'GET /config/mcp/auth/status?id=s': { body: status },
    });
    shell.commands.set('plugin:opener|open_url', () => null);
    const { settings } = await loadModules();
    const S = settings.SettingsStore;
    S.addMcpServer();
    Object.assign(S.mcpServers[0], { id: 's', name: 'S', transport: 'http', url: 'https://x' });
    const done = S.signInMcp(S.mcpServers[0]);
    await vi.advanceTimersByTimeAsync(5 * 60_000 + 3000);
    await done;
    expect([S.mcpServers[0].authStatus, S.mcpServers[0].authError]).toEqual(['needs_auth', message]);
  });

  it('searches with the trimmed query and limit 20; errors empty the results', async () => {
    seed(shell, {
      'GET /mcp/registry?search=&limit=20': { body: { ok: true, servers: [{ name: 'a/b' }] } },
      'GET /mcp/registry?search=git%20hub&limit=20': { body: { ok: false, servers: [] } },
    });
    const { settings } = await loadModules();
    const S = settings.SettingsStore;
    await S.searchRegistry();
    expect([S.registryStatus, S.registryResults.length]).toEqual(['ok', 1]);
    S.registryQuery = '  git hub ';
    await S.searchRegistry();
    expect([S.registryStatus, S.registryError, S.registryResults.length]).toEqual(['error', 'registry search failed', 0]);
  });

  it('a registry entry is added once, matched by name in any letter case', async () => {
    seed(shell);
    const { settings } = await loadModules();
    const S = settings.SettingsStore;
    await S.load();
    const entry = {
      name: 'io.github.someone/files',
      config: { name: 'files ', transport: 'stdio' as const, command: 'npx', args: ['-y', 'pkg'], env: { TOKEN: 'x' } },
    };
    expect(S.isRegistryEntryAdded(entry)).toBe(true);
    const fresh = { name: 'com.example/notes', config: { name: 'Notes', transport: 'stdio' as const, command: 'npx', args: ['-y', 'notes'], env: { TOKEN: '' } } };
    expect(S.isRegistryEntryAdded({ name: 'x/y', config: null })).toBe(false);
    S.addMcpServerFromRegistry(fresh);
    S.addMcpServerFromRegistry(fresh);
    expect(S.mcpServers.map((r) => r.name)).toEqual(['Files', 'Notes']);
    expect(S.mcpServers[1]).toMatchObject({ id: '', args: '-y notes', env: 'TOKEN=', authStatus: 'none' });
    expect(S.lastAddedMcpIndex).toBe(1);
    expect(shell.requests('POST', '/config/mcp/discover')).toEqual([]);
  });
});
