// The start-up check: the backend is usable once `GET /health` answers `ok` true.
import { BackendClient } from './backend-client';
import { sleep } from './time';

export const HEALTH_ATTEMPTS = 40;
export const HEALTH_INTERVAL_MS = 250;

/** True as soon as the backend answers healthy; false after 40 failed or negative attempts. */
export async function HealthWait(): Promise<boolean> {
  for (let attempt = 1; attempt <= HEALTH_ATTEMPTS; attempt++) {
    try {
      const answer = await BackendClient<{ ok?: unknown } | null>('/health');
      if (answer?.ok === true) return true;
    } catch {
      // not up yet
    }
    if (attempt < HEALTH_ATTEMPTS) await sleep(HEALTH_INTERVAL_MS);
  }
  return false;
}
