#!/usr/bin/env bash
# Builds the application (scripts/run.sh --build-only) and makes its Debian package in
# build/release; prints the package's path. Install it with: apt install ./build/release/brelvo_*.deb
# (as root). Dated by the last commit (SOURCE_DATE_EPOCH, unless set): one commit, one package.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/run.sh --build-only
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && epoch="$(git log -1 --format=%ct 2>/dev/null)"; then
  export SOURCE_DATE_EPOCH="$epoch"
fi
echo "making the package…"
rm -f build/release/brelvo_*.deb
(cd build/release && cpack -G DEB >/dev/null)
ls "$root"/build/release/brelvo_*.deb
