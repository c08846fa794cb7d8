// The tool-arguments review of the task store, loaded the first time a review opens: the draft or
// the stored arguments with the tool's schema, the per-field value search, and the save.
import { BackendClient } from '../core/backend-client';
import { FrontendLog } from '../core/frontend-log';
import { errorMessage } from '../core/time';
import {
  hasArguments,
  taskPath,
  type ArgumentReview,
  type FieldOptionsAnswer,
  type JsonSchema,
  type ReviewHost,
  type Task,
} from './task';

function isBlank(value: unknown): boolean {
  return value === undefined || value === null || (typeof value === 'string' && value.trim() === '');
}

function requiredNames(schema: JsonSchema | null): string[] {
  return Array.isArray(schema?.required) ? schema.required.filter((r): r is string => typeof r === 'string') : [];
}

function asSchema(value: unknown): JsonSchema | null {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as JsonSchema) : null;
}

function textList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
}

function openReview(store: ReviewHost, fields: Omit<ArgumentReview, 'seq' | 'error' | 'busy'>): number {
  store.reviewCount += 1;
  store.reviewing = { ...fields, seq: store.reviewCount, error: '', busy: false };
  return store.reviewCount;
}

export async function reviewArgs(store: ReviewHost, task: Task, { rebuild = false }: { rebuild?: boolean } = {}): Promise<void> {
  const hasArgs = hasArguments(task);
  FrontendLog.log('review_args_click', { id: task.id, preparing: store.preparing, hasArgs, rebuild });
  if (store.preparing !== null) {
    FrontendLog.log('review_args_blocked_by_preparing', { id: task.id, preparing: store.preparing });
    return;
  }
  if (hasArgs && !rebuild) {
    let schema: JsonSchema | null = null;
    let tool = task.suggested_tool;
    let serverId: string | undefined;
    try {
      const answer = await BackendClient<{ ok?: boolean; schema?: unknown; tool?: string; server_id?: string }>(
        `${taskPath(task.id)}/tool-schema`,
      );
      if (answer?.ok === true) {
        schema = asSchema(answer.schema);
        tool = answer.tool || tool;
        serverId = answer.server_id || undefined;
      }
    } catch {
      // no schema: the dialog edits the JSON
    }
    const args = task.tool_arguments ?? {};
    const missing = requiredNames(schema).filter((name) => isBlank(args[name]));
    const seq = openReview(store, {
      task,
      tool,
      serverId,
      argsText: JSON.stringify(args, null, 2),
      missing,
      unverified: [],
      lookups: [],
      schema,
      labels: { ...(task.tool_argument_labels ?? {}) },
    });
    FrontendLog.log('review_args_opened_fastpath', { id: task.id, seq, schema: schema !== null, missing: missing.length });
    return;
  }
  store.preparing = task.id;
  store.error = '';
  try {
    const answer = await BackendClient<Record<string, unknown>>(`${taskPath(task.id)}/prepare`, { method: 'POST' });
    if (answer?.ok === false) {
      store.error = `Could not prepare arguments: ${typeof answer.error === 'string' && answer.error ? answer.error : 'unknown error'}`;
      return;
    }
    const args = answer?.arguments && typeof answer.arguments === 'object' ? answer.arguments : {};
    const seq = openReview(store, {
      task,
      tool: typeof answer?.tool === 'string' && answer.tool ? answer.tool : task.suggested_tool,
      serverId: typeof answer?.server_id === 'string' ? answer.server_id : undefined,
      argsText: JSON.stringify(args, null, 2),
      missing: textList(answer?.missing),
      unverified: textList(answer?.unverified),
      lookups: Array.isArray(answer?.lookups)
        ? (answer.lookups as Array<{ tool?: unknown; ok?: unknown }>).map((l) => ({ tool: String(l?.tool ?? ''), ok: l?.ok === true }))
        : [],
      schema: asSchema(answer?.schema),
      labels: {},
    });
    FrontendLog.log('review_args_opened_prepare', { id: task.id, seq });
    await store.refresh();
  } catch (e) {
    store.error = `Could not prepare arguments: ${errorMessage(e)}`;
    FrontendLog.log('review_args_prepare_error', { id: task.id, error: errorMessage(e) });
  } finally {
    store.preparing = null;
  }
}

export async function searchFieldOptions(
  taskId: string,
  field: string,
  query: string,
  tool?: string | null,
  values?: Record<string, unknown> | null,
  reset?: boolean,
): Promise<FieldOptionsAnswer> {
  try {
    const answer = await BackendClient<FieldOptionsAnswer>(`${taskPath(taskId)}/field-options`, {
      method: 'POST',
      body: { field, query, tool: tool ?? null, values: values ?? null, reset: reset ?? false },
    });
    return { ...answer, options: Array.isArray(answer?.options) ? answer.options : [], ok: answer?.ok === true };
  } catch (e) {
    return { ok: false, options: [], error: errorMessage(e) };
  }
}

export async function saveReviewedArgs(store: ReviewHost): Promise<void> {
  const review = store.reviewing;
  if (!review) return;
  let parsed: unknown;
  try {
    parsed = JSON.parse(review.argsText);
  } catch {
    review.error = 'Not valid JSON.';
    return;
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) {
    review.error = 'Arguments must be a JSON object.';
    return;
  }
  const args = parsed as Record<string, unknown>;
  const labels: Record<string, string> = {};
  for (const [key, label] of Object.entries(review.labels)) {
    if (label && Object.hasOwn(args, key)) labels[key] = label;
  }
  review.busy = true;
  try {
    await BackendClient(taskPath(review.task.id), {
      method: 'PATCH',
      body: { tool_arguments: args, tool_argument_labels: labels },
    });
    store.reviewing = null;
    await store.refresh();
  } catch (e) {
    review.error = `Could not save: ${errorMessage(e)}`;
  } finally {
    if (store.reviewing) store.reviewing.busy = false;
  }
}

