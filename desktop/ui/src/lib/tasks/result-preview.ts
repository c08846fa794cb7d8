// A dry run's stored preview as the card shows it: what would happen, in a sentence, and the
// values the tool would get, each under a plain label. The record's bookkeeping is left out.
import type { ExecutionResult } from './task';

export interface ResultPreview {
  /** "Would create a draft email to …"; empty when the record does not say. */
  action: string;
  rows: Array<[string, string]>;
  note: string;
}

const LABELS: Record<string, string> = {
  to: 'To',
  cc: 'Cc',
  subject: 'Subject',
  body: 'Message',
  reply_to_id: 'In reply to',
  title: 'Title',
  start: 'Starts',
  end: 'Ends',
  location: 'Location',
  attendees: 'Attendees',
};
/** The record's own fields, and the task's text and owner, which the card shows already. */
const LEFT_OUT = new Set(['tool', 'dry_run', 'task_id', 'at', 'status', 'would', 'note', 'summary', 'owner', 'arguments']);
const TIMES = new Set(['start', 'end']);

function sentence(text: string): string {
  return text ? text[0].toUpperCase() + text.slice(1) : '';
}

function labelOf(key: string): string {
  return LABELS[key] ?? sentence(key.replaceAll('_', ' '));
}

/** A value as one line of text; empty for nothing worth a row. */
function valueText(key: string, value: unknown): string {
  if (value === null || value === undefined) return '';
  if (TIMES.has(key) && typeof value === 'number') {
    if (value === 0) return '';
    const date = new Date(value * 1000);
    return Number.isNaN(date.getTime()) ? String(value) : date.toLocaleString();
  }
  if (Array.isArray(value)) return value.map((v) => (typeof v === 'string' ? v : JSON.stringify(v))).join(', ');
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value).trim();
}

/** "create a draft email to …" reads "Would create …"; a tool without a connector names itself first. */
function actionText(would: string, tool: string): string {
  if (!would) return '';
  if (tool && would.startsWith(`${tool}: `)) return `Would go to ${sentence(tool)}: ${would.slice(tool.length + 2)}`;
  return `Would ${would}`;
}

export function resultPreview(result: ExecutionResult): ResultPreview {
  const rows: Array<[string, string]> = [];
  for (const [key, value] of Object.entries(result)) {
    if (LEFT_OUT.has(key)) continue;
    const text = valueText(key, value);
    if (text) rows.push([labelOf(key), text]);
  }
  const args = result.arguments;
  if (args && typeof args === 'object' && !Array.isArray(args)) {
    for (const [key, value] of Object.entries(args)) {
      const text = valueText(key, value);
      if (text) rows.push([key, text]);
    }
  }
  const would = typeof result.would === 'string' ? result.would.trim() : '';
  return {
    action: actionText(would, typeof result.tool === 'string' ? result.tool : ''),
    rows,
    note: typeof result.note === 'string' ? sentence(result.note.trim()) : '',
  };
}
