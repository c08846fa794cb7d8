// The text forms and small pure rules behind the settings pages: list and pair texts, server
// bodies and ids, numeric clamps, the provider table, chords from key presses and display lines.
export { displayChord } from '../core/format';

/** A list shown as "a, b, c". */
export function toCommaList(list: unknown): string {
  return Array.isArray(list) ? list.map(String).join(', ') : '';
}

/** Split at every comma, each piece trimmed, empty pieces dropped. */
export function fromCommaList(text: string): string[] {
  return (text ?? '')
    .split(',')
    .map((p) => p.trim())
    .filter((p) => p !== '');
}

/** Command arguments shown joined with single blanks. */
export function toArgText(list: unknown): string {
  return Array.isArray(list) ? list.map(String).join(' ') : '';
}

/** Split at every run of blanks or commas, empty pieces dropped. */
export function fromArgText(text: string): string[] {
  return (text ?? '').split(/[\s,]+/).filter((p) => p !== '');
}

/** A map shown as "KEY=value, KEY2=value2". */
export function toPairsText(map: unknown): string {
  if (!map || typeof map !== 'object' || Array.isArray(map)) return '';
  return Object.entries(map as Record<string, unknown>)
    .map(([k, v]) => `${k}=${v ?? ''}`)
    .join(', ');
}

/** Pieces cut at their first "="; a piece without one, or with nothing before it, is dropped. */
export function fromPairsText(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const piece of (text ?? '').split(',')) {
    const at = piece.indexOf('=');
    if (at < 0) continue;
    const key = piece.slice(0, at).trim();
    if (key === '') continue;
    out[key] = piece.slice(at + 1).trim();
  }
  return out;
}

/** A number typed into a field, NaN when the field holds none. */
export function fieldNumber(value: unknown): number {
  if (typeof value === 'number') return Number.isFinite(value) ? value : NaN;
  if (typeof value === 'string' && value.trim() !== '') return Number(value);
  return NaN;
}

/** The number, or `fallback` when there is none. */
export function numberOr(value: unknown, fallback: number): number {
  const n = fieldNumber(value);
  return Number.isNaN(n) ? fallback : n;
}

/** The number, or `fallback` when there is none or it is 0. */
export function nonZeroOr(value: unknown, fallback: number): number {
  const n = fieldNumber(value);
  return Number.isNaN(n) || n === 0 ? fallback : n;
}

export function clamp(n: number, lo: number, hi: number): number {
  return Math.max(lo, Math.min(hi, n));
}

export interface ProviderSpec {
  id: string;
  label: string;
  showBaseUrl: boolean;
  showApiKey: boolean;
  defaultModel: string | null;
  keyEnv: string | null;
  baseUrlPlaceholder: string | null;
}

export const PROVIDER_SPECS: ProviderSpec[] = [
  {
    id: 'local',
    label: 'Local (built-in) — no setup',
    showBaseUrl: false,
    showApiKey: false,
    defaultModel: 'llama3.2:3b',
    keyEnv: null,
    baseUrlPlaceholder: null,
  },
  {
    id: 'anthropic',
    label: 'Anthropic (Claude)',
    showBaseUrl: false,
    showApiKey: true,
    defaultModel: 'claude-sonnet-4-6',
    keyEnv: 'ANTHROPIC_API_KEY',
    baseUrlPlaceholder: null,
  },
  {
    id: 'openai',
    label: 'OpenAI',
    showBaseUrl: false,
    showApiKey: true,
    defaultModel: 'gpt-4o-mini',
    keyEnv: 'OPENAI_API_KEY',
    baseUrlPlaceholder: null,
  },
  {
    id: 'ollama',
    label: 'Local (Ollama)',
    showBaseUrl: true,
    showApiKey: false,
    defaultModel: 'llama3.1',
    keyEnv: null,
    baseUrlPlaceholder: 'http://localhost:11434/v1 (default — leave blank)',
  },
  {
    id: 'openai_compatible',
    label: 'OpenAI-compatible',
    showBaseUrl: true,
    showApiKey: true,
    defaultModel: null,
    keyEnv: 'OPENAI_API_KEY',
    baseUrlPlaceholder: 'https://your-endpoint/v1 (required)',
  },
];

/** The provider's row; an unknown id shows both fields and has no default model. */
export function providerSpec(id: string): ProviderSpec {
  return (
    PROVIDER_SPECS.find((p) => p.id === id) ?? {
      id,
      label: id,
      showBaseUrl: true,
      showApiKey: true,
      defaultModel: null,
      keyEnv: null,
      baseUrlPlaceholder: null,
    }
  );
}

/** The model selector's value for "Custom…"; no model id looks like it. */
export const CUSTOM_MODEL = '__brelvo_custom_model__';

export function modelCountLine(count: number): string {
  return `${count} model${count > 1 ? 's' : ''} available — pick one, or choose Custom… to type your own.`;
}

/** The line shown for an answer of `POST /config/llm/test`. */
export function testResultLine(answer: { ok?: unknown; error?: unknown; model?: unknown; ms?: unknown; sample?: unknown }): string {
  if (answer?.ok !== true) return `Failed: ${answer?.error ?? ''}`;
  const model = String(answer.model ?? '');
  const ms = typeof answer.ms === 'number' ? answer.ms : null;
  const seconds = ms === null ? null : (ms / 1000).toFixed(1);
  if (ms !== null && ms >= 8000) {
    return (
      `OK — ${model} responded in ${seconds}s. That's slow: actions using this model (preparing args, field ` +
      'lookups, summaries) will take this long each and the app may feel unresponsive. Consider a ' +
      'faster/smaller model or a cloud provider.'
    );
  }
  return `OK — ${model}${seconds === null ? '' : ` (${seconds}s)`}: ${answer.sample ?? ''}`;
}

export interface PromptSpec {
  id: string;
  label: string;
  group: string;
  description: string;
  default: string;
  override: string;
  locked_prefix: string;
  locked_suffix: string;
  placeholders: Array<{ token: string; hint: string }>;
  text: string;
}

/** The override to save: empty when the text is its default once both are trimmed. */
export function promptOverrideOf(spec: Pick<PromptSpec, 'text' | 'default'>): string {
  const text = (spec.text ?? '').trim();
  return text === (spec.default ?? '').trim() ? '' : text;
}

/** Consecutive specs of one group form a group; a group name may come back later. */
export function promptGroups<T extends { group: string }>(specs: T[]): Array<{ name: string; specs: T[] }> {
  const groups: Array<{ name: string; specs: T[] }> = [];
  for (const spec of specs) {
    const last = groups[groups.length - 1];
    if (last && last.name === spec.group) last.specs.push(spec);
    else groups.push({ name: spec.group, specs: [spec] });
  }
  return groups;
}

/** Rows of a prompt field: its length (the default's when empty) per 90 characters, 3 to 12. */
export function promptRows(spec: Pick<PromptSpec, 'text' | 'default'>): number {
  const len = (spec.text || spec.default || '').length;
  return clamp(Math.ceil(len / 90), 3, 12);
}

export const WHISPER_MODEL_OPTIONS = [
  { value: 'base.en', label: 'base.en — fastest, least accurate (~75 MB)' },
  { value: 'small.en', label: 'small.en — balanced (default, ~460 MB)' },
  { value: 'medium.en', label: 'medium.en — more accurate (~1.5 GB) — too slow for live transcription' },
  { value: 'distil-large-v3', label: 'distil-large-v3 — most accurate (~1.5 GB) — too slow for live transcription' },
];

export const PARAKEET_MODEL_OPTIONS = [
  { value: 'mlx-community/parakeet-tdt-0.6b-v3', label: 'parakeet-tdt-0.6b-v3 — multilingual, default (~2.5 GB)' },
  { value: 'mlx-community/parakeet-tdt-0.6b-v2', label: 'parakeet-tdt-0.6b-v2 — English only (~2.5 GB)' },
];

export function downloadButtonText(state: string, mb: number | null): string {
  if (state === 'cached') return 'Downloaded ✓';
  if (state === 'downloading') {
    return typeof mb === 'number' && mb !== 0 ? `Downloading… ${Math.round(mb)} MB` : 'Downloading…';
  }
  if (state === 'error') return 'Retry download';
  return 'Download now';
}

export interface McpServerRow {
  id: string;
  name: string;
  transport: 'stdio' | 'http';
  command: string;
  args: string;
  env: string;
  url: string;
  headers: string;
  enabled: boolean;
  discoverStatus: 'idle' | 'loading' | 'ok' | 'error';
  discoverError: string;
  tools: Array<{ name: string; description?: string }>;
  authStatus: 'none' | 'needs_auth' | 'authenticating' | 'authenticated';
  authError: string;
}

export interface ServerBody {
  id: string;
  name: string;
  transport: 'stdio' | 'http';
  command: string | null;
  args: string[];
  env: Record<string, string>;
  url: string | null;
  headers: Record<string, string>;
  enabled: boolean;
}

/** The id a server goes out under: its own, or one made from the name as the backend makes it. */
export function serverId(id: string, name: string): string {
  if (id) return id;
  const made = (name || 'server').toLowerCase().trim().replace(/\s/g, '-');
  return made || 'server';
}

export function serverBody(row: McpServerRow): ServerBody {
  const stdio = row.transport !== 'http';
  return {
    id: serverId(row.id, row.name),
    name: (row.name ?? '').trim(),
    transport: stdio ? 'stdio' : 'http',
    command: stdio ? (row.command ?? '').trim() || null : null,
    args: stdio ? fromArgText(row.args) : [],
    env: stdio ? fromPairsText(row.env) : {},
    url: stdio ? null : (row.url ?? '').trim() || null,
    headers: stdio ? {} : fromPairsText(row.headers),
    enabled: row.enabled,
  };
}

export function emptyServerRow(): McpServerRow {
  return {
    id: '',
    name: '',
    transport: 'stdio',
    command: '',
    args: '',
    env: '',
    url: '',
    headers: '',
    enabled: true,
    discoverStatus: 'idle',
    discoverError: '',
    tools: [],
    authStatus: 'none',
    authError: '',
  };
}

export interface RegistryEntry {
  name: string;
  title?: string;
  description?: string;
  version?: string;
  website?: string | null;
  repository?: string | null;
  config?: Partial<ServerBody> | null;
  requires?: string[];
  unsupported?: string | null;
}

/** Who published a registry entry, from the namespace before the first "/". */
export function registryPublisher(name: string): { label: string; kind: string } | null {
  const namespace = (name ?? '').split('/')[0];
  if (!namespace.includes('.')) return null;
  const github = 'io.github.';
  if (namespace.startsWith(github)) return { label: `github.com/${namespace.slice(github.length)}`, kind: 'GitHub-verified' };
  return { label: namespace.split('.').reverse().join('.'), kind: 'domain-verified' };
}

export function registryKindBadge(entry: RegistryEntry): string {
  const config = entry.config;
  if (!config) return 'info only';
  if (config.transport === 'http') return 'hosted';
  return config.command || 'local';
}

/** What adding a registry entry will run or contact, spelled out for the confirmation. */
export function registryCommandLine(config: Partial<ServerBody>): string {
  if (config.transport === 'http') {
    const headers = Object.keys(config.headers ?? {});
    return `Contacts ${config.url ?? '(no URL)'}` + (headers.length ? ` with the headers ${headers.join(', ')}` : '');
  }
  const line = [config.command ?? '(no command)', ...(config.args ?? [])].join(' ');
  const env = Object.keys(config.env ?? {});
  return `Runs: ${line}` + (env.length ? ` with the environment variables ${env.join(', ')}` : '');
}

const KEY_NAMES: Record<string, string> = {
  Space: 'Space',
  Minus: '-',
  Equal: '=',
  Comma: ',',
  Period: '.',
  Slash: '/',
  Backquote: '`',
  BracketLeft: '[',
  BracketRight: ']',
  Semicolon: ';',
  Quote: "'",
  Backslash: '\\',
  ArrowUp: 'Up',
  ArrowDown: 'Down',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
  Home: 'Home',
  End: 'End',
  PageUp: 'PageUp',
  PageDown: 'PageDown',
  Enter: 'Enter',
  Tab: 'Tab',
};

/** The accelerator name of a physical key code, or null for a key that has none. */
export function keyName(code: string): string | null {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^(?:Digit|Numpad)([0-9])$/.exec(code);
  if (m) return m[1];
  if (/^F[0-9]{1,2}$/.test(code)) return code;
  return KEY_NAMES[code] ?? null;
}

export interface KeyPress {
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

/** The chord of a key press; a key without a name, or any key but an F-key alone, makes none. */
export function chordFromKey(e: KeyPress): string | null {
  const key = keyName(e.code);
  if (key === null) return null;
  const mods: string[] = [];
  if (e.metaKey || e.ctrlKey) mods.push('CommandOrControl');
  if (e.altKey) mods.push('Alt');
  if (e.shiftKey) mods.push('Shift');
  if (mods.length === 0 && !/^F[0-9]{1,2}$/.test(key)) return null;
  return [...mods, key].join('+');
}

/** The captured chord after a key press: Backspace or Delete alone clears it, a chord replaces it. */
export function captureKey(e: KeyPress, captured: string): string {
  if ((e.code === 'Backspace' || e.code === 'Delete') && !e.metaKey && !e.ctrlKey && !e.altKey) return '';
  return chordFromKey(e) ?? captured;
}


/**
 * The API key line when the key is stored (`stored`) or none is set: where the key is, or would
 * go, as the backend reports it. The fallback file is owner-only, not encrypted, and is named.
 */
export function keyPlaceText(stored: boolean, backend: string, file: string | null | undefined): string {
  const inFile = backend === 'file';
  const named = file ? `the owner-only file ${file}` : 'an owner-only file';
  if (stored) return inFile ? `Stored in ${named} ✓` : 'Stored in your keychain ✓';
  return inFile
    ? `No key set. A key you save is stored in ${named}, not in your OS keychain.`
    : 'No key set. Your key is stored in your OS keychain, never in a config file.';
}
