// Backend work that may outlast the shell's 60-second read limit: the route answers with a job
// id at once and the job is polled until it ends or the deadline passes.
import { BackendClient } from './backend-client';
import { sleep } from './time';

export interface JobOptions {
  pollMs?: number;
  timeoutMs?: number;
  onProgress?: (fraction: number) => void;
}

interface JobAnswer {
  status?: string;
  job_id?: string;
  progress?: unknown;
  code?: unknown;
  error?: unknown;
  [key: string]: unknown;
}

/**
 * POSTs `body` to `path`; an answer that is not a running job is returned as it is. Otherwise
 * polls `GET /jobs/{id}` and returns the finished job's answer (result fields inline), fails
 * with the job's error, or fails with "timed out waiting for the result".
 */
export async function JobPoller<T = any>(path: string, body?: unknown, options: JobOptions = {}): Promise<T> {
  const first = await BackendClient<JobAnswer | null>(path, { method: 'POST', body });
  if (!first || first.status !== 'running' || !first.job_id) return first as T;
  return followJob<T>(first.job_id, options);
}

/**
 * Polls `GET /jobs/{jobId}` and returns the finished job's answer (result fields inline), fails
 * with the job's error, or fails with "timed out waiting for the result".
 */
export async function followJob<T = any>(jobId: string, options: JobOptions = {}): Promise<T> {
  const pollMs = options.pollMs ?? 1200;
  const timeoutMs = options.timeoutMs ?? 300_000;
  const jobPath = `/jobs/${encodeURIComponent(jobId)}`;
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    await sleep(pollMs);
    let job: JobAnswer | null;
    try {
      job = await BackendClient<JobAnswer | null>(jobPath, { silent: true });
    } catch {
      continue; // an expired job answers 404; keep going until the deadline
    }
    if (!job) continue;
    if (job.status === 'running') {
      if (options.onProgress && typeof job.progress === 'number') options.onProgress(job.progress);
    } else if (job.status === 'done') {
      return job as T;
    } else if (job.status === 'error') {
      const error = typeof job.error === 'string' ? job.error : '';
      if (job.code !== undefined && job.code !== null) throw new Error(`${job.code} ${error}`.trim());
      throw new Error(error || 'job failed');
    }
  }
  throw new Error('timed out waiting for the result');
}
