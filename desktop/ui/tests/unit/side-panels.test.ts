import { describe, expect, it, vi } from 'vitest';
import { FakeShell, loadModules, useFakeShell } from './harness';

let shell: FakeShell;

useFakeShell((s) => (shell = s));

async function load() {
  const base = await loadModules();
  return {
    ...base,
    format: await import('../../src/lib/core/format'),
    trash: await import('../../src/lib/trash/trash-store.svelte'),
    notes: await import('../../src/lib/notes/notes-panel.svelte'),
    metrics: await import('../../src/lib/metrics/metrics-panel.svelte'),
  };
}

describe('figures', () => {
  it.each([
    [900, '900 B'],
    [1536, '1.5 KB'],
    [20 * 1024, '20 KB'],
    [10 * 1024 - 1, '10.0 KB'],
    [5.25 * 1024 ** 3, '5.3 GB'],
    [3 * 1024 ** 5, '3072 TB'],
    [0, '0 B'],
    [null, '—'],
    [undefined, '—'],
  ])('bytes %s read %s', async (bytes, text) => {
    const { format } = await load();
    expect(format.formatBytes(bytes)).toBe(text);
  });

  it.each([
    [59.4, '59s'],
    [0, '0s'],
    [90, '2m'],
    [3599, '1h 0m'],
    [9000, '2h 30m'],
  ])('%s seconds read %s', async (seconds, text) => {
    const { format } = await load();
    expect(format.formatDuration(seconds)).toBe(text);
  });
});

describe('TrashStore', () => {
  const SESSION = { id: '20250301-090000', started_at: '2025-03-01T09:00:00', transcript: {}, audio: [{ track: 'you' }] };

  it.each([
    [0, 'never'],
    [1, '1 day'],
    [30, '30 days'],
  ])('retention of %s days reads "Auto-removed after %s"', async (days, text) => {
    const { trash } = await load();
    expect(trash.retentionText(days)).toBe(text);
  });

  it.each([
    [{ id: 'x', transcript: {}, audio: [{ track: 'you' }, { track: 'others' }] }, 'transcript · 2 recordings'],
    [{ id: 'x', transcript: null, audio: [{ track: 'audio' }] }, '1 recording'],
    [{ id: 'x', transcript: null, audio: [] }, 'empty'],
  ])('content line of %j', async (session, text) => {
    const { trash } = await load();
    expect(trash.trashedContentText(session)).toBe(text);
  });

  it.each([
    [{ id: 'x', started_at: '2025-03-01T09:00:00', label: 'Budget review', transcript: {} }, 'Budget review', true],
    [{ id: 'x', started_at: '2025-03-01T09:00:00', meeting: 'Weekly sync', transcript: {} }, 'Weekly sync', true],
    [{ id: 'x', started_at: '2025-03-01T09:00:00', meta: { label: 'Budget review' }, transcript: {} }, 'Budget review', true],
    [{ id: 'x', started_at: '2025-03-01T09:00:00', meta: { summary: { meeting: 'Weekly sync' } }, transcript: {} }, 'Weekly sync', true],
    [{ id: 'x', started_at: '2025-03-01T09:00:00', label: '  ', transcript: {} }, null, false],
  ])('a renamed session heads its card with its name, its start then in the second line: %j', async (session, title, dated) => {
    const { trash } = await load();
    const start = trash.trashedStartText(session);
    expect(trash.trashedTitle(session)).toBe(title ?? start);
    expect(trash.trashedContentText(session)).toBe(dated ? `${start} · transcript` : 'transcript');
  });

  it('names a session without a readable start by its id, and adds the deletion time when known', async () => {
    const { trash } = await load();
    expect(trash.trashedStartText({ id: '20250301-090000', started_at: 'not a date' })).toBe('20250301-090000');
    const when = new Date('2025-03-02T10:30:00').toLocaleString();
    expect(trash.trashedContentText({ id: 'x', transcript: {}, deleted_at: '2025-03-02T10:30:00' })).toBe(
      `transcript · deleted ${when}`,
    );
  });

  it('loads the list and the retention, 30 days when the answer has none', async () => {
    const { trash } = await load();
    const s = trash.TrashStore;
    shell.json('GET', '/sessions/trash', { trash: [SESSION], retention_days: 0 });
    await s.load();
    expect([s.sessions.map((x) => x.id), s.retentionDays, s.error]).toEqual([[SESSION.id], 0, '']);
    shell.json('GET', '/sessions/trash', {});
    await s.load();
    expect([s.sessions, s.retentionDays]).toEqual([[], 30]);
    shell.json('GET', '/sessions/trash', { detail: 'disk gone' }, 500);
    await s.load();
    expect(s.error).toBe('Couldn\'t load trashed sessions: 500 {"detail":"disk gone"}');
  });

  it('a failed restore keeps the list without reloading; a restore that works reloads', async () => {
    const { trash } = await load();
    const s = trash.TrashStore;
    shell.json('GET', '/sessions/trash', { trash: [SESSION] });
    shell.json('POST', `/sessions/${SESSION.id}/restore`, { detail: 'name taken' }, 409);
    await s.restore(SESSION.id);
    expect(s.error).toBe('Couldn\'t restore session: 409 {"detail":"name taken"}');
    expect(shell.requests('GET', '/sessions/trash')).toHaveLength(0);
    shell.json('POST', `/sessions/${SESSION.id}/restore`, { ok: true });
    await s.restore(SESSION.id);
    expect([s.error, shell.requests('GET', '/sessions/trash').length]).toEqual(['', 1]);
  });

  it('purges only after the question, and a failure stays shown after the reload', async () => {
    const { trash, confirm } = await load();
    const s = trash.TrashStore;
    const dialog = confirm.ConfirmDialogStore;
    shell.json('GET', '/sessions/trash', { trash: [SESSION] });
    shell.json('DELETE', `/sessions/trash/${SESSION.id}`, { detail: 'busy' }, 409);
    s.purge(SESSION);
    expect([dialog.open, dialog.title, dialog.body, dialog.confirmLabel]).toEqual([
      true,
      'Delete this session permanently?',
      "This removes the transcript and recordings for good. This can't be undone.",
      'Delete permanently',
    ]);
    expect(shell.requests('DELETE')).toHaveLength(0);
    await dialog.confirm();
    expect(shell.requests('GET', '/sessions/trash')).toHaveLength(1);
    expect(s.error).toBe('Couldn\'t delete session: 409 {"detail":"busy"}');
  });

  it('"Empty session trash" asks with the count, and with nothing in the Trash asks nothing', async () => {
    const { trash, confirm } = await load();
    const s = trash.TrashStore;
    const dialog = confirm.ConfirmDialogStore;
    s.empty();
    expect(dialog.open).toBe(false);

    const two = { trash: [SESSION, { ...SESSION, id: '20250302-090000' }] };
    shell.json('GET', '/sessions/trash', two);
    await s.load();
    s.empty();
    expect([dialog.title, dialog.body, dialog.confirmLabel]).toEqual([
      'Permanently delete all 2 trashed sessions?',
      "This removes their transcripts and recordings for good. This can't be undone.",
      'Delete all',
    ]);
    dialog.cancel();
    shell.json('GET', '/sessions/trash', { trash: [SESSION] });
    await s.load();
    s.empty();
    expect(dialog.title).toBe('Permanently delete all 1 trashed session?');
    shell.json('DELETE', '/sessions/trash', { purged: [SESSION.id] });
    shell.json('GET', '/sessions/trash', { trash: [] });
    await dialog.confirm();
    expect([s.sessions, s.error, shell.requests('DELETE', '/sessions/trash').length]).toEqual([[], '', 1]);
  });
});

describe('NotesPanelState', () => {
  const NOTES = [
    { id: 'n1', at: '09:00:00', label: 'Parking lot', text: 'first' },
    { id: 'n2', at: '09:05:00', category: 'question', text: 'second', raw: true },
    { id: 'n3', at: '09:10:00', text: 'third' },
  ];

  it('shows the newest first, with its count and badge texts', async () => {
    const { notes } = await load();
    const panel = new notes.NotesPanelState();
    shell.json('GET', '/notes', { notes: NOTES });
    await panel.load();
    expect(panel.newestFirst.map((n) => n.id)).toEqual(['n3', 'n2', 'n1']);
    expect(panel.newestFirst.map(notes.noteBadge)).toEqual(['Note', 'question', 'Parking lot']);
    expect([notes.notesCountText(0), notes.notesCountText(1), notes.notesCountText(3)]).toEqual(['', '1 note', '3 notes']);
  });

  it('polls every 4 s only while open; a failed load keeps the list', async () => {
    const { notes } = await load();
    const panel = new notes.NotesPanelState();
    shell.json('GET', '/notes', { notes: NOTES });
    panel.open();
    await vi.advanceTimersByTimeAsync(0);
    expect([shell.requests('GET', '/notes').length, panel.notes.length]).toEqual([1, 3]);
    shell.json('GET', '/notes', { detail: 'x' }, 500);
    await vi.advanceTimersByTimeAsync(3999);
    expect(shell.requests('GET', '/notes')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect([shell.requests('GET', '/notes').length, panel.notes.length]).toEqual([2, 3]);
    panel.close();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(shell.requests('GET', '/notes')).toHaveLength(2);
  });

  it('reloads after a delete even when it failed', async () => {
    const { notes } = await load();
    const panel = new notes.NotesPanelState();
    shell.json('GET', '/notes', { notes: NOTES.slice(1) });
    shell.json('DELETE', '/notes/n1', { detail: 'note not found' }, 404);
    await panel.remove('n1');
    expect(panel.notes.map((n) => n.id)).toEqual(['n2', 'n3']);
  });

  it('"Clear all" asks first and clears only on confirmation', async () => {
    const { notes, confirm } = await load();
    const dialog = confirm.ConfirmDialogStore;
    const panel = new notes.NotesPanelState();
    shell.json('GET', '/notes', { notes: NOTES.slice(0, 1) });
    await panel.load();
    panel.clearAll();
    expect([dialog.open, dialog.title, dialog.confirmLabel]).toEqual([true, 'Delete all 1 captured note?', 'Clear all']);
    dialog.cancel();
    expect(shell.requests('DELETE')).toHaveLength(0);
    panel.clearAll();
    shell.json('DELETE', '/notes', { ok: true, cleared: 1 });
    shell.json('GET', '/notes', { notes: [] });
    await dialog.confirm();
    expect([shell.requests('DELETE', '/notes').length, panel.notes]).toEqual([1, []]);
  });
});

describe('Activity figures', () => {
  const MIB = 1024 * 1024;
  const procfs = {
    memory: {
      source: 'procfs',
      metric: 'rss',
      backend: { total_bytes: 100 * MIB },
      ui: { name: 'brelvo-desktop', bytes: 50 * MIB },
      system_total_bytes: 8 * 1024 * MIB,
      system_used_bytes: 2 * 1024 * MIB,
      system_percent: 25,
    },
    disk: { output_dir: '/data/out', output_dir_bytes: 2048, models_bytes: null, app_bundle_bytes: null, app_total_bytes: 2048 },
  };

  it('samples backend, interface and engine; without the process file system the backend is its peak RSS', async () => {
    const { metrics } = await load();
    expect(metrics.appendSample([], procfs)).toEqual([150]);
    const withEngine = { ...procfs, engine: { memory_bytes: 50 * MIB } };
    expect(metrics.appendSample([1], withEngine)).toEqual([1, 200]);
    const resource = { memory: { source: 'resource', metric: 'rss', peak_rss_bytes: 30 * MIB, ui: null } };
    expect(metrics.appendSample([], resource)).toEqual([30]);
    expect(metrics.totalKind(resource)).toBe('peak RSS');
    expect(metrics.totalKind(procfs)).toBe('RSS');
    expect(metrics.totalKind({ memory: { metric: 'phys_footprint', source: 'resource' } })).toBe('footprint');
    expect(metrics.appendSample([5], { memory: {} })).toEqual([5]);
    expect(metrics.appTotalBytes({ memory: {} })).toBeNull();
  });

  it('keeps the last 120 samples: the 121st drops the oldest', async () => {
    const { metrics } = await load();
    let history: number[] = [];
    for (let i = 1; i <= 121; i++) history = metrics.appendSample(history, { memory: { backend: { total_bytes: i * MIB } } });
    expect([history.length, history[0], history.at(-1)]).toEqual([120, 2, 121]);
  });

  it.each([
    [[10], ''],
    [[10, 20], '4.0,44.0 316.0,4.0'],
    [[10, 30, 20], '4.0,44.0 160.0,4.0 316.0,24.0'],
    [[7, 7, 7], '4.0,44.0 160.0,44.0 316.0,44.0'],
  ])('sparkline of %j', async (history, points) => {
    const { metrics } = await load();
    expect(metrics.sparklinePoints(history)).toBe(points);
  });

  it('spaces 120 samples evenly from 4 to 316', async () => {
    const { metrics } = await load();
    const points = metrics.sparklinePoints(Array.from({ length: 120 }, (_, i) => i)).split(' ');
    expect([points.length, points[0], points[1], points.at(-1)]).toEqual([120, '4.0,44.0', '6.6,43.7', '316.0,4.0']);
  });

  it('usage rows: 3 tasks over 1800 s, 6,000 words', async () => {
    const { metrics } = await load();
    const sessions = [{ meta: { duration_seconds: 1200, words_total: 4000 } }, { meta: { duration_seconds: 600, words_total: 2000 } }, { meta: null }];
    expect(Object.fromEntries(metrics.usageRows(sessions, 3))).toEqual({
      'Sessions recorded': '3',
      'Meeting time captured': '30m',
      'Avg session length': '10m',
      'Words transcribed': (6000).toLocaleString(),
      'Tasks per session': '1.0',
      'Tasks per hour of audio': '6.0',
      'Est. time saved': '2h 30m',
    });
    expect(Object.fromEntries(metrics.usageRows([], 2))).toEqual({
      'Sessions recorded': '0',
      'Meeting time captured': '—',
      'Avg session length': '—',
      'Words transcribed': '0',
      'Tasks per session': '—',
      'Tasks per hour of audio': '—',
      'Est. time saved': '—',
    });
  });

  it('shows engine rows only while the engine runs, and the install size or the development run', async () => {
    const { metrics } = await load();
    expect(metrics.memoryRows(procfs).map(([label]) => label)).toEqual(['Backend', 'UI process (brelvo-desktop)']);
    expect(metrics.diskRows(procfs)).toEqual({
      footprint: '2.0 KB',
      rows: [
        ['Saved data', '2.0 KB'],
        ['Speech models', '—'],
        ['App install', 'not installed'],
      ],
    });
    const engine = { ...procfs, engine: { memory_bytes: null, self_bytes: 10 * MIB, children_bytes: 0, models_bytes: 3 * 1024 * MIB } };
    expect(metrics.memoryRows(engine).slice(2)).toEqual([
      ['Local AI engine', '— (idle)'],
      ['· model in memory', '0 B'],
      ['· engine process', '10 MB'],
    ]);
    expect(metrics.diskRows(engine).rows.map(([label]) => label)).toContain('AI models (downloaded)');
    expect(metrics.diskRows(engine).footprint).toBe('3.0 GB');
    expect([metrics.systemMemoryText(procfs), metrics.systemMemoryText({ memory: {} })]).toEqual(['2.0 GB / 8.0 GB (25%)', 'n/a']);
  });

  it.each([
    [null, 0, 'primary'],
    [-5, 0, 'primary'],
    [74.9, 74.9, 'primary'],
    [75, 75, 'warning'],
    [90, 90, 'destructive'],
    [130, 100, 'destructive'],
  ])('a bar at %s%% fills %s%% in %s', async (percent, width, tone) => {
    const { metrics } = await load();
    expect(metrics.barFill(percent)).toEqual({ width, tone });
  });

  it('refreshes every 3 s only while open; the history starts empty at each opening', async () => {
    const { metrics } = await load();
    shell.json('GET', '/metrics', procfs);
    shell.json('GET', '/sessions', { sessions: [{ meta: { duration_seconds: 60 } }] });
    const panel = new metrics.MetricsPanelState();
    panel.open();
    await vi.advanceTimersByTimeAsync(0);
    expect([panel.history, panel.sessions.length]).toEqual([[150], 1]);
    shell.json('GET', '/metrics', { detail: 'x' }, 500);
    await vi.advanceTimersByTimeAsync(3000);
    expect([shell.requests('GET', '/metrics').length, panel.history, panel.metrics]).toEqual([2, [150], procfs]);
    panel.close();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(shell.requests('GET', '/metrics')).toHaveLength(2);
    shell.json('GET', '/metrics', procfs);
    panel.open();
    await vi.advanceTimersByTimeAsync(0);
    expect(panel.history).toEqual([150]);
    panel.close();
  });
});
