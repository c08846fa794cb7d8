// The update server on 127.0.0.1 for the Updates page and a package signed by minisign itself:
// the release manifest at /updates/latest.json (rewritten by `publish`) and packages by path.
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const MINISIGN = process.env.MINISIGN_BIN || 'minisign';

/** A key pair in `dir`; answers the public key as the updater's setting (Base64 of the file). */
export function makeKey(dir, name) {
  const pub = path.join(dir, `${name}.pub`);
  execFileSync(MINISIGN, ['-G', '-W', '-q', '-p', pub, '-s', path.join(dir, `${name}.key`)]);
  return Buffer.from(readFileSync(pub)).toString('base64');
}

/** A package whose program prints "updated {version}"; answers its path. */
export function makePackage(dir, version) {
  const tree = path.join(dir, `tree-${version}`);
  mkdirSync(tree, { recursive: true });
  writeFileSync(path.join(tree, 'brelvo-desktop'), `#!/bin/sh\necho updated ${version}\n`);
  chmodSync(path.join(tree, 'brelvo-desktop'), 0o755);
  writeFileSync(path.join(tree, 'filler.bin'), Buffer.alloc(3 * 1024 * 1024, version));
  const out = path.join(dir, `brelvo-${version}.tar.gz`);
  execFileSync('tar', ['-czf', out, '-C', tree, '.']);
  return out;
}

/** The minisign signature text of `file`, its trusted comment naming `version`. */
export function sign(dir, keyName, file, version) {
  const sig = `${file}.${keyName}.minisig`;
  execFileSync(MINISIGN, ['-S', '-s', path.join(dir, `${keyName}.key`), '-m', file, '-x', sig, '-t', `version:${version}`]);
  return readFileSync(sig, 'utf8');
}

export async function fakeUpdateServer() {
  const files = new Map();
  let manifest = null;
  const server = http.createServer((req, res) => {
    if (req.url === '/updates/latest.json' && manifest) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(manifest));
      return;
    }
    const file = files.get(req.url);
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    const bytes = readFileSync(file);
    res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': bytes.length });
    res.end(bytes);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${server.address().port}`;
  const platform = `linux-${execFileSync('uname', ['-m'], { encoding: 'utf8' }).trim()}`;
  return {
    url,
    /** Publishes `version` with `notes`; with a package, that file and its signature. */
    publish(version, notes, pkg = null, signature = '') {
      const name = pkg ? `/${path.basename(pkg)}` : '/none.tar.gz';
      if (pkg) files.set(name, pkg);
      manifest = { version, notes, pub_date: '2026-12-01T00:00:00Z', platforms: { [platform]: { url: url + name, signature } } };
    },
    close: () => new Promise((r) => server.close(r)),
  };
}
