// Transforms every interface module once before the tests of a file run, so no test's own time
// budget is spent compiling.
import { beforeAll } from 'vitest';
import { loadModules } from './harness';

beforeAll(async () => {
  await loadModules();
});
