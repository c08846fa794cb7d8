#!/usr/bin/env bash
# Installs what is missing, builds twice and runs every test once: an optimised Release build of
# the programs, the benchmarks and the slow end-to-end tests that only wait on real time (its
# Debian package installed and started, and the interface's browser tests against its backend),
# then a build with AddressSanitizer and UBSan (the tests' own code with AddressSanitizer alone)
# and assertions on, that links the first build's third-party libraries (uninstrumented, built
# once) and runs every other test. Under CI=true a suite that cannot run fails the run; otherwise
# every suite left out and every skipped case is named.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# Under CI=true nothing may be left out: a suite that cannot run fails the run, naming why.
strict=0
[ "${CI:-}" = true ] && strict=1
left_out=()
leave_out() {
  if [ "$strict" = 1 ]; then
    echo "CI=true: $1 cannot run: $2" >&2
    exit 1
  fi
  echo "== left out: $1 ($2)"
  left_out+=("$1 ($2)")
}
# The interface's packages are restored from its lock file only; without it there is nothing to run.
[ -f desktop/ui/package-lock.json ] || leave_out "interface build and tests" "desktop/ui/package-lock.json is missing"
bash scripts/install-deps.sh --tests

jobs="$(nproc)"
# Cached objects stay valid for a clone in another folder: paths are hashed relative to the root.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# The shared precompiled headers are only cacheable with these two relaxations.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros"
build() {
  local dir="$1"; shift
  local generator=()
  # Ninja keeps both cores busy across folders; a folder configured earlier keeps its generator.
  if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
  fi
  cmake -S . -B "$dir" "${generator[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
check() {
  local dir="$1"; shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@")
  # Cases skipped for a missing component (CI=true fails those) or the runner's privileges.
  grep -h '^\[  SKIPPED \] .* ([0-9]* ms)$' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null |
    sed "s|^\[  SKIPPED \] |== skipped in $dir: |" || true
}
# Each stage's time, so a slow machine shows where its minutes went.
stage_start=0
stage() {
  echo "== $1: $((SECONDS - stage_start)) s"
  stage_start=$SECONDS
}
stage "dependencies"

# The backend's shape: includes, function lengths, route lambdas, empty catch-alls.
bash scripts/check-structure.sh
stage "structure check"

ui=0
if [ ! -f desktop/ui/package-lock.json ]; then
  :  # named above
elif [ ! -f desktop/ui/package.json ]; then
  leave_out "interface build and tests" "desktop/ui/package.json is missing"
elif [ ! -d desktop/ui/node_modules ]; then
  leave_out "interface build and tests" "desktop/ui/node_modules is missing"
else
  ui=1
  (cd desktop/ui && npm run --silent build)
  stage "interface build"
fi
# Only the slow cases are built here: every other case runs under the sanitizers below.
build build/release -DCMAKE_BUILD_TYPE=Release -DBRELVO_TESTS=slow_end_to_end
stage "release build"
# The Debian package of that build, installed into this machine and started as a user starts it.
package_missing="$(bash scripts/check-package.sh --missing)"
if [ -n "$package_missing" ]; then
  leave_out "package check" "$package_missing"
else
  bash scripts/check-package.sh
  stage "package check"
fi
check build/release
stage "release tests"
# The interface's browser tests talk to the real backend of the release build.
if [ "$ui" = 1 ]; then
  (cd desktop/ui && npm run --silent check:imports)
  # `npm test` without its second build of the interface: the stage above built it.
  (cd desktop/ui && npm run --silent test:unit &&
    BRELVO_BACKEND_BIN="$root/build/release/backend/brelvo-backend" npm run --silent test:browser:built)
  stage "interface tests"
fi
# Light optimisation and line tables only: enough for the sanitizers' reports, far cheaper to compile.
# Without NDEBUG and with the standard library's checks, so the header libraries' assertions run
# in our code; the third-party libraries come from the release build.
build build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -D_GLIBCXX_ASSERTIONS" -DBRELVO_SANITIZE=ON -DBRELVO_BUILD_BENCH=OFF \
  -DBRELVO_TESTS=all -DBRELVO_THIRD_PARTY_FROM="$root/build/release"
stage "sanitizer build"
echo "== run in the release tests only: those labelled slow_end_to_end"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  check build/sanitize -LE slow_end_to_end
stage "sanitizer tests"
for suite in ${left_out[@]+"${left_out[@]}"}; do
  echo "== left out of this run: $suite"
done
