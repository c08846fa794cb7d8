#!/usr/bin/env bash
# Installs by package name what building and running the application needs (scripts/run.sh);
# with --tests also what the tests need (scripts/test.sh). Idempotent and quiet when all is present.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tests=0
if [ "${1:-}" = --tests ]; then
  tests=1
fi

# The compilers and build tools (with dpkg-buildflags: the distribution's hardening), the
# libraries the two programs link, what makes their models (the Silero converter's Python modules,
# the check clip's speech and resampling) and Node.js for the interface and the pinned npm packages.
packages=(
  build-essential dpkg-dev cmake pkg-config git ca-certificates python3 ccache ninja-build lld
  libcpp-httplib-dev nlohmann-json3-dev libcurl4-openssl-dev libsqlite3-dev libssl-dev
  libicu-dev libpcre2-dev libsecret-1-dev libzip-dev libarchive-dev zlib1g-dev libzstd-dev
  libsndfile1-dev libpulse-dev libspeexdsp-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libayatana-appindicator3-dev libsodium-dev libx11-dev
  python3-onnx python3-numpy espeak-ng sox
  nodejs
)
# The test programs' libraries and the real parts the tests run against (a sound server, a
# keyring, an X server, a browser), and the checks of the source and of the package.
test_packages=(
  clang-format universal-ctags libgtest-dev libgmock-dev libbenchmark-dev libxtst-dev
  sqlite3 python3-cryptography libsecret-tools pulseaudio pulseaudio-utils
  xvfb xauth imagemagick dbus dbus-x11 gnome-keyring minisign stress-ng chromium
  lintian desktop-file-utils appstream x11-utils tcpdump iproute2 util-linux
)
[ "$tests" = 1 ] && packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Debian's own nodejs ships npm as a separate package; builds of Node.js that bring their own
# npm conflict with it, so it is only installed when missing.
if ! command -v npm >/dev/null; then
  echo "installing: npm"
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

# npm ci in $1 when its lock file is newer than what was restored there.
npm_restore() {
  local dir="$1"
  [ -f "$dir/package-lock.json" ] || return 0
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}
# The web interface's packages, pinned by its lock file.
npm_restore "$root/desktop/ui"
# The reference tool server of the tool-client interoperability tests, pinned by its lock file.
[ "$tests" = 1 ] && npm_restore "$root/tests/mcp/interop"

# The speaker-separation library (sherpa-onnx's C interface with its ONNX Runtime), pinned and
# checked against the registry's SHA-1; the package carries it and the build links it at its root.
sherpa_version=1.13.8
sherpa_sha1=662e009aaa10eec0baed989789d2a30ccfc5e0bf
sherpa_dir="$root/.cache/npm/sherpa-onnx-linux-x64-$sherpa_version"
if [ ! -f "$sherpa_dir/.complete" ]; then
  echo "installing: sherpa-onnx-linux-x64@$sherpa_version"
  rm -rf "$sherpa_dir" "$sherpa_dir.tmp"
  mkdir -p "$sherpa_dir.tmp"
  tarball="$(cd "$sherpa_dir.tmp" && npm pack "sherpa-onnx-linux-x64@$sherpa_version" --silent | tail -n 1)"
  got="$(sha1sum "$sherpa_dir.tmp/$tarball" | cut -d' ' -f1)"
  if [ "$got" != "$sherpa_sha1" ]; then
    echo "sherpa-onnx-linux-x64@$sherpa_version: SHA-1 $got does not match the pinned $sherpa_sha1" >&2
    exit 1
  fi
  tar -xzf "$sherpa_dir.tmp/$tarball" -C "$sherpa_dir.tmp"
  mv "$sherpa_dir.tmp/package" "$sherpa_dir"
  rm -rf "$sherpa_dir.tmp"
  touch "$sherpa_dir/.complete"
fi
