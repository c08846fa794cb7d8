// Pure texts and figures of the session library: names, dates and groups, sizes, the transcript
// lines and the speaker colours.
import { countOf, formatBytes } from '../core/format';

export interface AudioTrack {
  track: string;
  filename?: string;
  bytes?: number;
}

export interface SessionMeta {
  turns?: { total?: number; by_speaker?: Record<string, number> };
  duration_seconds?: number;
  words_total?: number;
  summary?: unknown;
  speaker_names?: Record<string, string>;
  speaker_suggestions?: Record<string, { name: string; confidence: number }>;
  ask?: unknown[];
  combined_from?: string[];
  /** Set when the session was repaired after its recording ended without a stop. */
  recovered_at?: string;
  [key: string]: unknown;
}

export interface SessionRecord {
  id: string;
  started_at?: string | null;
  label?: string | null;
  meeting?: string | null;
  transcript?: { filename?: string; bytes?: number } | null;
  audio?: AudioTrack[];
  meta?: SessionMeta | null;
}

export interface StorageRecord {
  total_bytes?: number;
  audio_bytes?: number;
}

export { formatBytes };

/** "{total} on disk · audio {audio}", or empty when nothing is stored. */
export function storageLine(storage: StorageRecord | null): string {
  if (!storage?.total_bytes) return '';
  const audio = storage.audio_bytes ? ` · audio ${formatBytes(storage.audio_bytes)}` : '';
  return `${formatBytes(storage.total_bytes)} on disk${audio}`;
}

const ID_RE = /^(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})(\d{2})$/;

/** The id read as a local date and time, or null when it is none. */
export function idDate(id: string): Date | null {
  const m = ID_RE.exec(id);
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number);
  const date = new Date(y, mo - 1, d, h, mi, s);
  // 20251399 would roll over into another month: not a date
  if (h > 23 || mi > 59 || s > 59 || date.getMonth() !== mo - 1 || date.getDate() !== d) return null;
  return date;
}

function parsedStart(session: SessionRecord): Date | null {
  if (!session.started_at) return null;
  const date = new Date(session.started_at);
  return Number.isNaN(date.getTime()) ? null : date;
}

// The fields of the platform's own local date-and-time text, made once: building a formatter for
// every row makes a long list slow.
let localFormat: Intl.DateTimeFormat | null = null;

/** `started_at` as the platform's local date and time, else the id. */
export function startTimeText(session: SessionRecord): string {
  const date = parsedStart(session);
  if (!date) return session.id;
  localFormat ??= new Intl.DateTimeFormat(undefined, {
    year: 'numeric',
    month: 'numeric',
    day: 'numeric',
    hour: 'numeric',
    minute: 'numeric',
    second: 'numeric',
  });
  return localFormat.format(date);
}

export function displayName(session: SessionRecord): string {
  return session.label || session.meeting || startTimeText(session);
}

// The row's own time texts, each formatter made once (see above).
const rowFormats = new Map<string, Intl.DateTimeFormat>();
function rowFormat(key: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  let f = rowFormats.get(key);
  if (!f) rowFormats.set(key, (f = new Intl.DateTimeFormat(undefined, options)));
  return f;
}

/**
 * A row's date in the fewest words its group leaves open: the time of day under Today and
 * Yesterday, the weekday in the two weeks before, the day (and year, when another) further back.
 */
function rowTimeText(date: Date, now: Date, seconds: boolean): string {
  const clock: Intl.DateTimeFormatOptions = { hour: 'numeric', minute: '2-digit', ...(seconds ? { second: '2-digit' } : {}) };
  const group = dateGroup(date, now);
  const key = `${group}${seconds ? 's' : ''}${date.getFullYear() === now.getFullYear() ? '' : 'y'}`;
  if (group === 'Today' || group === 'Yesterday') return rowFormat(key, clock).format(date);
  if (group === 'This week' || group === 'Last week') return rowFormat(key, { weekday: 'short', ...clock }).format(date);
  const year: Intl.DateTimeFormatOptions = date.getFullYear() === now.getFullYear() ? {} : { year: '2-digit' };
  return rowFormat(key, { month: 'numeric', day: 'numeric', ...year, ...clock }).format(date);
}

/**
 * Each session's text in the library list: its name, else its start as short as its group
 * allows, with seconds where two rows would otherwise read alike.
 */
export function rowLabels(sessions: SessionRecord[], now: Date): Map<string, string> {
  const out = new Map<string, string>();
  const timed: Array<{ id: string; date: Date; text: string; key: string }> = [];
  const count = new Map<string, number>();
  for (const s of sessions) {
    const name = s.label || s.meeting;
    const date = name ? null : sessionDate(s);
    if (name || !date) {
      out.set(s.id, name || s.id);
      continue;
    }
    const text = rowTimeText(date, now, false);
    // rows read alike only within one group: the group's heading tells the others apart
    const key = `${dateGroup(date, now)}|${text}`;
    timed.push({ id: s.id, date, text, key });
    count.set(key, (count.get(key) ?? 0) + 1);
  }
  for (const t of timed) out.set(t.id, (count.get(t.key) ?? 0) > 1 ? rowTimeText(t.date, now, true) : t.text);
  return out;
}

export const GROUPS = ['Today', 'Yesterday', 'This week', 'Last week', 'This month', 'Last month', 'Older'] as const;
export type GroupName = (typeof GROUPS)[number];

/** The session's date: `started_at`, else its id, else null. */
export function sessionDate(session: SessionRecord): Date | null {
  return parsedStart(session) ?? idDate(session.id);
}

/**
 * The session's date group. Days are counted on the local calendar rather than in fixed 24-hour
 * steps, so that a clock change does not move an hour of sessions into the wrong group.
 */
export function dateGroup(date: Date | null, now: Date): GroupName {
  if (!date) return 'Older';
  const t = date.getTime();
  const [y, m, d] = [now.getFullYear(), now.getMonth(), now.getDate()];
  const weekday = now.getDay(); // Sunday = 0: the week starts on Sunday
  if (t >= new Date(y, m, d).getTime()) return 'Today';
  if (t >= new Date(y, m, d - 1).getTime()) return 'Yesterday';
  if (t >= new Date(y, m, d - weekday).getTime()) return 'This week';
  if (t >= new Date(y, m, d - weekday - 7).getTime()) return 'Last week';
  if (t >= new Date(y, m, 1).getTime()) return 'This month';
  if (t >= new Date(y, m - 1, 1).getTime()) return 'Last month';
  return 'Older';
}

export interface SessionGroup {
  name: GroupName;
  sessions: SessionRecord[];
}

/** Non-empty groups in their fixed order, each in the backend's order. */
export function groupSessions(sessions: SessionRecord[], now: Date): SessionGroup[] {
  const by = new Map<GroupName, SessionRecord[]>();
  for (const s of sessions) {
    const name = dateGroup(sessionDate(s), now);
    const list = by.get(name);
    if (list) list.push(s);
    else by.set(name, [s]);
  }
  return GROUPS.filter((g) => by.has(g)).map((name) => ({ name, sessions: by.get(name)! }));
}

export function recordingsText(n: number): string {
  return `${n} recording${n === 1 ? '' : 's'}`;
}

export function turnsText(n: number): string {
  return `${n} turn${n === 1 ? '' : 's'}`;
}

export function subLine(session: SessionRecord): string {
  const parts: string[] = [];
  const meta = session.meta;
  // First, so the narrow list never cuts it off.
  if (meta?.recovered_at) parts.push('interrupted');
  if (typeof meta?.turns?.total === 'number') parts.push(turnsText(meta.turns.total));
  if (session.transcript) parts.push('transcript');
  if (meta?.summary) parts.push('summary');
  const n = session.audio?.length ?? 0;
  if (n > 0) parts.push(recordingsText(n));
  if (meta?.combined_from?.length) parts.push('combined');
  return parts.length ? parts.join(' · ') : 'empty';
}

export function statsLine(meta: SessionMeta | null | undefined): string {
  if (!meta) return '';
  const parts: string[] = [];
  if (typeof meta.turns?.total === 'number') parts.push(turnsText(meta.turns.total));
  const by = meta.turns?.by_speaker ?? {};
  const counts = ['You', 'Others'].filter((k) => by[k]).map((k) => `${k} ${by[k]}`);
  // Lines the transcript gives no speaker for.
  if (by.unlabeled) counts.push(`${countOf(by.unlabeled, 'line')} without a speaker`);
  if (counts.length) parts.push(counts.join(' · '));
  if (typeof meta.duration_seconds === 'number') {
    const total = Math.max(0, Math.floor(meta.duration_seconds));
    parts.push(`${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`);
  }
  if (meta.words_total) parts.push(`${meta.words_total} words`);
  return parts.join('   •   ');
}

export interface TranscriptLine {
  at?: string;
  speaker?: string;
  text: string;
}

const LINE_RE = /^\[(\d{2}:\d{2}:\d{2})\]\s*(?:(You|Others|Speaker \d+):\s*)?(.*)$/;

export function parseTranscript(text: string): TranscriptLine[] {
  const lines: TranscriptLine[] = [];
  for (const raw of text.split(/\r?\n/)) {
    if (!raw.trim()) continue;
    const m = LINE_RE.exec(raw);
    if (!m) lines.push({ text: raw });
    else lines.push(m[2] ? { at: m[1], speaker: m[2], text: m[3] } : { at: m[1], text: m[3] });
  }
  return lines;
}

export function stampSeconds(at: string): number {
  const [h, m, s] = at.split(':').map(Number);
  return h * 3600 + m * 60 + s;
}

/** Labels in order of first appearance. */
export function speakersOf(lines: TranscriptLine[]): string[] {
  const seen = new Set<string>();
  for (const line of lines) if (line.speaker) seen.add(line.speaker);
  return [...seen];
}

/** "Speaker N" labels in order of first appearance. */
export function separatedSpeakers(lines: TranscriptLine[]): string[] {
  return speakersOf(lines).filter((s) => /^Speaker \d+$/.test(s));
}

const HUES = [38, 150, 275, 0, 190, 330, 95, 255, 60, 215];

/** The hue of the n-th coloured label (counted from 0). */
export function speakerHue(n: number): number {
  return n < HUES.length ? HUES[n] : Math.round((n * 137.508) % 360);
}

/** Label to colour; `You` keeps the text colour, the others take hues by first appearance. */
export function speakerColours(speakers: string[]): Map<string, string> {
  const out = new Map<string, string>();
  let n = 0;
  for (const s of speakers) {
    out.set(s, s === 'You' ? 'var(--foreground)' : `hsl(${speakerHue(n++)} 70% 62%)`);
  }
  return out;
}

/** The label's typed name when it is not blank, else the label. */
export function speakerName(label: string, names: Record<string, string>): string {
  const name = names[label]?.trim();
  return name || label;
}

/** Width of the speaker cell in character units. */
export function speakerCellWidth(speakers: string[], names: Record<string, string>): number {
  const longest = Math.max(0, ...speakers.map((s) => speakerName(s, names).length));
  return Math.min(16, Math.max(3, longest)) + 1;
}

export function trackLabel(track: string): string {
  if (track === 'audio') return 'Recording';
  if (track === 'you') return 'You';
  if (track === 'others') return 'Others';
  return track;
}

export function hasBlocks(session: SessionRecord | null): boolean {
  return !!session?.audio?.some((a) => /-\d+$/.test(a.track));
}
