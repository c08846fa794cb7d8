#!/usr/bin/env bash
# Installs what is missing, builds everything twice (optimised, and with AddressSanitizer and
# UBSan) and runs every test of both builds.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh

jobs="$(nproc)"
run_suite() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

ui=0
if [ -d desktop/ui/node_modules ] && [ -f desktop/ui/package.json ]; then
  ui=1
  (cd desktop/ui && npm run --silent build)
fi
run_suite build/release
# The interface's browser tests talk to the real backend of the release build.
if [ "$ui" = 1 ]; then
  (cd desktop/ui && BRELVO_BACKEND_BIN="$root/build/release/backend/brelvo-backend" npm test --silent)
fi
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/sanitize -DBRELVO_SANITIZE=ON -DBRELVO_BUILD_BENCH=OFF
