#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
if [ -f desktop/ui/package.json ]; then
  (cd desktop/ui && npm run --silent build)
fi
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"
if [ -x build/release/desktop/shell/brelvo-desktop ]; then
  exec build/release/desktop/shell/brelvo-desktop "$@"
fi
exec build/release/backend/brelvo-backend "$@"
