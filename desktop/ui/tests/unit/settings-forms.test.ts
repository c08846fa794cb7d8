import { describe, expect, it } from 'vitest';
import { loadModules } from './harness';

const press = (code: string, mods: string = '') => ({
  code,
  ctrlKey: mods.includes('c'),
  metaKey: mods.includes('m'),
  altKey: mods.includes('a'),
  shiftKey: mods.includes('s'),
});

describe('the API key line', () => {
  const file = '/home/u/.config/app.brelvo.desktop/mcp-tokens.json';
  it.each([
    [true, 'keyring', null, 'Stored in your keychain ✓'],
    [true, 'file', file, `Stored in the owner-only file ${file} ✓`],
    [true, 'file', null, 'Stored in an owner-only file ✓'],
    [false, 'keyring', null, 'No key set. Your key is stored in your OS keychain, never in a config file.'],
    [false, 'file', file, `No key set. A key you save is stored in the owner-only file ${file}, not in your OS keychain.`],
  ])('stored %j in %j (%j) reads %j', async (stored, backend, path, text) => {
    const { forms } = await loadModules();
    expect(forms.keyPlaceText(stored, backend, path)).toBe(text);
  });
});

describe('text forms', () => {
  it.each([
    ['a, b ,, c ,', ['a', 'b', 'c']],
    ['  ', []],
  ])('comma list %j → %j', async (text, list) => {
    const { forms } = await loadModules();
    expect(forms.fromCommaList(text)).toEqual(list);
  });

  it.each([
    ['-y, pkg  /tmp', ['-y', 'pkg', '/tmp']],
    [' ,, ', []],
  ])('arguments %j → %j', async (text, list) => {
    const { forms } = await loadModules();
    expect(forms.fromArgText(text)).toEqual(list);
  });

  it.each([
    ['A=1, B = two=2 ,C', { A: '1', B: 'two=2' }],
    ['=x, K=', { K: '' }],
    ['', {}],
  ])('pairs %j → %j', async (text, map) => {
    const { forms } = await loadModules();
    expect(forms.fromPairsText(text)).toEqual(map);
  });

  it.each([
    ['', 'My  Server', 'my--server'],
    ['', '  Two Words ', 'two-words'],
    ['', '', 'server'],
    ['', '   ', 'server'],
    ['kept', 'Other Name', 'kept'],
  ])('id %j with name %j goes out as %j', async (id, name, out) => {
    const { forms } = await loadModules();
    expect(forms.serverId(id, name)).toBe(out);
  });

  it('an http server sends its URL and headers only', async () => {
    const { forms } = await loadModules();
    const row = { ...forms.emptyServerRow(), name: ' Remote ', transport: 'http' as const, command: 'x', args: 'a', url: ' https://h/mcp ', headers: 'Authorization=Bearer t' };
    expect(forms.serverBody(row)).toEqual({
      id: 'remote',
      name: 'Remote',
      transport: 'http',
      command: null,
      args: [],
      env: {},
      url: 'https://h/mcp',
      headers: { Authorization: 'Bearer t' },
      enabled: true,
    });
  });
});

describe('prompt fields', () => {
  it.each([
    [{ text: 'x'.repeat(400), default: 'd' }, 5],
    [{ text: '', default: 'd'.repeat(2000) }, 12],
    [{ text: 'short', default: '' }, 3],
  ])('%# gets %i rows', async (spec, rows) => {
    const { forms } = await loadModules();
    expect(forms.promptRows(spec)).toBe(rows);
  });

  it('groups consecutive prompts; a group that comes back forms a second one', async () => {
    const { forms } = await loadModules();
    const groups = forms.promptGroups([{ group: 'A' }, { group: 'A' }, { group: 'B' }, { group: 'A' }]);
    expect(groups.map((g) => [g.name, g.specs.length])).toEqual([['A', 2], ['B', 1], ['A', 1]]);
  });
});

describe('shortcut capture', () => {
  it.each([
    [press('KeyM', 'ca'), 'CommandOrControl+Alt+M'],
    [press('KeyM', 'ma'), 'CommandOrControl+Alt+M'],
    [press('KeyM', 'cma'), 'CommandOrControl+Alt+M'],
    [press('KeyM'), null],
    [press('F9'), 'F9'],
    [press('F9', 's'), 'Shift+F9'],
    [press('Digit3', 'cas'), 'CommandOrControl+Alt+Shift+3'],
    [press('Numpad7', 'c'), 'CommandOrControl+7'],
    [press('BracketLeft', 'c'), 'CommandOrControl+['],
    [press('ArrowUp', 'a'), 'Alt+Up'],
    [press('Backspace', 'c'), null],
    [press('ShiftLeft', 's'), null],
  ])('%j gives %j', async (e, chord) => {
    const { forms } = await loadModules();
    expect(forms.chordFromKey(e)).toBe(chord);
  });

  it.each([
    [press('Backspace'), ''],
    [press('Delete', 's'), ''],
    [press('Backspace', 'c'), 'F2'],
    [press('KeyQ'), 'F2'],
    [press('KeyQ', 'c'), 'CommandOrControl+Q'],
  ])('%j turns the captured F2 into %j', async (e, next) => {
    const { forms } = await loadModules();
    expect(forms.captureKey(e, 'F2')).toBe(next);
  });

  it('shows CommandOrControl as this platform labels it', async () => {
    const { forms } = await loadModules();
    expect(forms.displayChord('CommandOrControl+Alt+M')).toBe('Ctrl+Alt+M');
    expect(forms.displayChord('CommandOrControl+Alt+M', false)).toBe('Ctrl+Alt+M');
    expect(forms.displayChord('CommandOrControl+Alt+M', true)).toBe('⌘+Alt+M');
  });
});

describe('registry entries', () => {
  it.each([
    ['io.github.someone/files', { label: 'github.com/someone', kind: 'GitHub-verified' }],
    ['com.example.tools/notes', { label: 'tools.example.com', kind: 'domain-verified' }],
    ['local/thing', null],
    ['nodomain', null],
  ])('%s is published by %j', async (name, publisher) => {
    const { forms } = await loadModules();
    expect(forms.registryPublisher(name)).toEqual(publisher);
  });

  it.each([
    [{ transport: 'http', url: 'https://h' }, 'hosted'],
    [{ transport: 'stdio', command: 'uvx' }, 'uvx'],
    [{ transport: 'stdio' }, 'local'],
    [null, 'info only'],
  ])('config %j has the badge %j', async (config, badge) => {
    const { forms } = await loadModules();
    expect(forms.registryKindBadge({ name: 'a/b', config: config as never })).toBe(badge);
  });

  it('spells out the whole command line with the environment names but not their values', async () => {
    const { forms } = await loadModules();
    const line = forms.registryCommandLine({ transport: 'stdio', command: 'npx', args: ['-y', 'pkg@1'], env: { API_TOKEN: 'secret-value' } });
    expect(line).toBe('Runs: npx -y pkg@1 with the environment variables API_TOKEN');
  });
});

describe('download button', () => {
  it.each([
    ['cached', 5, 'Downloaded ✓'],
    ['downloading', 120.4, 'Downloading… 120 MB'],
    ['downloading', 0, 'Downloading…'],
    ['downloading', null, 'Downloading…'],
    ['error', null, 'Retry download'],
    ['unknown', null, 'Download now'],
  ])('%s with %j MB reads %j', async (state, mb, label) => {
    const { forms } = await loadModules();
    expect(forms.downloadButtonText(state, mb)).toBe(label);
  });
});
