import { describe, expect, it } from 'vitest';
import { FakeShell, loadModules, useFakeShell } from './harness';

let shell: FakeShell;
let registered: string[];
let unregistered: string[];

useFakeShell((s) => {
  shell = s;
  registered = [];
  unregistered = [];
  s.json('POST', '/diagnostics/log', { ok: true });
  s.commands.set('plugin:global-shortcut|register', (args) => {
    const chord = (args.shortcuts as string[])[0];
    if (chord === 'Taken+K') throw 'shortcut already registered: Taken+K';
    registered.push(chord);
    return null;
  });
  s.commands.set('plugin:global-shortcut|unregister', (args) => {
    unregistered.push((args.shortcuts as string[])[0]);
    return null;
  });
});

describe('HotkeyStore', () => {
  it('registers trimmed chords once, unregisters a cleared one and reports a refusal', async () => {
    shell.json('GET', '/config/hotkeys', { hotkeys: { mute: '  F8 ', summary: 'Taken+K' } });
    shell.json('PUT', '/config/hotkeys', { ok: true });
    const { hotkeys } = await loadModules();
    const H = hotkeys.HotkeyStore;
    await H.init();
    expect(registered).toEqual(['F8', 'CommandOrControl+Alt+Q']);
    expect({ ...H.status }).toEqual({ mute: 'ok', summary: 'error', question: 'ok' });
    expect(H.errors.summary).toBe('shortcut already registered: Taken+K');
    await H.save({ ...H.chords, question: '' });
    expect(registered).toEqual(['F8', 'CommandOrControl+Alt+Q']);
    expect(unregistered).toEqual(['CommandOrControl+Alt+Q']);
    expect(H.status.question).toBe('off');
    expect(shell.requests('PUT', '/config/hotkeys')[0].body).toEqual({ hotkeys: { mute: '  F8 ', summary: 'Taken+K', question: '' } });
  });

  it('suspend unregisters everything; resume registers the chords again', async () => {
    shell.json('GET', '/config/hotkeys', { hotkeys: {} });
    const { hotkeys } = await loadModules();
    const H = hotkeys.HotkeyStore;
    await H.init();
    await H.suspend();
    expect(unregistered).toEqual(['CommandOrControl+Alt+M', 'CommandOrControl+Alt+S', 'CommandOrControl+Alt+Q']);
    registered = [];
    await H.resume();
    expect(registered).toEqual(['CommandOrControl+Alt+M', 'CommandOrControl+Alt+S', 'CommandOrControl+Alt+Q']);
  });

  it('a refused save reaches the caller', async () => {
    shell.json('PUT', '/config/hotkeys', { detail: "unknown hotkey action(s): ['x']" }, 400);
    const { hotkeys } = await loadModules();
    await expect(hotkeys.HotkeyStore.save({ x: 'F1' })).rejects.toThrow(/^400 /);
  });
});

describe('consent choice', () => {
  it('a refused change puts the old choice back with a note', async () => {
    shell.json('PUT', '/config/consent', { detail: 'read-only' }, 503);
    const { recorder } = await loadModules();
    const R = recorder.RecorderStore;
    await R.setConsentDontAsk(true);
    expect(R.consentDontAsk).toBe(false);
    expect([R.note, R.noteIsError]).toEqual(['Could not save consent preference: 503 {"detail":"read-only"}', true]);
  });
});

describe('PeopleList', () => {
  const people = [
    { id: 'a', name: 'Ann', samples: 1 },
    { id: 'b', name: 'Bo', samples: 0 },
  ];

  it.each([
    [0, '0 samples'],
    [1, '1 sample'],
    [2, '2 samples'],
  ])('%i reads %j', async (n, text) => {
    const { people: p } = await loadModules();
    expect(p.samplesText(n)).toBe(text);
  });

  it('a blank rename closes the editor and sends nothing; a refusal keeps it open', async () => {
    shell.json('GET', '/people', { people });
    shell.json('POST', '/people/a/rename', { detail: 'exists' }, 409);
    const { people: p } = await loadModules();
    const list = new p.PeopleList();
    await list.load();
    list.startRename(list.people[0]);
    list.editName = '   ';
    await list.commitRename();
    expect(list.editingId).toBe(null);
    expect(shell.requests('POST')).toEqual([]);
    list.startRename(list.people[0]);
    list.editName = 'Bo';
    await list.commitRename();
    expect([list.editingId, list.editName, list.error]).toEqual(['a', 'Bo', '409 {"detail":"exists"}']);
  });

  it('picking the merge source itself does nothing; declining merges nothing', async () => {
    shell.json('GET', '/people', { people });
    const { people: p, confirm } = await loadModules();
    const list = new p.PeopleList();
    await list.load();
    list.startMerge(list.people[0]);
    list.pickMergeTarget(list.people[0]);
    expect([list.mergeSourceId, confirm.ConfirmDialogStore.open]).toEqual([null, false]);
    list.startMerge(list.people[0]);
    list.pickMergeTarget(list.people[1]);
    expect(list.mergeSourceId).toBe(null);
    expect(confirm.ConfirmDialogStore.body).toBe(
      'Combine “Ann” into “Bo” — their voice samples are pooled and “Ann” is removed. Future sessions will recognize them as “Bo”.',
    );
    confirm.ConfirmDialogStore.cancel();
    expect(shell.requests('POST', '/people/merge')).toEqual([]);
  });
});
