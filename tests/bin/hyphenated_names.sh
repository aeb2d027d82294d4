#!/usr/bin/env bash
# The console programs answer to the hyphenated names their usage lines and
# hints print, and the index program's closing hint runs as typed.
# Usage: hyphenated_names.sh <bin dir> <rulebook pdf>
set -u
bin=$1
pdf=$2
export PATH="$bin:$PATH" NO_COLOR=1
unset TOMEVA_LOG
fail() { echo "FAIL: $*"; exit 1; }

for name in tomeva-index tomeva-query tomeva-extract-test tomeva-ocr-test; do
  [ -x "$bin/$name" ] || fail "no $name in $bin"
  "$name" --help 2>&1 | grep -q "^Usage: $name " || fail "$name --help does not print its usage"
done

tmp=$(mktemp -d)
trap 'kill "$fake" 2>/dev/null; rm -rf "$tmp"' EXIT
fake_ollama >"$tmp/url" &
fake=$!
# Its address, once printed, or nothing when it ended first.
while [ ! -s "$tmp/url" ] && kill -0 "$fake" 2>/dev/null; do sleep 0.1; done
url=$(head -1 "$tmp/url")
[ -n "$url" ] || fail "the fake model server gave no address"

tomeva-index --pdf "$pdf" --db "$tmp/rules.db" --ollama "$url" >"$tmp/index.out" 2>&1 || fail "tomeva-index failed: $(cat "$tmp/index.out")"
hint=$(grep -A1 'Ready to query:' "$tmp/index.out" | tail -1 | sed 's/^ *//')
case $hint in tomeva-query\ *) ;; *) fail "no query hint: $hint" ;; esac
# The hint asks the default model server, which may not run here: the
# program starts, reads its arguments and names the question.
out=$(sh -c "$hint" 2>&1)
echo "$out" | grep -q '^  Query: your question$' || fail "the hint did not run as typed: $out"
echo "1 passed, 0 failed"
