#!/usr/bin/env bash
# Makes the Debian package (scripts/package.sh, in build/release) and checks it as a user and a
# Debian reviewer get it: lintian without a warning, the menu entry and the AppStream data without
# a remark, the distribution's hardening in both programs, and the same bytes from a second build
# of the same sources in another folder without the compiler cache. Then installs it into this
# machine with apt-get without its recommended packages, starts the installed brelvo-desktop on a
# private X server with a fresh home, in private mount and network namespaces (the source tree and
# the tray library hidden, a loopback of its own), and checks that the window opens, that the
# backend it spawns is the installed one, that /health answers through the shell's proxy, that
# speaker separation loads the installed library and that a normal stop leaves no backend and no
# token behind. Removing the package afterwards must leave none of its files; the removal also runs
# when a check fails. Runs as root only (it installs into the machine), and not where the package
# is installed already (it would replace it and then remove it).
# With --missing it only prints why it cannot run here (nothing when it can).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
package=brelvo
app_dir=/usr/lib/brelvo

missing() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "it installs into this machine: root only"
    return
  fi
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
    echo "$package is installed on this machine already; remove it first (apt-get remove $package)"
    return
  fi
  local tool
  for tool in cpack dpkg-shlibdeps lintian desktop-file-validate appstreamcli apt-get unshare ip tcpdump Xvfb \
    dbus-daemon xwininfo xprop python3 readelf git; do
    command -v "$tool" >/dev/null || { echo "$tool is missing"; return; }
  done
  [ -d desktop/ui/node_modules ] || echo "desktop/ui/node_modules is missing: the package would carry no interface"
}
if [ "${1:-}" = --missing ]; then
  missing
  exit 0
fi
reason="$(missing)"
if [ -n "$reason" ]; then
  echo "check-package: cannot run: $reason" >&2
  exit 1
fi

work="$(mktemp -d)"
installed=0
finish() {
  local status=$?
  if [ "$installed" = 1 ] && dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
    echo "== removing $package after a failed check"
    DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -qq "$package" >/dev/null || status=1
  fi
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
fail() {
  echo "check-package: $*" >&2
  exit 1
}

# Both builds below date the package by the last commit.
SOURCE_DATE_EPOCH="$(git log -1 --format=%ct)"
export SOURCE_DATE_EPOCH

# The package, through the README's command, which builds no test program and keeps the folder's
# build type (the test command's).
bash scripts/package.sh | tee "$work/package.log"
deb="$(tail -n 1 "$work/package.log")"
[ -f "$deb" ] || fail "no package made"
if grep -E '^\[[0-9]+/[0-9]+\] .*(tests/|bench/|testpage|harness)' "$work/package.log"; then
  fail "scripts/run.sh built what the application does not need (above)"
fi
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' build/release/CMakeCache.txt || fail "build/release is no longer a Release build"
echo "== package: $deb, $(du -k "$deb" | cut -f1) KiB"

# Lintian: no warning (or error); what it only remarks on is shown.
lintian --fail-on warning --tag-display-limit 0 "$deb" || fail "lintian warns about the package (above)"
dpkg-deb -x "$deb" "$work/tree"
desktop_file="$work/tree/usr/share/applications/app.brelvo.desktop"
desktop-file-validate "$desktop_file" >"$work/desktop-file.log" 2>&1 || true
[ ! -s "$work/desktop-file.log" ] || { cat "$work/desktop-file.log"; fail "the menu entry is not clean (above)"; }
metainfo="$work/tree/usr/share/metainfo/app.brelvo.desktop.metainfo.xml"
appstreamcli validate --no-net --pedantic "$metainfo" >"$work/appstream.log" 2>&1 || true
if grep -E '^[EWIP]: ' "$work/appstream.log" || ! grep -q '^✔ Validation was successful\.$' "$work/appstream.log"; then
  cat "$work/appstream.log"
  fail "the AppStream data is not clean under --pedantic (above)"
fi
echo "== lintian, desktop-file-validate and appstreamcli validate --pedantic: clean"

# The distribution's hardening in both programs: position-independent, read-only relocations
# bound at start (RELRO, BIND_NOW), the stack protector and fortified calls.
for program in brelvo-desktop brelvo-backend; do
  elf="$work/tree/$app_dir/$program"
  got=()
  # Read whole first: grep -q would end a pipe early, which pipefail reports as a failure.
  header="$(readelf -hW "$elf")" segments="$(readelf -lW "$elf")" dynamic="$(readelf -dW "$elf")"
  symbols="$(readelf --dyn-syms -W "$elf")"
  grep -q 'Type: *DYN' <<<"$header" && got+=(pie)
  grep -q 'GNU_RELRO' <<<"$segments" && got+=(relro)
  grep -Eq '\(BIND_NOW\)|\(FLAGS_1\).* NOW' <<<"$dynamic" && got+=(bindnow)
  grep -q ' __stack_chk_fail' <<<"$symbols" && got+=(stackprotector)
  grep -Eq ' __[a-z0-9_]+_chk(@|$)' <<<"$symbols" && got+=(fortify)
  [ "${got[*]}" = "pie relro bindnow stackprotector fortify" ] ||
    fail "$program is built without part of the distribution's hardening: it has only ${got[*]:-none}"
  echo "== $program: ${got[*]}"
done

# Reproducible: the same sources (the tree as it is, without what git ignores) copied to another
# folder and built there from nothing, without the compiler cache, give the same package bytes.
# The fetched packages and the interface's modules are linked in rather than fetched again.
copy="$work/copy"
mkdir -p "$copy"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$copy"
cp -al .cache "$copy/.cache"
cp -al desktop/ui/node_modules "$copy/desktop/ui/node_modules"
(cd "$copy" && unset CCACHE_BASEDIR && CCACHE_DISABLE=1 bash scripts/package.sh >"$work/copy.log" 2>&1) ||
  { tail -n 30 "$work/copy.log"; fail "the second build failed (above)"; }
second="$(tail -n 1 "$work/copy.log")"
if ! cmp -s "$deb" "$second"; then
  # Both are kept for a closer look (diffoscope, readelf, strings).
  mkdir -p build/release/reproducibility "$work/second"
  cp "$deb" build/release/reproducibility/first.deb
  cp "$second" build/release/reproducibility/second.deb
  dpkg-deb -x "$second" "$work/second"
  diff -rq "$work/tree" "$work/second" || true
  cmp <(dpkg-deb -I "$deb") <(dpkg-deb -I "$second") || true
  fail "a second build of the same sources in another folder made different bytes (both in build/release/reproducibility)"
fi
echo "== a second build in another folder without the compiler cache made the same bytes: $(sha256sum "$deb" | cut -d' ' -f1)"
rm -rf "$copy"

# Without the recommended packages, as apt-get with --no-install-recommends (or
# APT::Install-Recommends "false") leaves a machine: what the program needs to start is Depends.
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$(realpath "$deb")" >/dev/null
dpkg-query -L "$package" | while read -r f; do [ -d "$f" ] || echo "$f"; done >"$work/files"
[ "$(readlink -f /usr/bin/brelvo-desktop)" = "$app_dir/brelvo-desktop" ] || fail "brelvo-desktop on the path is not $app_dir's"

# Runs in the private namespaces: the checkout is covered by an empty file system, the loopback
# carries only what runs here, and the program starts from the search path with nothing of this
# environment but a fresh home.
run_installed() {
  root="$1" w="$2" app_dir="$3"
  set -euo pipefail
  mount -t tmpfs -o size=1m tmpfs "$root"
  [ -z "$(ls -A "$root")" ] || { echo "the source tree is still visible" >&2; return 1; }
  # The tray library is only recommended; this machine has it for building, so it is covered by an
  # empty file, as if it were not installed.
  local lib
  for lib in /usr/lib/*/libayatana-appindicator3.so.1 /usr/lib/*/libappindicator3.so.1; do
    [ -e "$lib" ] && mount --bind /dev/null "$(readlink -f "$lib")"
  done
  pids=()
  # On the way out everything started here stops; after a failure the program's logs are shown.
  trap 'status=$?
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    if [ "$status" != 0 ]; then
      echo "== desktop-shell.jsonl:"; tail -n 30 "$w/home/.local/state/app.brelvo.desktop/logs/desktop-shell.jsonl"
      echo "== the program'"'"'s output:"; tail -n 30 "$w/desktop.out"
    fi >&2 2>/dev/null' EXIT
  # Waits up to $1 seconds (a ceiling against a hang) until the command after it succeeds.
  wait_for() {
    local ceiling="$1" what="$2"
    shift 2
    local end=$((SECONDS + ceiling))
    until "$@" >/dev/null; do
      [ "$SECONDS" -lt "$end" ] || { echo "check-package: no $what within ${ceiling} s" >&2; return 1; }
      sleep 0.1
    done
  }
  ip link set lo up
  # Every packet on the loopback: the shell's requests to the backend and the answers.
  tcpdump -i lo -U -n -w "$w/lo.pcap" 2>"$w/tcpdump.log" &
  pids+=($!)
  wait_for 60 "packet capture" grep -q "listening on" "$w/tcpdump.log"
  Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp -noreset >"$w/xvfb.out" 2>"$w/xvfb.log" &
  pids+=($!)
  wait_for 60 "X server" test -s "$w/xvfb.out"
  local display=":$(head -n 1 "$w/xvfb.out")"
  # A bus of our own with no service folders: nothing is activated behind the check's back.
  cat >"$w/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$w/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$w/bus.conf" --nofork --print-address=1 >"$w/bus.out" 2>"$w/bus.log" &
  pids+=($!)
  wait_for 60 "session bus" test -s "$w/bus.out"
  local home="$w/home"
  mkdir -p "$home" "$w/run"
  chmod 700 "$w/run"
  local started
  started="$(date +%s.%N)"
  env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$w/run" LANG=C.UTF-8 \
    DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$w/bus.out")" NO_AT_BRIDGE=1 GDK_BACKEND=x11 \
    brelvo-desktop >"$w/desktop.out" 2>&1 &
  local desktop=$!
  pids+=("$desktop")
  local logs="$home/.local/state/app.brelvo.desktop/logs" data="$home/.local/share/app.brelvo.desktop"
  shell_event() { grep -hs "\"event\":\"$1\"" "$logs/desktop-shell.jsonl"; }
  wait_for 120 "window" shell_event window_ready
  shell_event window_ready | grep -q '"interface":"interface"' || { echo "the window shows no built interface" >&2; return 1; }
  shell_event window_ready | grep -q '"tray":null' || { echo "a tray without the tray library: $(shell_event window_ready)" >&2; return 1; }
  shell_event tray_unavailable | grep -q '"level":"warn"' || { echo "the missing tray library was not reported" >&2; return 1; }
  wait_for 60 "visible window" sh -c "xwininfo -display '$display' -name Brelvo | grep -q 'Map State: IsViewable'"
  local wm_class want_class
  wm_class="$(xprop -display "$display" -name Brelvo WM_CLASS)"
  want_class="$(sed -n 's/^StartupWMClass=//p' /usr/share/applications/app.brelvo.desktop)"
  case "$wm_class" in *"\"$want_class\""*) ;; *) echo "window class $wm_class, the menu entry says $want_class" >&2; return 1 ;; esac
  # The installed backend, spawned by the shell.
  shell_event sidecar_spawned | grep -q "\"backend\":\"sidecar:$app_dir/brelvo-backend\"" ||
    { echo "the shell spawned another backend: $(shell_event sidecar_spawned)" >&2; return 1; }
  wait_for 60 "backend runtime info" test -s "$data/backend-runtime.json"
  # The second start's socket lies in the runtime folder, the web view's caches with the caches.
  wait_for 60 "instance socket" test -S "$w/run/app.brelvo.desktop/instance.sock"
  [ ! -e "$data/instance.sock" ] && [ ! -e "$data/webview/cache" ] ||
    { echo "the socket or the web view's caches lie in the data folder: $(ls "$data" "$data/webview")" >&2; return 1; }
  local info
  info="$(python3 -c 'import json,sys; i=json.load(open(sys.argv[1])); print(i["pid"], i["port"], i["token"])' \
    "$data/backend-runtime.json")"
  read -r backend port token <<<"$info"
  [ "$(readlink "/proc/$backend/exe")" = "$app_dir/brelvo-backend" ] || { echo "backend $backend is not $app_dir's" >&2; return 1; }
  [ "$(ps -o ppid= -p "$backend" | tr -d ' ')" = "$desktop" ] || { echo "backend $backend is not the program's child" >&2; return 1; }
  # /health through the shell: the backend's only client on this loopback is the shell's proxy,
  # which sends the bearer token with every request (the page's own connections are barred by
  # its content security policy).
  health_answered() {
    tcpdump -r "$w/lo.pcap" -n -tt -A "tcp port $port" 2>/dev/null | awk -v port="$port" -v token="$token" '
      / IP [0-9.]+ > [0-9.]+: / { ts = $1; n = split($3, s, "."); from = s[n]; n = split($5, d, "."); to = d[n]; sub(":", "", to); next }
      to == port && /GET \/health HTTP\/1\.1/ { get[from] = 1 }
      to == port && get[from] && index($0, "Authorization: Bearer " token) { asked[from] = 1 }
      from == port && asked[to] && /HTTP\/1\.1 200 / { answered[to] = 1 }
      from == port && answered[to] && /"ok": ?true/ && first == "" { first = ts }
      END { if (first != "") print first }'
  }
  health_seen() { [ -n "$(health_answered)" ]; }
  wait_for 120 "healthy /health answer through the shell" health_seen
  local answered
  answered="$(health_answered)"
  echo "== start of the installed program to the first /health answered through the shell: $(python3 -c "print(f'{$answered - $started:.2f}')") s"
  # Speaker separation: available, and loaded from the installed folder.
  python3 - "$port" "$token" <<'PY' || return 1
import json, sys, urllib.request
port, token = sys.argv[1:3]
request = urllib.request.Request(f"http://127.0.0.1:{port}/config/storage", headers={"Authorization": f"Bearer {token}"})
ready = json.load(urllib.request.urlopen(request, timeout=60))["diarization_available"]
if ready.get("ok") is not True:
    sys.exit(f"speaker separation unavailable: {ready}")
PY
  grep -q " $app_dir/libsherpa-onnx-c-api.so$" "/proc/$backend/maps" ||
    { echo "the speaker-separation library was not loaded from $app_dir" >&2; return 1; }
  # A normal stop: the program ends with status 0 and takes its backend along (a guard ends a hang).
  kill -TERM "$desktop"
  (sleep 120 && kill -KILL "$desktop") 2>/dev/null &
  local guard=$! status=0
  wait "$desktop" || status=$?
  kill "$guard" 2>/dev/null || true
  [ "$status" = 0 ] || { echo "brelvo-desktop ended with status $status" >&2; return 1; }
  ! kill -0 "$backend" 2>/dev/null || { echo "the backend outlived the program" >&2; return 1; }
  [ ! -e "$data/backend-runtime.json" ] || { echo "the stopped backend's runtime info (its token) is left" >&2; return 1; }
  echo "== the installed program (no recommended package, no tray library) opened its window, spawned $app_dir/brelvo-backend, answered /health through the shell and loaded $app_dir/libsherpa-onnx-c-api.so"
}
unshare --mount --net --propagation private bash -c "$(declare -f run_installed); run_installed \"\$@\"" _ \
  "$root" "$work" "$app_dir" || fail "the installed program failed its checks (logs: see above)"

DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -qq "$package" >/dev/null
installed=0
left=()
while read -r f; do
  if [ -e "$f" ] || [ -L "$f" ]; then left+=("$f"); fi
done <"$work/files"
[ "${#left[@]}" = 0 ] || fail "removing the package left: ${left[*]}"
echo "== removed: none of the package's $(wc -l <"$work/files") files is left"
