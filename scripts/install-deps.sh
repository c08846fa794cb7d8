#!/usr/bin/env bash
# Installs every build and test dependency by package name. Idempotent and quiet when all is present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates python3 clang-format universal-ctags
  ccache ninja-build lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev nlohmann-json3-dev libcurl4-openssl-dev libsqlite3-dev sqlite3 libssl-dev
  libicu-dev libpcre2-dev libsecret-1-dev libzip-dev libarchive-dev zlib1g-dev libzstd-dev
  libsndfile1-dev libpulse-dev libspeexdsp-dev
  python3-onnx python3-numpy python3-cryptography libsecret-tools
  pulseaudio pulseaudio-utils sox espeak-ng
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libayatana-appindicator3-dev libsodium-dev libx11-dev libxtst-dev
  xvfb xauth imagemagick dbus dbus-x11 gnome-keyring minisign stress-ng
  nodejs chromium
  dpkg-dev lintian desktop-file-utils appstream x11-utils tcpdump iproute2 util-linux
)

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

# The web interface's packages, pinned by its lock file.
ui_dir="$(cd "$(dirname "$0")/.." && pwd)/desktop/ui"
if [ -f "$ui_dir/package-lock.json" ]; then
  if [ ! -d "$ui_dir/node_modules" ] || [ "$ui_dir/package-lock.json" -nt "$ui_dir/node_modules/.package-lock.json" ]; then
    (cd "$ui_dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi

# The reference tool server of the tool-client interoperability tests, pinned by its lock file.
interop_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/mcp/interop"
if [ -f "$interop_dir/package-lock.json" ]; then
  if [ ! -d "$interop_dir/node_modules" ] || [ "$interop_dir/package-lock.json" -nt "$interop_dir/node_modules/.package-lock.json" ]; then
    (cd "$interop_dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi

# The speaker-separation library (sherpa-onnx's C interface with its ONNX Runtime), pinned and
# checked against the registry's SHA-1; the backend loads it from here at run time.
sherpa_version=1.13.8
sherpa_sha1=662e009aaa10eec0baed989789d2a30ccfc5e0bf
sherpa_dir="$(cd "$(dirname "$0")/.." && pwd)/.cache/npm/sherpa-onnx-linux-x64-$sherpa_version"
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
