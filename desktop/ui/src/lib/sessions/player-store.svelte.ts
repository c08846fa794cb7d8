// The one player of the interface: a session's recordings as object URLs, kept across panels.
import { BackendClient } from '../core/backend-client';
import { errorMessage } from '../core/time';
import type { SessionRecord } from './session-format';

export interface PlayerTrack {
  track: string;
  url?: string;
  error?: string;
}

interface AudioAnswer {
  b64?: string;
  mime?: string;
}

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const TABLE = new Int16Array(128).fill(-1);
for (let i = 0; i < ALPHABET.length; i++) TABLE[ALPHABET.charCodeAt(i)] = i;

// Characters per chunk: a multiple of 4, so only the last chunk carries padding.
const CHUNK = 1 << 20;

type NativeBase64 = Uint8Array & {
  setFromBase64?: (text: string) => { read: number; written: number };
};

function decodeChunk(text: string, from: number, to: number, out: Uint8Array, at: number): number {
  for (let i = from; i < to; i += 4) {
    const a = TABLE[text.charCodeAt(i)] ?? -1;
    const b = TABLE[text.charCodeAt(i + 1)] ?? -1;
    const c3 = text.charCodeAt(i + 2);
    const c4 = text.charCodeAt(i + 3);
    const c = c3 === 61 ? 0 : (TABLE[c3] ?? -1);
    const d = c4 === 61 ? 0 : (TABLE[c4] ?? -1);
    if ((a | b | c | d) < 0) throw new Error('the recording is not valid base64');
    const n = (a << 18) | (b << 12) | (c << 6) | d;
    out[at++] = n >> 16;
    if (c3 !== 61) out[at++] = (n >> 8) & 0xff;
    if (c4 !== 61) out[at++] = n & 0xff;
  }
  return at;
}

/** Standard base64 into one byte array, a chunk at a time (no binary string of the whole file). */
export function decodeBase64(text: string): Uint8Array {
  if (text.length % 4 !== 0) throw new Error('the recording is not valid base64');
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  const out = new Uint8Array((text.length / 4) * 3 - padding);
  let written = 0;
  for (let from = 0; from < text.length; from += CHUNK) {
    const to = Math.min(text.length, from + CHUNK);
    const native = out.subarray(written) as NativeBase64;
    if (typeof native.setFromBase64 === 'function') {
      written += native.setFromBase64(text.slice(from, to)).written;
    } else {
      written = decodeChunk(text, from, to, out, written);
    }
  }
  return out;
}

class SessionPlayerState {
  tracks = $state<PlayerTrack[]>([]);
  sessionId = $state<string | null>(null);
  title = $state('');
  active = $derived(this.tracks.length > 0);
  #urls: string[] = [];
  #generation = 0;

  /** Replaces whatever plays by the session's recordings, fetched one after another. */
  async load(session: SessionRecord, title: string): Promise<void> {
    this.#release();
    const generation = ++this.#generation;
    this.tracks = [];
    this.sessionId = session.id;
    this.title = title;
    for (const { track } of session.audio ?? []) {
      let entry: PlayerTrack;
      try {
        const answer = await BackendClient<AudioAnswer>(
          `/sessions/${encodeURIComponent(session.id)}/audio/${encodeURIComponent(track)}`,
        );
        if (generation !== this.#generation) return;
        const bytes = decodeBase64(answer?.b64 ?? '');
        const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: answer?.mime || 'audio/flac' }));
        this.#urls.push(url);
        entry = { track, url };
      } catch (e) {
        if (generation !== this.#generation) return;
        entry = { track, error: `Couldn't load audio: ${errorMessage(e)}` };
      }
      this.tracks = [...this.tracks, entry];
    }
  }

  clear(): void {
    this.#generation += 1;
    this.#release();
    this.tracks = [];
    this.sessionId = null;
    this.title = '';
  }

  #release(): void {
    for (const url of this.#urls) URL.revokeObjectURL(url);
    this.#urls = [];
  }
}

export const SessionPlayerStore = new SessionPlayerState();
