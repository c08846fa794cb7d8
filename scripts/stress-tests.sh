#!/usr/bin/env bash
# Runs the Release tests, the sanitizer tests and the interface's browser tests N times (default 3)
# on CORES cores (default: all) while stress-ng keeps those same cores busy, then prints per test
# how many runs failed. CI machines may have 8 cores or 2; taskset gives this machine that shape.
# A tool for developers, not part of .ci/run: it expects the builds of `bash scripts/test.sh` and
# leaves them as they are.
#   bash scripts/stress-tests.sh [N] [CORES]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
runs="${1:-3}"
all_cores="$(nproc)"
cores="${2:-$all_cores}"
if ! [[ "$cores" =~ ^[1-9][0-9]*$ ]] || [ "$cores" -gt "$all_cores" ]; then
  echo "CORES must be a whole number from 1 to $all_cores, not '$cores'" >&2
  exit 2
fi
command -v taskset >/dev/null || { echo "taskset is missing: run bash scripts/install-deps.sh" >&2; exit 1; }
# The first CORES of the cores this shell may use; every child below inherits the mask.
cpus="$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | awk -F- -v n="$cores" '
  { last = NF == 2 ? $2 : $1; for (i = $1; i <= last && taken < n; i++) list = list (taken++ ? "," : "") i }
  END { print list }')"
taskset -pc "$cpus" $$ >/dev/null

for dir in build/release build/sanitize; do
  [ -f "$dir/CTestTestfile.cmake" ] || { echo "$dir is not built: run bash scripts/test.sh first" >&2; exit 1; }
done
command -v stress-ng >/dev/null || { echo "stress-ng is missing: run bash scripts/install-deps.sh" >&2; exit 1; }

out="$(mktemp -d)"
stress_pid=""
load_pid=""
cleanup() {
  [ -n "$stress_pid" ] && kill "$stress_pid" 2>/dev/null
  [ -n "$load_pid" ] && kill "$load_pid" 2>/dev/null
  wait 2>/dev/null || true
}
trap cleanup EXIT
stress-ng --cpu "$cores" --quiet >/dev/null 2>&1 &
stress_pid=$!
# The one-minute load average every 30 s, for the summary.
(while :; do cut -d' ' -f1 /proc/loadavg >>"$out/load"; sleep 30; done) &
load_pid=$!

# One line per failure in "$out/failures": "<suite> <test>".
ctest_run() {
  local suite="$1" dir="$2"; shift 2
  local failed="$dir/Testing/Temporary/LastTestsFailed.log"
  # ctest leaves the list of an earlier failing run in place when every test passes.
  rm -f "$failed"
  (cd "$dir" && ctest -j "$cores" "$@" >"$out/$suite.log" 2>&1) || true
  [ -f "$failed" ] && sed "s|^[0-9]*:|$suite |" "$failed" >>"$out/failures"
  # The failing cases inside each failing executable, to tell which one broke.
  grep -h '^\[  FAILED  \] .* ([0-9]* ms)$' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null |
    sed -E "s|^\[  FAILED  \] ([^ ]*) .*|$suite case:\1|" >>"$out/failures" || true
  rm -f "$failed"
}

browser_run() {
  (cd desktop/ui && BRELVO_BACKEND_BIN="$root/build/release/backend/brelvo-backend" \
    node --test --test-concurrency=1 --test-reporter=tap tests/browser/ >"$out/browser.log" 2>&1) || true
  # Top-level files and their subtests alike: "not ok N - name".
  sed -nE 's/^ *not ok [0-9]+ - (.*)$/browser \1/p' "$out/browser.log" | sed 's/ # .*$//' >>"$out/failures"
}

: >"$out/failures"
(cd desktop/ui && npx vite build --logLevel warn >/dev/null)
for i in $(seq 1 "$runs"); do
  echo "== run $i of $runs"
  ctest_run release build/release
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest_run sanitize build/sanitize -LE slow_end_to_end
  browser_run
  # Each run's totals, since the next run writes over its logs.
  for suite in release sanitize; do
    echo "== run $i $suite: $(grep -h 'tests passed' "$out/$suite.log" || echo 'no ctest summary')"
  done
  echo "== run $i browser: $(grep -hE '^# (pass|fail) ' "$out/browser.log" | tr '\n' ' ')"
  echo "== after run $i: $(wc -l <"$out/failures") failures so far"
done

echo "== $runs runs on $cores of $all_cores cores ($cpus) under stress-ng --cpu $cores; load average $(sort -n "$out/load" | head -n1)" \
  "to $(sort -n "$out/load" | tail -n1)"
if [ -s "$out/failures" ]; then
  echo "== failed runs per test:"
  sort "$out/failures" | uniq -c | sort -rn | awk -v n="$runs" '{c=$1; $1=""; printf "%d of %d:%s\n", c, n, $0}'
  echo "== logs of the last run: $out"
  exit 1
fi
echo "== every test passed in every run (release, sanitize, browser)"
