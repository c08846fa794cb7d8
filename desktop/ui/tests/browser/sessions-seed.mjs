// Saved sessions written into a backend's data folder the way the recorder leaves them:
// transcript text files, JSON manifests and FLAC blocks made with sox.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

/** A FLAC file of `seconds` of a quiet tone, made once per length and copied after. */
const made = new Map();
export function writeFlac(file, seconds = 2, { rate = 16000 } = {}) {
  const key = `${seconds}@${rate}`;
  if (!made.has(key)) {
    execFileSync('sox', ['-n', '-r', String(rate), '-c', '1', '-b', '16', file, 'synth', String(seconds), 'sine', '440', 'vol', '0.1']);
    made.set(key, readFileSync(file));
  } else {
    writeFileSync(file, made.get(key));
  }
}

/**
 * One session: `transcript` (lines, or null for none), `tracks` (track names to seconds of audio),
 * `meta` (the manifest, or null).
 */
export function seedSession(dataDir, id, { transcript = null, tracks = {}, meta = null } = {}) {
  if (transcript !== null) writeFileSync(path.join(dataDir, `transcript-${id}.txt`), transcript.join('\n') + '\n');
  for (const [track, seconds] of Object.entries(tracks)) writeFlac(path.join(dataDir, `recording-${id}-${track}.flac`), seconds);
  if (meta) writeFileSync(path.join(dataDir, `session-${id}.json`), JSON.stringify(meta, null, 2));
}

export function readManifest(dataDir, id) {
  const file = path.join(dataDir, `session-${id}.json`);
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null;
}

/** Session files directly in the data folder (not the trash), by id. */
export function sessionFiles(dataDir) {
  const out = {};
  for (const name of readdirSync(dataDir)) {
    const m = /^(?:transcript|session|recording)-(\d{8}-\d{6})/.exec(name);
    if (m) (out[m[1]] ??= []).push(name);
  }
  for (const list of Object.values(out)) list.sort();
  return out;
}
