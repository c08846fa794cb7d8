#!/usr/bin/env bash
# Builds the application (scripts/run.sh --build-only) and makes its Debian package in
# build/release; prints the package's path. Install it with: sudo apt install ./build/release/brelvo_*.deb
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/run.sh --build-only
echo "making the package…"
rm -f build/release/brelvo_*.deb
(cd build/release && cpack -G DEB >/dev/null)
ls "$root"/build/release/brelvo_*.deb
