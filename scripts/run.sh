#!/usr/bin/env bash
# Installs what building and running need, builds the application (the two programs and what they
# need, no tests) in the test command's Release folder and starts it. With --build-only it stops
# after building. What is already built and unchanged is left as it is.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build_only=0
if [ "${1:-}" = --build-only ]; then
  build_only=1
  shift
fi
echo "installing packages…"
bash scripts/install-deps.sh
# The interface is built again only when one of its sources or packages is newer than the last
# build: a new build, even of the same sources, would embed it and link the program anew.
ui=desktop/ui
if [ -f "$ui/package.json" ]; then
  if [ ! -f "$ui/dist/index.html" ] || [ -n "$(find "$ui" \( -path "$ui/node_modules" -o -path "$ui/dist" \) -prune \
    -o -newer "$ui/dist/index.html" -print -quit)" ] || [ "$ui/node_modules/.package-lock.json" -nt "$ui/dist/index.html" ]; then
    echo "building the interface…"
    (cd "$ui" && npm run --silent build >/dev/null)
  fi
fi
echo "building the program…"
# The same folder, build type and compiler cache settings as scripts/test.sh, so neither rebuilds
# what the other built.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros"
generator=()
if [ ! -f build/release/CMakeCache.txt ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
cmake -S . -B build/release "${generator[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target brelvo-desktop brelvo-backend
[ "$build_only" = 1 ] && exit 0
echo "starting Brelvo…"
exec build/release/desktop/shell/brelvo-desktop "$@"
