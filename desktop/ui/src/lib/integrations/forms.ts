// Plain helpers of the integration cards and the feed: ages, badge texts and the edit form.
import type { Integration } from './integrations-store.svelte';

const STATUS_TEXT: Record<string, string> = {
  ok: 'Connected',
  error: 'Error',
  needs_auth: 'Needs access',
  paused: 'Paused',
};

export type Tone = 'success' | 'destructive' | 'outline' | 'muted';

export function statusText(status: string): string {
  return STATUS_TEXT[status] ?? status;
}

export function statusTone(status: string): Tone {
  if (status === 'ok') return 'success';
  if (status === 'error') return 'destructive';
  if (status === 'needs_auth') return 'outline';
  return 'muted';
}

/** "Last sync" age; `latest` 0 means never. Whole units, rounded down. */
export function syncAge(latest: number, nowSeconds: number): string {
  if (!latest) return 'never';
  const s = Math.floor(nowSeconds - latest);
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86_400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86_400)}d ago`;
}

/** Age of a feed item: a future one shows its full date and time, a week or older its date. */
export function itemAge(ts: number, nowSeconds: number): string {
  const s = nowSeconds - ts;
  const when = new Date(ts * 1000);
  if (s < 0) return when.toLocaleString();
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86_400) return `${Math.floor(s / 3600)}h ago`;
  if (s < 604_800) return `${Math.floor(s / 86_400)}d ago`;
  return when.toLocaleDateString();
}

/** Web addresses and mail-application message links get an "Open" button; nothing else. */
export function isFeedLink(url: string | null | undefined): url is string {
  return typeof url === 'string' && /^(https?:|message:)/i.test(url);
}

export interface EditForm {
  name: string;
  interval: number | null;
  capabilities: string[];
  excludeSenders: string;
  mailApp: string;
  mailLimit: number | null;
  backDays: number | null;
  forwardDays: number | null;
  accounts: string[];
  calendars: string[];
}

const list = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
const num = (v: unknown, fallback: number): number => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

export function editFormFrom(i: Integration): EditForm {
  const c = i.config ?? {};
  return {
    name: i.display_name ?? '',
    interval: i.sync_interval_min ?? null,
    capabilities: [...(i.capabilities ?? [])],
    excludeSenders: list(c.exclude_senders).join('\n'),
    mailApp: typeof c.mail_app === 'string' && c.mail_app ? c.mail_app : 'Mail',
    mailLimit: num(c.mail_limit, 100),
    backDays: num(c.calendar_back_days, 7),
    forwardDays: num(c.calendar_forward_days, 30),
    accounts: list(c.accounts),
    calendars: list(c.calendars),
  };
}

/** A number field's value: null or NaN when left empty. */
const blank = (v: number | null | undefined): boolean => v === null || v === undefined || Number.isNaN(v);

/** The PATCH body of a saved edit form. */
export function editChanges(i: Integration, f: EditForm): Record<string, unknown> {
  const config: Record<string, unknown> = { ...(i.config ?? {}) };
  const senders = f.excludeSenders
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
  if (senders.length > 0) config.exclude_senders = senders;
  else delete config.exclude_senders;
  if (i.provider === 'local_outlook') {
    config.mail_app = f.mailApp;
    config.mail_limit = blank(f.mailLimit) || f.mailLimit === 0 ? 100 : f.mailLimit;
    // Only an empty field falls back: 0 days is a choice the backend honours.
    config.calendar_back_days = blank(f.backDays) ? 7 : f.backDays;
    config.calendar_forward_days = blank(f.forwardDays) ? 30 : f.forwardDays;
    if (f.accounts.length > 0) config.accounts = [...f.accounts];
    else delete config.accounts;
    if (f.calendars.length > 0) config.calendars = [...f.calendars];
    else delete config.calendars;
  }
  return {
    display_name: f.name.trim() || i.provider,
    sync_interval_min: blank(f.interval) || f.interval === 0 ? 10 : f.interval,
    capabilities: [...f.capabilities],
    config,
  };
}

/** Toggles `value` in `values`, returning the new list. */
export function toggled(values: string[], value: string): string[] {
  return values.includes(value) ? values.filter((v) => v !== value) : [...values, value];
}
