// Stand-ins on 127.0.0.1 for the engine install browser tests: the engine's release download host
// and its release API, serving a real zstd-compressed tar whose engine program starts the fake
// engine, and the release's metadata publishing the tar's SHA-256.
import { createHash } from 'node:crypto';
import http from 'node:http';

/** One ustar member: a 512-byte header, then the content padded to whole blocks. */
function tarMember(name, content, mode) {
  const header = Buffer.alloc(512, 0);
  const put = (text, offset, length) => header.write(text, offset, length, 'ascii');
  const octal = (value, length) => value.toString(8).padStart(length - 1, '0') + '\0';
  put(name, 0, 100);
  put(octal(mode, 8), 100, 8);
  put(octal(0, 8), 108, 8);
  put(octal(0, 8), 116, 8);
  put(octal(content.length, 12), 124, 12);
  put(octal(1_700_000_000, 12), 136, 12);
  put('        ', 148, 8);
  put('0', 156, 1);
  put('ustar\0', 257, 6);
  put('00', 263, 2);
  let sum = 0;
  for (const byte of header) sum += byte;
  put(`${sum.toString(8).padStart(6, '0')}\0 `, 148, 8);
  const padded = Buffer.alloc(Math.ceil(content.length / 512) * 512, 0);
  content.copy(padded);
  return Buffer.concat([header, padded]);
}

/** A zstd frame of raw (stored) blocks: valid zstd without a compressor at hand. */
function zstdStored(data) {
  const BLOCK = 128 * 1024;
  // magic, then a frame header with only a window descriptor (window 128 KiB)
  const parts = [Buffer.from([0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x38])];
  for (let at = 0; at === 0 || at < data.length; at += BLOCK) {
    const chunk = data.subarray(at, at + BLOCK);
    const last = at + BLOCK >= data.length ? 1 : 0;
    const word = (chunk.length << 3) | last; // block type 0: raw
    parts.push(Buffer.from([word & 0xff, (word >> 8) & 0xff, (word >> 16) & 0xff]), chunk);
  }
  return Buffer.concat(parts);
}

/**
 * The engine's release archive for Linux: `bin/ollama`, a script that runs `program`, and a 1 MiB
 * library file, large enough for the installer to report progress part way.
 */
export function engineArchive(program) {
  const script = Buffer.from(`#!/bin/sh\nexec '${program}' "$@"\n`);
  const library = Buffer.alloc(1024 * 1024, 7);
  const tar = Buffer.concat([tarMember('bin/ollama', script, 0o755), tarMember('lib/runtime.so', library, 0o644), Buffer.alloc(1024, 0)]);
  return zstdStored(tar);
}

/**
 * Serves `archive` at the engine's release path for `version`, and the release API's answer for
 * the tag with the archive's digest; the transfer stops after half of it until `release()`.
 * `env` points the backend's installer here.
 */
export async function fakeReleaseHost(archive, { version = '0.31.1', asset = 'ollama-linux-amd64.tar.zst' } = {}) {
  const wanted = `/ollama/ollama/releases/download/v${version}/${asset}`;
  const metadata = JSON.stringify({
    tag_name: `v${version}`,
    assets: [{ name: asset, size: archive.length, digest: `sha256:${createHash('sha256').update(archive).digest('hex')}` }],
  });
  const requests = [];
  let release;
  const released = new Promise((r) => (release = r));
  const server = http.createServer(async (req, res) => {
    requests.push(req.url);
    if (req.url === `/repos/ollama/ollama/releases/tags/v${version}`) {
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(metadata);
      return;
    }
    if (req.url !== wanted) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(archive.length) });
    const half = Math.floor(archive.length / 2);
    res.write(archive.subarray(0, half));
    await released;
    res.end(archive.subarray(half));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    requests,
    archiveRequests: () => requests.filter((r) => r === wanted).length,
    size: archive.length,
    env: { BRELVO_ENGINE_RELEASE_HOST: url, BRELVO_ENGINE_RELEASE_API: url, OLLAMA_VERSION: version },
    release: () => release(),
    close: () => {
      release();
      server.closeAllConnections?.();
      return new Promise((r) => server.close(r));
    },
  };
}
