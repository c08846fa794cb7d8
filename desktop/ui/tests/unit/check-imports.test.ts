// @vitest-environment node
// The import check on small source trees: what it must report, and what it must let pass.
import { describe, expect, test } from 'vitest';
import { importProblems } from '../../scripts/check-imports.mjs';

const trees = decodeURIComponent(new URL('../import-trees/', import.meta.url).pathname);

describe('import check', () => {
  test.each([
    {
      tree: 'type-import-back',
      expected: ['import cycle: lib/a/review.ts -> lib/a/store.svelte.ts -> lib/a/review.ts'],
    },
    {
      tree: 'components-cycle',
      expected: ['import cycle: lib/app/loader.svelte.ts -> lib/b/View.svelte -> lib/b/Card.svelte -> lib/app/loader.svelte.ts'],
    },
    { tree: 'self-import', expected: ['import cycle: lib/a/self.ts -> lib/a/self.ts'] },
    {
      // components, and app/ itself, may import app/
      tree: 'stores-import-app',
      expected: [
        "store imports app/: lib/b/b.svelte.ts imports '../app/panel.svelte'",
        "store imports app/: lib/b/feed-store.ts imports '../app/panel.svelte'",
      ],
    },
    { tree: 'downwards-only', expected: [] },
  ])('$tree', ({ tree, expected }) => {
    expect(importProblems(trees + tree)).toEqual(expected);
  });
});
