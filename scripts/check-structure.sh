#!/usr/bin/env bash
# Checks the shape of the backend's code, one message per violation, and fails when there is any:
#   includes   only app.cpp includes server/app.h; a routes_*.cpp includes server/http.h, at most
#              one service header (<area>/<name>_service.h of assistant/ or backend/) and standard
#              headers; no loop of includes between the folders of assistant/ (each loop tsort
#              finds is named); only assistant/services/ and backend/ include "services/..."
#   length     by ctags: p90 of function length in backend/server at most 30 lines, and no
#              function over 100 lines in backend/, assistant/ or desktop/shell/
#   lambdas    no route lambda (passed to router.get/post/put/patch/del/add, or in a table entry
#              naming an HTTP method) over 20 lines
#   catches    no empty `catch (...) {}` without a comment inside it
# Files whose first line begins with "// Generated" are left out of the length rule.
# Usage: scripts/check-structure.sh [repository folder]
set -euo pipefail

root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

P90_LIMIT=30
FUNCTION_LIMIT=100
ROUTE_LAMBDA_LIMIT=20

if ! ctags --version 2>/dev/null | grep -q 'Universal Ctags'; then
  echo "check-structure: universal-ctags is needed (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

violations=0
report() {
  echo "$1"
  violations=$((violations + 1))
}

cpp_files() {
  local roots=()
  for r in "$@"; do [ -e "$r" ] && roots+=("$r"); done
  [ "${#roots[@]}" -gt 0 ] || return 0
  find "${roots[@]}" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.cc' \) \
    -not -path '*/node_modules/*' -not -path '*/build/*' -not -path 'tests/structure/*' | LC_ALL=C sort
}

# Includes. Each rule reads all its files in one process: under load, a process per file made
# this check take minutes.
while IFS=: read -r file line _; do
  report "includes: $file:$line: includes server/app.h (only app.cpp may)"
done < <(cpp_files backend/server | grep -vx backend/server/app.cpp |
  xargs -r grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"server/app\.h"' || true)

for file in backend/server/routes_*.cpp; do
  [ -e "$file" ] || continue
  services=0
  while IFS=: read -r line text; do
    header="$(sed -E 's/.*"([^"]*)".*/\1/' <<<"$text")"
    if [ "$header" = server/http.h ]; then
      continue
    elif [[ "$header" =~ ^[a-z0-9_]+/[a-z0-9_]+_service\.h$ ]] && [ -f "assistant/$header" -o -f "backend/$header" ]; then
      services=$((services + 1))
      if [ "$services" -gt 1 ]; then
        report "includes: $file:$line: includes a second service header \"$header\" (one service per routes file)"
      fi
    else
      report "includes: $file:$line: includes \"$header\" (a routes file includes server/http.h and its service header only)"
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done

# Loops between the folders of assistant/: a file of one folder including "<other folder>/..." is
# an edge; tsort names a loop each time it has to break one.
folder_edges() {
  cpp_files assistant | xargs -r awk '
    match($0, /^[ \t]*#[ \t]*include[ \t]*"[a-z0-9_]+\//) {
      to = substr($0, RSTART, RLENGTH); sub(/.*"/, "", to); sub(/\/$/, "", to)
      split(FILENAME, part, "/")
      if (to != part[2]) print part[2], to
    }' | LC_ALL=C sort -u | while read -r from to; do
    if [ -d "assistant/$to" ]; then echo "$from $to"; fi
  done
}
edges="$(folder_edges)"
if [ -n "$edges" ]; then
  while IFS= read -r loop; do
    report "includes: assistant/: folders include each other in a loop: $loop"
  done < <(tsort <<<"$edges" 2>&1 >/dev/null | awk '
    function flush() { if (loop != "") print loop " -> " first; loop = "" }
    /input contains a loop:$/ { flush(); next }
    /^tsort: [a-z0-9_]+$/ { if (loop == "") { first = $2; loop = $2 } else loop = loop " -> " $2 }
    END { flush() }')
fi

while IFS=: read -r file line _; do
  report "includes: $file:$line: includes \"services/...\" (only assistant/services/ and backend/ may)"
done < <(cpp_files assistant desktop/shell | grep -v '^assistant/services/' |
  xargs -r grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"services/' || true)

# Function length.
# "start end name file" for every function definition ctags finds; lambdas (its "__anon"
# entries) are left to the lambda rule.
function_spans() {
  local files=()
  while IFS= read -r f; do
    files+=("$f")
  done < <(cpp_files "$@" | xargs -r awk 'FNR == 1 { if ($0 !~ /^\/\/ Generated/) print FILENAME; nextfile }')
  [ "${#files[@]}" -gt 0 ] || return 0
  ctags -x --_xformat='%{line} %{end} %{name} %{input}' --kinds-c++=f --languages=C++ --language-force=C++ \
    "${files[@]}" | awk '$3 !~ /^__anon/ && $2 ~ /^[0-9]+$/'
}

server_spans="$(function_spans backend/server)"
if [ -n "$server_spans" ]; then
  read -r count p90 < <(awk '{print $2 - $1 + 1}' <<<"$server_spans" | sort -n |
    awk '{v[NR] = $1} END {k = int(NR * 9 / 10); if (k < NR * 9 / 10) k++; print NR, v[k]}')
  if [ "$p90" -gt "$P90_LIMIT" ]; then
    report "length: backend/server: p90 of function length is $p90 lines over $count functions (at most $P90_LIMIT)"
  fi
fi
while read -r start end name file; do
  length=$((end - start + 1))
  if [ "$length" -gt "$FUNCTION_LIMIT" ]; then
    report "length: $file:$start: $name is $length lines (at most $FUNCTION_LIMIT)"
  fi
done < <(function_spans backend assistant desktop/shell | LC_ALL=C sort -k4,4 -k1,1n)

# Writes each file's code with comments blanked and the insides of literals neutralised (so
# braces in texts do not count), line for line, to stdout; each file opens with a line of "\001"
# and its name.
strip_code() {
  awk '
    FNR == 1 { state = "code"; print "\001" FILENAME }
    {
      out = ""; i = 1; n = length($0)
      while (i <= n) {
        c = substr($0, i, 1); two = substr($0, i, 2)
        if (state == "block") {
          if (two == "*/") { state = "code"; out = out "  "; i += 2 } else { out = out " "; i++ }
        } else if (state == "raw") {
          if (substr($0, i, length(rawend)) == rawend) {
            out = out rawend; i += length(rawend); state = "code"
          } else { out = out "x"; i++ }
        } else if (two == "//") {
          break
        } else if (two == "/*") {
          state = "block"; out = out "  "; i += 2
        } else if (c == "R" && substr($0, i + 1, 1) == "\"" && (i == 1 || substr($0, i - 1, 1) !~ /[A-Za-z0-9_]/)) {
          j = index(substr($0, i + 2), "(")
          delim = substr($0, i + 2, j - 1)
          rawend = ")" delim "\""
          out = out "R\"" delim "("; i += 2 + j; state = "raw"
        } else if (c == "\"" || c == "\047") {
          q = c; out = out q; i++
          while (i <= n) {
            d = substr($0, i, 1)
            if (d == "\\") { out = out "xx"; i += 2; continue }
            if (d == q) break
            out = out (d ~ /[A-Za-z0-9 \/_.-]/ ? d : "x"); i++
          }
          out = out q; i++
        } else {
          out = out c; i++
        }
      }
      print out
    }' "$@"
}

# Route lambdas: a lambda whose statement (the code since the last ";", "{" or "}") calls
# router.<verb>( or names an HTTP method, as a table entry does.
route_lambdas() {
  strip_code "$@" | awk -v limit="$ROUTE_LAMBDA_LIMIT" '
    /^\001/ { if (file != "") scan(); file = substr($0, 2); text = ""; next }
    { text = text $0 "\n" }
    END { if (file != "") scan() }
    function scan() {
      line = 1; depth = 0; seg = ""
      n = length(text)
      for (i = 1; i <= n; i++) {
        c = substr(text, i, 1)
        if (c == "\n") line++
        if (c == "{") {
          depth++; start[depth] = line; route[depth] = 0
          if (seg ~ /\[[^][]*\][ \t\n]*(\([^{};]*\))?[ \t\n]*(mutable)?[ \t\n]*(->[^{};]*)?[ \t\n]*$/ &&
              (seg ~ /router[ \t\n]*(\.|->)[ \t\n]*(get|post|put|patch|del|add)[ \t\n]*\(/ ||
               seg ~ /"(GET|POST|PUT|PATCH|DELETE)"/))
            route[depth] = 1
          seg = ""
        } else if (c == "}") {
          if (depth > 0 && route[depth]) {
            len = line - start[depth] + 1
            if (len > limit)
              printf "lambdas: %s:%d: route lambda is %d lines (at most %d)\n", file, start[depth], len, limit
          }
          if (depth > 0) depth--
          seg = ""
        } else if (c == ";") {
          seg = ""
        } else {
          seg = seg c
        }
      }
    }'
}

backend_files=()
while IFS= read -r file; do backend_files+=("$file"); done < <(cpp_files backend)
if [ "${#backend_files[@]}" -gt 0 ]; then
  while IFS= read -r message; do report "$message"; done < <(route_lambdas "${backend_files[@]}")
fi

# Empty catch-alls: `catch (...) {` closed on its line or on the next non-blank one, with no
# comment between.
while IFS= read -r message; do
  report "$message"
done < <(cpp_files assistant backend desktop/shell tests bench | xargs awk '
  FNR == 1 { pending = 0 }
  pending && /^[ \t]*$/ { next }
  pending && /^[ \t]*\}/ { printf "catches: %s:%d: empty catch (...) without a comment saying why dropping is safe\n", FILENAME, at; pending = 0; next }
  { pending = 0 }
  /catch[ \t]*\([ \t]*\.\.\.[ \t]*\)[ \t]*\{[ \t]*\}/ { printf "catches: %s:%d: empty catch (...) without a comment saying why dropping is safe\n", FILENAME, FNR; next }
  /catch[ \t]*\([ \t]*\.\.\.[ \t]*\)[ \t]*\{[ \t]*$/ { pending = 1; at = FNR }
')

if [ "$violations" -gt 0 ]; then
  echo "check-structure: $violations violation(s)" >&2
  exit 1
fi
echo "check-structure: ok"
