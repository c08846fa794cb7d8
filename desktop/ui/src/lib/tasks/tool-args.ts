// The pure parts of the tool-arguments form and of the card's evidence marks.
import type { JsonSchema } from './task';

export interface ArgumentField {
  key: string;
  type: string;
  required: boolean;
  enumVals: string[] | null;
  description: string;
}

export type FieldValue = string | boolean;

/** The form's fields, in the order of the schema's properties. */
export function fieldsFromSchema(schema: JsonSchema | null): ArgumentField[] {
  const properties = schema?.properties;
  if (!properties || typeof properties !== 'object') return [];
  const required = Array.isArray(schema?.required) ? schema.required : [];
  return Object.entries(properties).map(([key, prop]) => ({
    key,
    type: typeof prop?.type === 'string' ? prop.type : 'string',
    required: required.includes(key),
    enumVals: Array.isArray(prop?.enum) ? prop.enum.map((v) => String(v)) : null,
    description: typeof prop?.description === 'string' ? prop.description : '',
  }));
}

/** Parses the arguments text; anything but a JSON object gives an empty object. */
export function parseArgs(text: string): Record<string, unknown> {
  try {
    const parsed = JSON.parse(text);
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

/** A field's starting value from the drafted argument. */
export function seedValue(field: ArgumentField, arg: unknown): FieldValue {
  if (field.type === 'boolean') return arg === true;
  if (arg === undefined || arg === null) return '';
  if (typeof arg === 'object') return JSON.stringify(arg, null, 2);
  return String(arg);
}

export type Collected = { ok: true; args: Record<string, unknown> } | { ok: false; error: string };

/**
 * The form as arguments: the arguments the schema does not list are kept, then each field is
 * added by its type. Only finite numbers are accepted; integers are cut toward zero.
 */
export function collectForm(fields: ArgumentField[], values: Record<string, FieldValue>, argsText: string): Collected {
  const keys = new Set(fields.map((f) => f.key));
  const args: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(parseArgs(argsText))) if (!keys.has(key)) args[key] = value;
  for (const field of fields) {
    const value = values[field.key];
    if (field.type === 'boolean') {
      if (value === true) args[field.key] = true;
      else if (field.required) args[field.key] = false;
      continue;
    }
    const text = typeof value === 'string' ? value.trim() : '';
    if (!text) continue;
    if (field.type === 'number' || field.type === 'integer') {
      const n = Number(text);
      if (!Number.isFinite(n)) return { ok: false, error: `"${field.key}" must be a number.` };
      args[field.key] = field.type === 'integer' ? Math.trunc(n) : n;
    } else if (field.type === 'object' || field.type === 'array') {
      try {
        args[field.key] = JSON.parse(text);
      } catch {
        return { ok: false, error: `"${field.key}" must be valid JSON.` };
      }
    } else {
      args[field.key] = text;
    }
  }
  return { ok: true, args };
}

/** The other fields' values that go along with a search for `key`. */
export function searchValues(fields: ArgumentField[], values: Record<string, FieldValue>, key: string): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const field of fields) {
    if (field.key === key || field.type === 'object' || field.type === 'array') continue;
    const value = values[field.key];
    if (value === true) out[field.key] = true;
    else if (typeof value === 'string' && value.trim()) out[field.key] = value.trim();
  }
  return out;
}

export interface TextPart {
  text: string;
  mark: boolean;
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** The excerpt cut into plain and marked parts; evidence phrases match ignoring case and blank runs. */
export function highlightParts(excerpt: string, evidence: readonly string[]): TextPart[] {
  if (!excerpt) return [];
  const phrases = evidence.map((e) => (typeof e === 'string' ? e.trim() : '')).filter(Boolean);
  if (phrases.length === 0) return [{ text: excerpt, mark: false }];
  let pattern: RegExp;
  try {
    pattern = new RegExp(phrases.map((p) => escapeRegExp(p).replace(/\s+/g, '\\s+')).join('|'), 'gi');
  } catch {
    return [{ text: excerpt, mark: false }];
  }
  const parts: TextPart[] = [];
  let last = 0;
  for (const match of excerpt.matchAll(pattern)) {
    if (match[0] === '') continue;
    const start = match.index ?? 0;
    if (start > last) parts.push({ text: excerpt.slice(last, start), mark: false });
    parts.push({ text: match[0], mark: true });
    last = start + match[0].length;
  }
  if (last < excerpt.length) parts.push({ text: excerpt.slice(last), mark: false });
  return parts;
}
