// The interface's import rules, read with the TypeScript compiler's own import scanner: no import
// cycle among the source modules (static, type-only and dynamic imports all count), and no store
// outside app/ importing from app/, which wires the stores together and must stay on top.
// Usage: node scripts/check-imports.mjs [source folder]; exits 1 naming every breach.
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

function sourceFiles(dir) {
  const out = [];
  for (const name of readdirSync(dir).sort()) {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) out.push(...sourceFiles(full));
    else if (/\.(ts|svelte)$/.test(name) && !name.endsWith('.d.ts')) out.push(full);
  }
  return out;
}

/** The script blocks of a component, or the whole text of a module. */
function scriptText(file) {
  const text = readFileSync(file, 'utf8');
  if (!file.endsWith('.svelte')) return text;
  return [...text.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]).join('\n');
}

/** The module a relative specifier names, as the bundler finds it; null for packages. */
function resolve(from, spec) {
  if (!spec.startsWith('./') && !spec.startsWith('../')) return null;
  const base = path.resolve(path.dirname(from), spec);
  for (const candidate of [`${base}.ts`, base, `${base}/index.ts`]) {
    if (existsSync(candidate) && statSync(candidate).isFile()) return candidate;
  }
  return null;
}

/** Every module's relative imports: file → [{ to, spec }]. */
export function importGraph(srcDir) {
  const graph = new Map();
  for (const file of sourceFiles(srcDir)) {
    const info = ts.preProcessFile(scriptText(file), true, true);
    const edges = [];
    for (const ref of info.importedFiles) {
      const to = resolve(file, ref.fileName);
      if (to) edges.push({ to, spec: ref.fileName });
    }
    graph.set(file, edges);
  }
  return graph;
}

/** The strongly connected groups of more than one module, or of one importing itself. */
function cycles(graph) {
  let index = 0;
  const order = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const found = [];
  const visit = (v) => {
    order.set(v, index);
    low.set(v, index);
    index += 1;
    stack.push(v);
    onStack.add(v);
    for (const { to } of graph.get(v) ?? []) {
      if (!order.has(to)) {
        visit(to);
        low.set(v, Math.min(low.get(v), low.get(to)));
      } else if (onStack.has(to)) low.set(v, Math.min(low.get(v), order.get(to)));
    }
    if (low.get(v) === order.get(v)) {
      const group = [];
      let w;
      do {
        w = stack.pop();
        onStack.delete(w);
        group.push(w);
      } while (w !== v);
      const selfLoop = (graph.get(v) ?? []).some((e) => e.to === v);
      if (group.length > 1 || selfLoop) found.push(group.sort());
    }
  };
  for (const v of graph.keys()) if (!order.has(v)) visit(v);
  return found;
}

/** One path around a group: from its first module back to it, through the group only. */
function cyclePath(graph, group) {
  const inGroup = new Set(group);
  const start = group[0];
  const back = new Map([[start, null]]);
  const queue = [start];
  while (queue.length) {
    const v = queue.shift();
    for (const { to } of graph.get(v) ?? []) {
      if (to === start) {
        const trail = [start];
        for (let w = v; w !== start; w = back.get(w)) trail.splice(1, 0, w);
        return [...trail, start];
      }
      if (inGroup.has(to) && !back.has(to)) {
        back.set(to, v);
        queue.push(to);
      }
    }
  }
  return group;
}

/** A store module: reactive state in a `.svelte.ts` file, or a file named as a store. */
function isStore(rel) {
  return rel.endsWith('.svelte.ts') || /(^|[-/])store\.ts$/.test(rel);
}

/** Every breach, each as one line naming the files by their path under `srcDir`. */
export function importProblems(srcDir) {
  const graph = importGraph(srcDir);
  const rel = (f) => path.relative(srcDir, f).split(path.sep).join('/');
  const problems = [];
  for (const group of cycles(graph)) problems.push(`import cycle: ${cyclePath(graph, group).map(rel).join(' -> ')}`);
  const appDir = path.join(srcDir, 'lib', 'app') + path.sep;
  for (const [file, edges] of graph) {
    if (file.startsWith(appDir) || !isStore(rel(file))) continue;
    for (const { to, spec } of edges) {
      if (to.startsWith(appDir)) problems.push(`store imports app/: ${rel(file)} imports '${spec}'`);
    }
  }
  return problems;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const srcDir = path.resolve(process.argv[2] ?? path.join(here, '..', 'src'));
  const problems = importProblems(srcDir);
  for (const p of problems) console.error(p);
  if (problems.length > 0) process.exit(1);
  console.log(`imports: no cycle and no store importing app/ in ${path.relative(process.cwd(), srcDir) || '.'}`);
}
