// The backend's task record as the board reads it, the arguments review's records, and the pure rules
// of the board's columns.

export type TaskStatus = 'pending' | 'approved' | 'rejected' | 'executed' | 'failed';

export interface ExecutionSummary {
  headline?: string;
  url?: string;
  fields?: Record<string, unknown>;
}

export interface ExecutionResult {
  error?: string;
  needs_auth?: boolean;
  server_id?: string;
  dry_run?: boolean;
  result?: ExecutionSummary;
  [key: string]: unknown;
}

export interface Task {
  id: string;
  task: string;
  owner: string | null;
  context: string | null;
  suggested_action: string | null;
  suggested_tool: string;
  tool_arguments: Record<string, unknown> | null;
  tool_argument_labels: Record<string, string> | null;
  tags: string[];
  excerpt: string | null;
  evidence: string[];
  status: TaskStatus;
  source?: string | null;
  session_id?: string | null;
  link: string | null;
  created_at: string;
  updated_at?: string;
  execution_result: ExecutionResult | null;
  user_edited?: boolean;
}

/** The open review of a task's tool arguments. */
export interface ArgumentReview {
  seq: number;
  task: Task;
  tool: string;
  serverId?: string;
  /** The arguments as JSON text: the one value that is saved. */
  argsText: string;
  missing: string[];
  unverified: string[];
  lookups: Array<{ tool: string; ok: boolean }>;
  schema: JsonSchema | null;
  labels: Record<string, string>;
  error: string;
  busy: boolean;
}

export interface JsonSchema {
  properties?: Record<string, { type?: unknown; enum?: unknown; description?: unknown; [key: string]: unknown }>;
  required?: unknown;
  [key: string]: unknown;
}

export interface FieldOptionsAnswer {
  ok: boolean;
  field?: string;
  options: Array<{ value: string; label: string }>;
  tool?: string | null;
  error?: string | null;
  needs_auth?: boolean;
  lookup_tools?: string[];
  manual?: boolean;
}

/** What the arguments review reads and writes of the task store. */
export interface ReviewHost {
  reviewing: ArgumentReview | null;
  reviewCount: number;
  preparing: string | null;
  error: string;
  refresh(): Promise<void>;
}

export function taskPath(id: string): string {
  return `/tasks/${encodeURIComponent(id)}`;
}

export type SortDirection = 'newest' | 'oldest';

export interface BoardColumn {
  title: string;
  /** The status under which the column's sort order is stored. */
  key: TaskStatus;
  statuses: TaskStatus[];
}

/** The board's columns, left to right. Rejected tasks live in the Trash, on no column. */
export const BOARD_COLUMNS: BoardColumn[] = [
  { title: 'Pending', key: 'pending', statuses: ['pending'] },
  { title: 'Approved', key: 'approved', statuses: ['approved', 'failed'] },
  { title: 'Done', key: 'executed', statuses: ['executed'] },
];

/** Whether the task carries an arguments object with at least one key. */
export function hasArguments(task: Task): boolean {
  const args = task.tool_arguments;
  return !!args && typeof args === 'object' && !Array.isArray(args) && Object.keys(args).length > 0;
}

/** Whether the task names an execution tool. */
export function hasTool(task: Task): boolean {
  return !!task.suggested_tool && task.suggested_tool !== 'none';
}

/** What the find bar searches in a card not yet in the page: its texts, without the buttons. */
export function cardFindTexts(task: Task): string[] {
  const meta = [task.owner ? `Owner: ${task.owner}` : '', task.suggested_action ?? ''].filter(Boolean).join(' · ');
  return [
    task.task,
    meta,
    task.context ?? '',
    ...task.tags,
    hasTool(task) ? task.suggested_tool : '',
    task.status === 'failed' ? 'execution failed' : '',
  ].filter(Boolean);
}

function compareText(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** The column's tasks ordered by `created_at` then `id`, as text; "newest" is descending. */
export function columnTasks(tasks: readonly Task[], column: BoardColumn, direction: SortDirection): Task[] {
  const picked = tasks.filter((t) => column.statuses.includes(t.status));
  const sign = direction === 'oldest' ? 1 : -1;
  picked.sort(
    (a, b) => sign * (compareText(a.created_at ?? '', b.created_at ?? '') || compareText(a.id ?? '', b.id ?? '')),
  );
  return picked;
}

// The text each kept task was compared by, so an unchanged one is written out once.
const taskText = new WeakMap<Task, string>();
function textOf(task: Task): string {
  let text = taskText.get(task);
  if (text === undefined) taskText.set(task, (text = JSON.stringify(task)));
  return text;
}

/**
 * `next` with every task equal to the one of the same id in `old` replaced by that old object,
 * and `old` itself when nothing at all changed: a refresh that brings nothing new then renders
 * nothing.
 */
export function keepUnchanged(old: readonly Task[], next: Task[]): Task[] {
  const byId = new Map<string, Task>();
  for (const t of old) byId.set(t.id, t);
  let same = old.length === next.length;
  const out = next.map((task, i) => {
    const before = byId.get(task.id);
    if (before && textOf(before) === textOf(task)) {
      if (old[i] !== before) same = false;
      return before;
    }
    same = false;
    return task;
  });
  return same ? (old as Task[]) : out;
}
