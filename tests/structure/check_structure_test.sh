#!/usr/bin/env bash
# The structure check on two small trees: `good` breaks no rule (texts, characters and comments
# holding braces, a route lambda of exactly the limit, a generated table), `bad` breaks each rule
# once or more, and every violation is named as expected_bad.txt says.
set -uo pipefail
script="$1"
here="$(cd "$(dirname "$0")" && pwd)"

if ! ctags --version 2>/dev/null | grep -q 'Universal Ctags'; then
  if [ "${CI:-}" = true ]; then
    echo "CI=true: universal-ctags is missing" >&2
    exit 1
  fi
  echo "[  SKIPPED ] check-structure needs universal-ctags (0 ms)"
  exit 77
fi

failed=0
out="$(bash "$script" "$here/good" 2>&1)"
rc=$?
if [ "$rc" -ne 0 ] || [ "$out" != "check-structure: ok" ]; then
  echo "good tree: exit $rc, expected 0 and no violation:"
  echo "$out"
  failed=1
fi

out="$(bash "$script" "$here/bad" 2>/dev/null)"
rc=$?
if [ "$rc" -ne 1 ]; then
  echo "bad tree: exit $rc, expected 1"
  failed=1
fi
if ! diff -u "$here/expected_bad.txt" <(printf '%s\n' "$out"); then
  echo "bad tree: the violations differ from expected_bad.txt (above)"
  failed=1
fi
exit "$failed"
