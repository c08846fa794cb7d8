// Session library texts and state, and the player store, against a scripted shell.
// A zone with clock changes, set before any date is made (the test files run in their own process).
(globalThis as unknown as { process: { env: Record<string, string> } }).process.env.TZ = 'America/New_York';

import { describe, expect, it, vi } from 'vitest';
import { FakeShell, useFakeShell, type Reply } from './harness';

let shell: FakeShell;
useFakeShell((s) => (shell = s));

async function load() {
  vi.resetModules();
  return {
    format: await import('../../src/lib/sessions/session-format'),
    player: await import('../../src/lib/sessions/player-store.svelte'),
    library: await import('../../src/lib/sessions/session-library.svelte'),
    confirm: await import('../../src/lib/core/confirm.svelte'),
  };
}

/** A reply the test hands over when it chooses. */
function later() {
  let give!: (r: Reply) => void;
  const reply = new Promise<Reply>((r) => (give = r));
  return { route: () => reply, give: (value: unknown, status = 200) => give({ status, body: JSON.stringify(value) }) };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

describe('date groups', () => {
  const at = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi);

  it.each([
    // Sunday 16 March 2025, noon: this week began this morning
    ['sunday', at(2025, 3, 16, 12), at(2025, 3, 16, 0, 0), 'Today'],
    ['sunday', at(2025, 3, 16, 12), at(2025, 3, 15, 23, 59), 'Yesterday'],
    ['sunday', at(2025, 3, 16, 12), at(2025, 3, 15, 0, 0), 'Yesterday'],
    ['sunday', at(2025, 3, 16, 12), at(2025, 3, 14, 23, 59), 'Last week'],
    ['sunday', at(2025, 3, 16, 12), at(2025, 3, 9, 0, 0), 'Last week'],
    ['sunday', at(2025, 3, 16, 12), at(2025, 3, 8, 23, 59), 'This month'],
    ['sunday', at(2025, 3, 16, 12), at(2025, 3, 1, 0, 0), 'This month'],
    ['sunday', at(2025, 3, 16, 12), at(2025, 2, 28, 23, 59), 'Last month'],
    ['sunday', at(2025, 3, 16, 12), at(2025, 2, 1, 0, 0), 'Last month'],
    ['sunday', at(2025, 3, 16, 12), at(2025, 1, 31, 23, 59), 'Older'],
    ['sunday', at(2025, 3, 16, 12), at(2026, 1, 1), 'Today'],
    // Wednesday: Sunday and Monday are this week
    ['wednesday', at(2025, 3, 19, 10), at(2025, 3, 17, 8), 'This week'],
    ['wednesday', at(2025, 3, 19, 10), at(2025, 3, 16, 0, 0), 'This week'],
    ['wednesday', at(2025, 3, 19, 10), at(2025, 3, 15, 23, 0), 'Last week'],
    // Monday after the spring clock change (Sunday 9 March had 23 hours)
    ['spring forward', at(2025, 3, 10, 12), at(2025, 3, 9, 0, 30), 'Yesterday'],
    ['spring forward', at(2025, 3, 10, 12), at(2025, 3, 8, 23, 30), 'Last week'],
    // Monday after the autumn clock change (Sunday 2 November had 25 hours)
    ['fall back', at(2025, 11, 3, 0, 30), at(2025, 11, 2, 0, 15), 'Yesterday'],
    ['fall back', at(2025, 11, 3, 0, 30), at(2025, 11, 1, 23, 45), 'Last week'],
    // January: last month is December of the year before
    ['january', at(2025, 1, 20, 9), at(2024, 12, 1, 0, 0), 'Last month'],
    ['january', at(2025, 1, 20, 9), at(2024, 11, 30, 23, 59), 'Older'],
  ])('%s: %s groups %s as %s', async (_, now, date, group) => {
    const { format } = await load();
    expect(new Date(2025, 2, 9, 12).getTimezoneOffset()).toBe(240); // the zone has its clock changes
    expect(format.dateGroup(date, now)).toBe(group);
  });

  it('groups in the fixed order, keeping the backend order, with ids and missing dates', async () => {
    const { format } = await load();
    const sessions = [
      { id: '20250316-093000' },
      { id: 'not-an-id' },
      { id: '20250316-080000', started_at: '2025-03-15T22:00:00' },
      { id: '20250315-110000' },
      { id: '20250316-070000' },
      { id: '20251399-000000' },
    ];
    const groups = format.groupSessions(sessions, new Date(2025, 2, 16, 12));
    expect(groups.map((g) => [g.name, g.sessions.map((s) => s.id)])).toEqual([
      ['Today', ['20250316-093000', '20250316-070000']],
      ['Yesterday', ['20250316-080000', '20250315-110000']],
      ['Older', ['not-an-id', '20251399-000000']],
    ]);
    expect(format.displayName({ id: 'not-an-id' })).toBe('not-an-id');
    expect(format.displayName({ id: 'x', started_at: 'garbage', meeting: null, label: '' })).toBe('x');
    expect(format.displayName({ id: 'x', meeting: 'Standup' })).toBe('Standup');
    expect(format.displayName({ id: 'x', meeting: 'Standup', label: 'Mine' })).toBe('Mine');
  });
});

describe('texts', () => {
  it.each([
    [1536, '1.5 KB'],
    [20480, '20 KB'],
    [900, '900 B'],
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [5 * 1024 ** 3, '5.0 GB'],
    [3 * 1024 ** 5, '3072 TB'],
    [undefined, '—'],
    [null, '—'],
  ])('%s bytes read %s', async (bytes, text) => {
    const { format } = await load();
    expect(format.formatBytes(bytes)).toBe(text);
  });

  it('storage line only with stored bytes, audio only when non-zero', async () => {
    const { format } = await load();
    expect(format.storageLine({ total_bytes: 1536, audio_bytes: 900 })).toBe('1.5 KB on disk · audio 900 B');
    expect(format.storageLine({ total_bytes: 20480, audio_bytes: 0 })).toBe('20 KB on disk');
    expect(format.storageLine({ total_bytes: 0, audio_bytes: 5 })).toBe('');
    expect(format.storageLine(null)).toBe('');
  });

  it('stats line and row sub-line', async () => {
    const { format } = await load();
    const meta = {
      turns: { total: 12, by_speaker: { You: 5, Others: 0, unlabeled: 2, 'Speaker 1': 5 } },
      duration_seconds: 4503.9,
      words_total: 0,
    };
    expect(format.statsLine(meta)).toBe('12 turns   •   You 5 · 2 lines without a speaker   •   75:03');
    expect(format.statsLine({ words_total: 40 })).toBe('40 words');
    expect(format.statsLine(null)).toBe('');
    expect(
      format.subLine({
        id: 'x',
        transcript: { bytes: 1 },
        audio: [{ track: 'you' }],
        meta: { turns: { total: 3 }, summary: { text: 'x' }, combined_from: ['a'] },
      }),
    ).toBe('3 turns · transcript · summary · 1 recording · combined');
    expect(format.subLine({ id: 'x', audio: [{ track: 'you' }, { track: 'others' }], meta: { combined_from: [] } })).toBe(
      '2 recordings',
    );
    expect(format.subLine({ id: 'x', transcript: null, audio: [], meta: null })).toBe('empty');
    expect(
      format.subLine({
        id: 'x',
        transcript: { bytes: 1 },
        audio: [{ track: 'you' }, { track: 'others' }],
        meta: { turns: { total: 2 }, recovered_at: '2025-03-01T10:20:00' },
      }),
    ).toBe('interrupted · 2 turns · transcript · 2 recordings');
  });

  it.each([
    [0, '0 turns'],
    [1, '1 turn'],
    [2, '2 turns'],
  ])('counts %i turn(s) in words', async (total, text) => {
    const { format } = await load();
    expect(format.subLine({ id: 'x', meta: { turns: { total } } })).toBe(text);
    expect(format.statsLine({ turns: { total } })).toBe(text);
  });

  it('parses stamped, speaker-less and unstamped lines, dropping blank ones', async () => {
    const { format } = await load();
    const lines = format.parseTranscript(
      'a heading\n\n[09:00:01] You: hi: there\r\n[09:00:02]   Speaker 12:  two\n[09:00:03] Dana: not a label\n  \n[9:00:04] You: bad stamp\n',
    );
    expect(lines).toEqual([
      { text: 'a heading' },
      { at: '09:00:01', speaker: 'You', text: 'hi: there' },
      { at: '09:00:02', speaker: 'Speaker 12', text: 'two' },
      { at: '09:00:03', text: 'Dana: not a label' },
      { text: '[9:00:04] You: bad stamp' },
    ]);
    expect(format.stampSeconds('01:02:03')).toBe(3723);
    expect(format.separatedSpeakers(lines)).toEqual(['Speaker 12']);
  });

  it('colours labels by first appearance, You in the text colour, hues past the table by the golden angle', async () => {
    const { format } = await load();
    expect([0, 1, 9].map(format.speakerHue)).toEqual([38, 150, 215]);
    expect(format.speakerHue(10)).toBe(295);
    expect(format.speakerHue(11)).toBe(73);
    const labels = ['Others', 'You', ...Array.from({ length: 11 }, (_, i) => `Speaker ${i + 1}`)];
    const colours = format.speakerColours(labels);
    expect(colours.get('You')).toBe('var(--foreground)');
    expect(colours.get('Others')).toBe('hsl(38 70% 62%)');
    expect(colours.get('Speaker 1')).toBe('hsl(150 70% 62%)');
    expect(colours.get('Speaker 10')).toBe('hsl(295 70% 62%)');
    expect(colours.get('Speaker 11')).toBe('hsl(73 70% 62%)');
  });

  it.each([
    [['You'], {}, 4],
    [['You', 'Others'], {}, 7],
    [['Speaker 1'], { 'Speaker 1': 'Alexandria Ocasio-Smith' }, 17],
    [['Speaker 1'], { 'Speaker 1': '   ' }, 10],
    [['Speaker 1'], { 'Speaker 1': 'Al' }, 4],
    [[], {}, 4],
  ])('speaker cell of %j with names %j is %d characters wide', async (speakers, names, width) => {
    const { format } = await load();
    expect(format.speakerCellWidth(speakers, names as Record<string, string>)).toBe(width);
  });

  it('labels tracks', async () => {
    const { format } = await load();
    expect(['audio', 'you', 'others', 'others-3', 'you-2'].map(format.trackLabel)).toEqual([
      'Recording',
      'You',
      'Others',
      'others-3',
      'you-2',
    ]);
  });
});

describe('base64 decoding', () => {
  it.each([0, 1, 2, 3, 4, 5, 255, (1 << 20) * 0.75 + 1, (1 << 20) * 1.5 + 2])('decodes %d bytes', async (n) => {
    const { player } = await load();
    const bytes = new Uint8Array(n);
    for (let i = 0; i < n; i++) bytes[i] = (i * 131 + 7) & 0xff;
    let binary = '';
    for (let i = 0; i < n; i += 8192) binary += String.fromCharCode(...bytes.subarray(i, i + 8192));
    const decoded = player.decodeBase64(btoa(binary));
    expect(decoded.length).toBe(n);
    expect(decoded.every((b, i) => b === bytes[i])).toBe(true);
  });

  it.each(['abc', 'ab!d', 'a=bc', 'é===='])('refuses %j', async (text) => {
    const { player } = await load();
    expect(() => player.decodeBase64(text)).toThrow('not valid base64');
  });
});

function stubObjectUrls() {
  let n = 0;
  const created: string[] = [];
  const revoked: string[] = [];
  URL.createObjectURL = vi.fn(() => {
    const url = `blob:test/${++n}`;
    created.push(url);
    return url;
  });
  URL.revokeObjectURL = vi.fn((url: string) => void revoked.push(url));
  return { created, revoked };
}

const audio = (b64 = 'AAEC') => ({ status: 200, body: JSON.stringify({ b64, mime: 'audio/flac' }) });

describe('FLAC length from the header', () => {
  /** A file's first 26 bytes: "fLaC", a STREAMINFO header, then rate (20 bits) and sample count (36 bits). */
  function head(rate: number, samples: number, { magic = 'fLaC', block = 0 } = {}): Uint8Array {
    const b = new Uint8Array(42);
    b.set([...magic].map((c) => c.charCodeAt(0)), 0);
    b[4] = 0x80 | block;
    b[18] = rate >> 12;
    b[19] = (rate >> 4) & 0xff;
    b[20] = ((rate & 0x0f) << 4) | 0x01; // one channel's bit, which the rate must not take in
    b[21] = 0xf0 | Math.floor(samples / 2 ** 32); // bits per sample above the count
    const low = samples % 2 ** 32;
    b.set([low >>> 24, (low >>> 16) & 0xff, (low >>> 8) & 0xff, low & 0xff], 22);
    return b;
  }

  it.each([
    ['two seconds at 16 kHz', head(16000, 32000), 2],
    ['48 kHz', head(48000, 48000 * 90), 90],
    ['a count past 32 bits', head(44100, 2 ** 33), 2 ** 33 / 44100],
    ['no count (cut short)', head(16000, 0), null],
    ['no FLAC', head(16000, 32000, { magic: 'RIFF' }), null],
    ['another block first', head(16000, 32000, { block: 4 }), null],
    ['too short', new Uint8Array(10), null],
  ])('%s', async (_name, bytes, seconds) => {
    const { player } = await load();
    expect(player.flacSeconds(bytes)).toBe(seconds);
  });

  it.each([
    [0, '0:00'],
    [2.9, '0:02'],
    [75.5, '1:15'],
    [3600 + 62, '1:01:02'],
    [null, '-:--'],
    [Infinity, '-:--'],
    [NaN, '-:--'],
  ])('clock text of %s is %s', async (seconds, text) => {
    const { player } = await load();
    expect(player.clockText(seconds)).toBe(text);
  });
});

describe('SessionPlayerStore', () => {
  it('loads the tracks in order, keeps a failed track as its error and goes on', async () => {
    const { player } = await load();
    const urls = stubObjectUrls();
    shell.on('GET', '/sessions/A/audio/you', () => audio());
    shell.json('GET', '/sessions/A/audio/others', { detail: 'recording not found' }, 404);
    shell.on('GET', '/sessions/A/audio/you-2', () => audio());
    const P = player.SessionPlayerStore;
    await P.load({ id: 'A', audio: [{ track: 'you' }, { track: 'others' }, { track: 'you-2' }] }, 'Monday');
    expect(P.tracks).toEqual([
      { track: 'you', url: 'blob:test/1', seconds: null },
      { track: 'others', error: 'Couldn\'t load audio: 404 {"detail":"recording not found"}' },
      { track: 'you-2', url: 'blob:test/2', seconds: null },
    ]);
    expect([P.sessionId, P.title, P.active]).toEqual(['A', 'Monday', true]);
    expect(urls.created).toHaveLength(2);
    P.clear();
    expect(urls.revoked).toEqual(['blob:test/1', 'blob:test/2']);
    expect([P.tracks, P.sessionId, P.title, P.active]).toEqual([[], null, '', false]);
  });

  it('drops the tracks of a load overtaken by another load or by clear', async () => {
    const { player } = await load();
    const urls = stubObjectUrls();
    const slow = later();
    shell.on('GET', '/sessions/A/audio/you', () => audio());
    shell.on('GET', '/sessions/A/audio/others', slow.route);
    shell.on('GET', '/sessions/B/audio/you', () => audio('AQID'));
    const P = player.SessionPlayerStore;
    const first = P.load({ id: 'A', audio: [{ track: 'you' }, { track: 'others' }] }, 'A');
    await flush();
    expect(P.tracks.map((t) => t.track)).toEqual(['you']);
    await P.load({ id: 'B', audio: [{ track: 'you' }] }, 'B');
    expect(urls.revoked).toEqual(['blob:test/1']);
    slow.give({ b64: 'AAAA' });
    await first;
    expect(P.tracks).toEqual([{ track: 'you', url: 'blob:test/2', seconds: null }]);
    expect([P.sessionId, P.title]).toEqual(['B', 'B']);
    expect(shell.requests('GET', '/sessions/A/audio/others')).toHaveLength(1);

    const slower = later();
    shell.on('GET', '/sessions/C/audio/you', slower.route);
    const third = P.load({ id: 'C', audio: [{ track: 'you' }, { track: 'others' }] }, 'C');
    P.clear();
    slower.give({ b64: 'AAAA' });
    await third;
    expect(P.tracks).toEqual([]);
    expect(urls.created).toHaveLength(2);
    expect(shell.requests('GET', '/sessions/C/audio/others')).toHaveLength(0);
  });
});

function session(id: string, over: Record<string, unknown> = {}) {
  return { id, started_at: null, label: null, meeting: null, transcript: { bytes: 10 }, audio: [], meta: null, ...over };
}

describe('SessionLibraryState', () => {
  it('drops the transcript answer of an earlier selection', async () => {
    const { library } = await load();
    shell.json('GET', '/sessions', { sessions: [session('20250101-100000'), session('20250102-100000')] });
    const a = later();
    const b = later();
    shell.on('GET', '/sessions/20250101-100000/transcript', a.route);
    shell.on('GET', '/sessions/20250102-100000/transcript', b.route);
    const lib = new library.SessionLibraryState();
    await lib.reload();
    const first = lib.select('20250101-100000');
    const second = lib.select('20250102-100000');
    b.give({ text: '[10:00:00] You: second' });
    await second;
    a.give({ text: '[10:00:00] You: first' });
    await first;
    expect(lib.lines).toEqual([{ at: '10:00:00', speaker: 'You', text: 'second' }]);

    const c = later();
    shell.on('GET', '/sessions/20250101-100000/transcript', c.route);
    const third = lib.select('20250101-100000');
    const fourth = lib.select('20250102-100000');
    c.give({ detail: 'boom' }, 500);
    await third;
    await fourth;
    expect(lib.transcriptMessage).toBe('');
  });

  it('keeps the list of the latest reload when an earlier answer comes last', async () => {
    const { library } = await load();
    const replies = [later(), later()];
    let asked = 0;
    shell.on('GET', '/sessions', () => replies[asked++].route());
    const lib = new library.SessionLibraryState();
    const first = lib.reload();
    const second = lib.reload();
    await flush();
    replies[1].give({ sessions: [session('20250102-100000')] });
    await second;
    replies[0].give({ sessions: [session('20250101-100000'), session('20250102-100000')] });
    await first;
    expect(lib.sessions.map((s) => s.id)).toEqual(['20250102-100000']);
  });

  it('shows the transcript states of a selection', async () => {
    const { library } = await load();
    shell.json('GET', '/sessions', {
      sessions: [
        session('20250101-100000', { transcript: null, meta: { speaker_names: { 'Speaker 1': 'Dana' } } }),
        session('20250102-100000'),
        session('20250103-100000'),
      ],
    });
    shell.json('GET', '/sessions/20250102-100000/transcript', { text: '\n  \n' });
    shell.json('GET', '/sessions/20250103-100000/transcript', { detail: 'transcript not found' }, 404);
    const lib = new library.SessionLibraryState();
    await lib.reload();
    await lib.select('20250101-100000');
    expect([lib.transcriptMessage, lib.names]).toEqual([
      'No transcript was saved for this session.',
      { 'Speaker 1': 'Dana' },
    ]);
    await lib.select('20250102-100000');
    expect([lib.transcriptMessage, lib.names]).toEqual(['(empty transcript)', {}]);
    await lib.select('20250103-100000');
    expect(lib.transcriptMessage).toBe('Couldn\'t load transcript: 404 {"detail":"transcript not found"}');
    await lib.select('19990101-000000');
    expect(lib.heading).toBe('19990101-000000');
  });

  it('re-selects after a split or an audio merge only the session still selected', async () => {
    const { library, confirm } = await load();
    const A = '20250101-100000';
    const B = '20250102-100000';
    shell.json('GET', '/sessions', { sessions: [session(A), session(B)] });
    shell.json('GET', `/sessions/${A}/transcript`, { text: '[10:00:00] You: a\n[10:05:00] You: b' });
    shell.json('GET', `/sessions/${B}/transcript`, { text: '[10:00:00] Others: b' });
    const lib = new library.SessionLibraryState();
    await lib.reload();
    await lib.select(A);

    lib.askSplit(lib.lines[1]);
    expect(confirm.ConfirmDialogStore.title).toBe('Split into two sessions here?');
    expect(confirm.ConfirmDialogStore.body).toContain('Everything from 10:05:00 onward becomes a NEW session');
    const split = later();
    shell.on('POST', `/sessions/${A}/split`, split.route);
    const splitting = confirm.ConfirmDialogStore.confirm() as Promise<void>;
    await flush();
    expect(shell.requests('POST', `/sessions/${A}/split`)[0].body).toEqual({ at_seconds: 36300 });
    await lib.select(B);
    split.give({ ok: true, new_id: '20250101-100500', audio_split: false });
    await splitting;
    expect([lib.selectedId, lib.splitMessage, lib.splitting]).toEqual([B, '', false]);
    expect(shell.requests('GET', `/sessions/${A}/transcript`)).toHaveLength(1);

    shell.json('POST', `/sessions/${B}/split`, { ok: true, new_id: 'x', audio_split: false });
    await lib.split(B, 1);
    expect(lib.splitMessage).toBe(
      'Split into two sessions (transcript only — audio left on the first). The second half is now its own saved session.',
    );
    expect(shell.requests('GET', `/sessions/${B}/transcript`)).toHaveLength(2);

    const merge = later();
    shell.on('POST', `/sessions/${B}/merge-audio`, merge.route);
    const merging = lib.mergeAudio();
    await flush();
    await lib.select(A);
    merge.give({ ok: true });
    await merging;
    expect(lib.selectedId).toBe(A);
    expect(shell.requests('GET', `/sessions/${B}/transcript`)).toHaveLength(2);
    expect(lib.mergingAudio).toBe(false);

    shell.json('POST', `/sessions/${A}/merge-audio`, { detail: 'no blocks' }, 409);
    await lib.mergeAudio();
    expect(lib.mergeError).toBe('Couldn\'t merge audio: 409 {"detail":"no blocks"}');
  });

  it('combines the ticked sessions in id order and selects the answer', async () => {
    const { library, confirm } = await load();
    shell.json('GET', '/sessions', {
      sessions: [session('20250103-100000'), session('20250102-100000'), session('20250101-100000')],
    });
    shell.json('GET', '/sessions/20250101-100000/transcript', { text: '[10:00:00] You: all' });
    shell.json('POST', '/sessions/combine', { ok: true, id: '20250101-100000' });
    const lib = new library.SessionLibraryState();
    await lib.reload();
    lib.tick('20250103-100000', true);
    lib.askCombine();
    expect(confirm.ConfirmDialogStore.open).toBe(false);
    lib.tick('20250101-100000', true);
    lib.mergeAudioOnCombine = true;
    lib.askCombine();
    expect(confirm.ConfirmDialogStore.title).toBe('Combine 2 sessions?');
    expect(confirm.ConfirmDialogStore.body).toContain("each track's audio is concatenated into a single file per track.");
    await confirm.ConfirmDialogStore.confirm();
    expect(shell.requests('POST', '/sessions/combine')[0].body).toEqual({
      session_ids: ['20250101-100000', '20250103-100000'],
      merge_audio: true,
    });
    expect([lib.ticked.size, lib.mergeAudioOnCombine, lib.selectedId]).toEqual([0, false, '20250101-100000']);
    expect(lib.lines).toHaveLength(1);

    shell.json('POST', '/sessions/combine', { detail: 'busy' }, 409);
    await lib.combine(['20250101-100000', '20250102-100000'], false);
    expect(lib.combineError).toBe('Couldn\'t combine: 409 {"detail":"busy"}');
    expect(shell.requests('GET', '/sessions')).toHaveLength(3);
  });

  it('renames into the list and the heading, and reports a refused rename', async () => {
    const { library } = await load();
    const A = '20250101-100000';
    shell.json('GET', '/sessions', { sessions: [session(A, { transcript: null, label: 'Old', started_at: '2025-01-01T10:00:00' })] });
    shell.on('POST', `/sessions/${A}/label`, (body) => ({
      status: 200,
      body: JSON.stringify({ ok: true, label: (body as { label: string }).label || null }),
    }));
    const lib = new library.SessionLibraryState();
    await lib.reload();
    await lib.select(A);
    lib.startRename(lib.sessions[0]);
    expect(lib.draft).toBe('Old');
    lib.draft = '  Budget review  ';
    await lib.saveRename();
    expect(shell.requests('POST', `/sessions/${A}/label`)[0].body).toEqual({ label: 'Budget review' });
    expect([lib.sessions[0].label, lib.heading, lib.renamingId]).toEqual(['Budget review', 'Budget review', null]);
    await lib.select(A);
    expect(lib.heading).toBe(new Date(2025, 0, 1, 10).toLocaleString());

    lib.startRename(lib.sessions[0]);
    lib.draft = '   ';
    await lib.saveRename();
    expect(lib.sessions[0].label).toBeNull();

    shell.json('POST', `/sessions/${A}/label`, { detail: 'busy' }, 409);
    lib.startRename(lib.sessions[0]);
    await lib.saveRename();
    expect(lib.rowError).toBe('Couldn\'t rename session: 409 {"detail":"busy"}');
  });

  it('trashing the selected, playing session deselects it and closes the player; a refusal is shown', async () => {
    const { library, player, confirm } = await load();
    stubObjectUrls();
    const A = '20250101-100000';
    const withAudio = session(A, { transcript: null, audio: [{ track: 'you' }], started_at: '2025-01-01T10:00:00' });
    shell.json('GET', '/sessions', { sessions: [withAudio] });
    shell.on('GET', `/sessions/${A}/audio/you`, () => audio());
    shell.json('DELETE', `/sessions/${A}`, { ok: true });
    const lib = new library.SessionLibraryState();
    await lib.reload();
    await lib.select(A);
    await flush();
    expect(player.SessionPlayerStore.sessionId).toBe(A);
    lib.tick(A, true);
    lib.askTrash(lib.sessions[0]);
    expect(confirm.ConfirmDialogStore.body).toBe(
      `Moves 1 recording file from ${new Date(2025, 0, 1, 10).toLocaleString()} to the Trash. You can restore it, or it's removed for good after the retention period. Extracted tasks and notes are kept.`,
    );
    shell.json('GET', '/sessions', { sessions: [] });
    await confirm.ConfirmDialogStore.confirm();
    expect([lib.selectedId, lib.heading, lib.ticked.size, lib.sessions]).toEqual([null, 'Select a session', 0, []]);
    expect(player.SessionPlayerStore.active).toBe(false);

    shell.json('DELETE', `/sessions/${A}`, { detail: 'session is currently recording — stop it first' }, 409);
    await lib.trash(A);
    expect(lib.rowError).toBe('Couldn\'t delete: 409 {"detail":"session is currently recording — stop it first"}');
    expect(shell.requests('GET', '/sessions')).toHaveLength(3);
  });

  it('keeps the list in a module cache for the next opened library; a failed reload keeps the list', async () => {
    const { library } = await load();
    shell.json('GET', '/sessions', { sessions: [session('20250101-100000')], storage: { total_bytes: 5 } });
    const first = new library.SessionLibraryState();
    await first.reload();
    const second = new library.SessionLibraryState();
    expect([second.sessions.map((s) => s.id), second.storage]).toEqual([['20250101-100000'], { total_bytes: 5 }]);
    shell.json('GET', '/sessions', { detail: 'x' }, 500);
    await second.reload();
    expect(second.sessions).toHaveLength(1);
    shell.json('GET', '/sessions', {});
    await second.reload();
    expect([second.sessions, second.storage]).toEqual([[], null]);
  });
});
