#!/usr/bin/env bash
# Runs a focused scenario (test/fixtures/robust-valgrind.js: open, bind,
# receive, send with waits, close inside callbacks, collect) under valgrind
# memcheck, and fails on any memory error that node.supp does not explain as
# Node's or V8's own. Leaks are not checked: Node does not free everything at
# exit by design. Uses the normal build (build/Release) unless
# TALVORIN_TEST_ADDON names another. Takes about a minute.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
cd "$root"

log="$(mktemp "${TMPDIR:-/tmp}/talvorin-valgrind.XXXXXX")"
trap 'rm -f "$log"' EXIT
status=0
valgrind --tool=memcheck --error-exitcode=99 --leak-check=no \
  --suppressions="$here/node.supp" --num-callers=40 --log-file="$log" \
  node --expose-gc test/fixtures/robust-valgrind.js || status=$?
if [ "$status" -ne 0 ]; then
  cat "$log" >&2
  echo "valgrind: the scenario failed (exit status $status)" >&2
  exit 1
fi
grep 'ERROR SUMMARY' "$log"
