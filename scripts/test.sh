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

if [ -d desktop/ui/node_modules ] && [ -f desktop/ui/package.json ]; then
  (cd desktop/ui && npm run --silent build && npm test --silent)
fi
run_suite build/release
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/sanitize -DBRELVO_SANITIZE=ON -DBRELVO_BUILD_BENCH=OFF
