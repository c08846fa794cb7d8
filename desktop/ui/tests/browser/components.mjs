// Browser tests that need a program or build product a machine may lack: skipped on a
// developer's machine, failed under CI=true naming what is missing, so a CI run never passes
// with part of the suite left out.
import { accessSync, constants } from 'node:fs';

/** Whether this run is a CI run (CI=true), where nothing may be left out. */
export const ciStrict = () => process.env.CI === 'true';

/** The paths among `programs` that are not executable. */
export function missingPrograms(programs) {
  return programs.filter((p) => {
    try {
      accessSync(p, constants.X_OK);
      return false;
    } catch {
      return true;
    }
  });
}

/**
 * The `skip` option of a `describe` or `test` that needs `component` (a name): false when
 * `present`, else the reason; under CI=true it throws instead, so the file fails naming it.
 */
export function requireComponent(present, component) {
  if (present) return false;
  if (ciStrict()) throw new Error(`missing under CI=true: ${component}`);
  return `missing: ${component}`;
}

/** requireComponent for programs by path: names every one that is not executable. */
export function requirePrograms(programs) {
  const missing = missingPrograms(programs);
  return requireComponent(missing.length === 0, missing.join(', '));
}
