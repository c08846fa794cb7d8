// What the user reads where the backend, the platform or a count would otherwise show through:
// failure bodies, shortcut names, plurals, raw levels and a dry run's stored record.
import { describe, expect, it } from 'vitest';
import { countOf, displayChord } from '../../src/lib/core/format';
import { levelPercent } from '../../src/lib/recorder/format';
import { audioUnavailableText, extractionText, keptText } from '../../src/lib/recorder/plain-text';
import { statsLine } from '../../src/lib/sessions/session-format';
import { resultPreview } from '../../src/lib/tasks/result-preview';

describe('a failed device scan', () => {
  it.each([
    [
      '503 {"detail":"audio devices unavailable: could not connect to the sound server: Connection refused"}',
      "Can't reach this computer's sound system, so no microphone can be used. Check that sound works in other apps, then rescan the devices.",
    ],
    ['no input devices found', 'No microphone found. Connect one, then rescan the devices.'],
    ['503 {"detail":"audio devices unavailable: audio device \'X\' has no input channels"}', 'No microphone found. Connect one, then rescan the devices.'],
    ['503 {"detail":"audio devices unavailable: list sources: timed out"}', "The sound system didn't answer in time. Rescan the devices to try again."],
    ['503 {"detail":"audio devices unavailable: something new"}', 'Audio unavailable: something new'],
    ['500 not json at all', 'Audio unavailable: not json at all'],
    ['backend write failed: broken pipe', 'Audio unavailable: backend write failed: broken pipe'],
  ])('%s', (message, text) => {
    expect(audioUnavailableText(message)).toBe(text);
    expect(text).not.toMatch(/\{|"detail"|\d{3} /);
  });
});

describe('what a recording cut off by a backend death left', () => {
  it.each([
    ['transcript and audio', { transcript: { filename: 't.txt' }, audio: [{ track: 'you' }] }, 'Its transcript and audio up to then are kept in Sessions.'],
    ['audio only', { transcript: null, audio: [{ track: 'you' }, { track: 'others' }] }, 'Its audio up to then is kept in Sessions, where you can transcribe it again.'],
    ['transcript only', { transcript: { filename: 't.txt' }, audio: [] }, 'Its transcript up to then is kept in Sessions.'],
    ['an empty entry', { transcript: null, audio: [] }, 'Nothing of it was saved.'],
    ['no entry at all', null, 'Nothing of it was saved.'],
  ])('%s', (_name, session, text) => {
    expect(keptText(session)).toBe(text);
  });
});

describe('counts read as words', () => {
  it.each([
    [countOf(0, 'file'), '0 files'],
    [countOf(1, 'file'), '1 file'],
    [countOf(2, 'recording file'), '2 recording files'],
    [countOf(1, 'echo line'), '1 echo line'],
    [countOf(3, 'person', 'people'), '3 people'],
    [extractionText('extracted 1 action item(s)'), 'extracted 1 action item'],
    [extractionText('extracted 0 action item(s)'), 'extracted 0 action items'],
    [extractionText('extracted 12 action item(s)'), 'extracted 12 action items'],
    [extractionText('skipped (empty transcript)'), 'skipped (empty transcript)'],
    [statsLine({ turns: { total: 3, by_speaker: { You: 2, unlabeled: 1 } } }), '3 turns   •   You 2 · 1 line without a speaker'],
    [statsLine({ turns: { total: 1, by_speaker: { Others: 1, unlabeled: 0 } } }), '1 turn   •   Others 1'],
  ])('%s', (shown, text) => {
    expect(shown).toBe(text);
    expect(shown).not.toMatch(/\(s\)|unlabeled/);
  });
});

describe('shortcuts and levels', () => {
  it.each([
    ['CommandOrControl+Alt+M', false, 'Ctrl+Alt+M'],
    ['CommandOrControl+Shift+F5', false, 'Ctrl+Shift+F5'],
    ['CommandOrControl+Alt+M', true, '⌘+Alt+M'],
    ['Alt+F9', false, 'Alt+F9'],
  ])('%s on a Mac %j reads %s', (chord, mac, text) => {
    expect(displayChord(chord, mac)).toBe(text);
  });

  it.each([
    [0, 0],
    [0.01, 10],
    [0.25, 50],
    [1, 100],
    [3, 100],
    [-1, 0],
    [Number.NaN, 0],
  ])('level %d fills %d of 100', (level, percent) => {
    expect(levelPercent(level)).toBe(percent);
  });
});

describe("a dry run's preview", () => {
  const base = { tool: 'x', dry_run: true, task_id: 'a1', at: '2025-03-01T09:00:00Z', status: 'dry_run' };
  it.each([
    [
      'an email draft',
      {
        ...base,
        tool: 'outlook_draft',
        would: 'create a draft email to sam@example.com in Outlook',
        note: 'creates a DRAFT — you review and send it yourself in Outlook',
        to: ['sam@example.com'],
        cc: [],
        subject: 'Minutes',
        body: 'Hi Sam,\nthe minutes.',
        reply_to_id: null,
      },
      {
        action: 'Would create a draft email to sam@example.com in Outlook',
        rows: [
          ['To', 'sam@example.com'],
          ['Subject', 'Minutes'],
          ['Message', 'Hi Sam,\nthe minutes.'],
        ],
        note: 'Creates a DRAFT — you review and send it yourself in Outlook',
      },
    ],
    [
      'a tool call with reviewed arguments',
      {
        ...base,
        tool: 'createIssue',
        would: "call MCP tool 'createIssue' on server 'Tracker'",
        summary: 'Fix the login bug',
        owner: 'Sam',
        arguments: { summary: 'Fix the login bug', projectKey: 'WEB', priority: -3, labels: ['bug', 'ui'] },
      },
      {
        action: "Would call MCP tool 'createIssue' on server 'Tracker'",
        rows: [
          ['summary', 'Fix the login bug'],
          ['projectKey', 'WEB'],
          ['priority', '-3'],
          ['labels', 'bug, ui'],
        ],
        note: '',
      },
    ],
    [
      'a tool without a connector',
      { ...base, tool: 'jira', would: 'jira: Draft the agenda', summary: 'Draft the agenda', owner: null },
      { action: 'Would go to Jira: Draft the agenda', rows: [], note: '' },
    ],
    [
      'an event without a start',
      { ...base, would: "create calendar event 'Retro' at (no start time — review first)", title: 'Retro', start: 0, end: null, attendees: [] },
      { action: "Would create calendar event 'Retro' at (no start time — review first)", rows: [['Title', 'Retro']], note: '' },
    ],
  ])('%s', (_name, record, preview) => {
    expect(resultPreview(record)).toEqual(preview);
  });

  it('an event start reads as a local date and time', () => {
    const at = new Date(2025, 2, 14, 15, 30).getTime() / 1000;
    expect(resultPreview({ ...base, start: at }).rows).toEqual([['Starts', new Date(at * 1000).toLocaleString()]]);
  });
});
