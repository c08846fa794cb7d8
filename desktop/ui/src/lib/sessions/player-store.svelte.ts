// The one player of the interface: a session's recordings as object URLs, kept across panels.
import { BackendClient } from '../core/backend-client';
import { errorMessage } from '../core/time';
import type { SessionRecord } from './session-format';

export interface PlayerTrack {
  track: string;
  url?: string;
  error?: string;
  /** Seconds, as the file's own header gives them; null when it does not say. */
  seconds?: number | null;
}

/**
 * The length a FLAC file states in its STREAMINFO block (total samples over the sample rate), or
 * null when the bytes are no FLAC or leave the count out (a recording cut short writes none).
 * The window's media engine may not work it out before the end has played.
 */
export function flacSeconds(bytes: Uint8Array): number | null {
  if (bytes.length < 26) return null;
  if (bytes[0] !== 0x66 || bytes[1] !== 0x4c || bytes[2] !== 0x61 || bytes[3] !== 0x43) return null; // "fLaC"
  if ((bytes[4] & 0x7f) !== 0) return null; // STREAMINFO comes first
  const rate = (bytes[18] << 12) | (bytes[19] << 4) | (bytes[20] >> 4);
  const total = (bytes[21] & 0x0f) * 2 ** 32 + (((bytes[22] << 24) >>> 0) + (bytes[23] << 16) + (bytes[24] << 8) + bytes[25]);
  if (!rate || !total) return null;
  return total / rate;
}

/** "m:ss", or "h:mm:ss" from an hour on; "-:--" for no number. */
export function clockText(seconds: number | null | undefined): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '-:--';
  const whole = Math.floor(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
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
  /** The tracks sounding now, and whether any has played since the load. */
  playing = $state<string[]>([]);
  started = $state(false);
  /** The bar's caption, as the tracks stand. */
  caption = $derived(this.playing.length > 0 ? 'Now playing' : this.started ? 'Paused' : 'Ready to play');
  #urls: string[] = [];
  #generation = 0;

  /** Replaces whatever plays by the session's recordings, fetched one after another. */
  async load(session: SessionRecord, title: string): Promise<void> {
    this.#release();
    const generation = ++this.#generation;
    this.tracks = [];
    this.playing = [];
    this.started = false;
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
        entry = { track, url, seconds: flacSeconds(bytes) };
      } catch (e) {
        if (generation !== this.#generation) return;
        entry = { track, error: `Couldn't load audio: ${errorMessage(e)}` };
      }
      this.tracks = [...this.tracks, entry];
    }
  }

  /** A track's element started (true) or stopped playing. */
  setPlaying(track: string, on: boolean): void {
    if (!this.tracks.some((t) => t.track === track)) return;
    const others = this.playing.filter((t) => t !== track);
    this.playing = on ? [...others, track] : others;
    if (on) this.started = true;
  }

  /** The loaded session was renamed: the bar shows its new name. */
  retitle(sessionId: string, title: string): void {
    if (this.sessionId === sessionId) this.title = title;
  }

  clear(): void {
    this.#generation += 1;
    this.#release();
    this.tracks = [];
    this.playing = [];
    this.started = false;
    this.sessionId = null;
    this.title = '';
  }

  #release(): void {
    for (const url of this.#urls) URL.revokeObjectURL(url);
    this.#urls = [];
  }
}

export const SessionPlayerStore = new SessionPlayerState();
