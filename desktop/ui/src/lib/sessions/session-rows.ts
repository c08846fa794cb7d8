// The library as one flat list for the virtual list: a header row per date group, then its
// sessions unless the group is folded.
import { displayName, subLine, type SessionGroup, type SessionRecord } from './session-format';

export type LibraryRow =
  | { kind: 'group'; key: string; name: string; count: number; collapsed: boolean }
  | { kind: 'session'; key: string; session: SessionRecord; pos: number };

export function libraryRows(groups: SessionGroup[], collapsed: Set<string>): { rows: LibraryRow[]; sessions: number } {
  const rows: LibraryRow[] = [];
  let pos = 0;
  for (const group of groups) {
    const folded = collapsed.has(group.name);
    rows.push({ kind: 'group', key: `group:${group.name}`, name: group.name, count: group.sessions.length, collapsed: folded });
    if (folded) continue;
    for (const session of group.sessions) rows.push({ kind: 'session', key: session.id, session, pos: ++pos });
  }
  return { rows, sessions: pos };
}

/** The texts a row shows, in the order of its text nodes, for the find bar. */
export function libraryRowTexts(row: LibraryRow, renamingId: string | null, names?: Map<string, string>): string[] {
  if (row.kind === 'group') return [row.name, String(row.count)];
  if (row.session.id === renamingId) return ['Save name', 'Cancel'];
  return [names?.get(row.session.id) ?? displayName(row.session), subLine(row.session)];
}

/** The next session row from `index` in `direction`, or -1. */
export function nextSessionRow(rows: LibraryRow[], index: number, direction: 1 | -1): number {
  for (let i = index + direction; i >= 0 && i < rows.length; i += direction) if (rows[i].kind === 'session') return i;
  return -1;
}
