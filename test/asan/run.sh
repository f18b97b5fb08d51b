#!/usr/bin/env bash
# Builds the add-on with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole suite against that build, with the sanitizer runtimes
# preloaded into Node (which is not instrumented itself). Run through
# `npm run test:asan`, which puts node-gyp on the PATH.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

# Against the running Node's headers, as the package's own build finds them
# (npm's nodedir, else those beside node), so that it builds offline.
nodedir="$(node "$root/scripts/build.js" nodedir)"
if [ -z "$nodedir" ]; then
  echo "test:asan: no Node.js headers beside $(command -v node): set npm's nodedir" >&2
  exit 1
fi
# Incremental, and serialised so that parallel runs do not build at once.
(
  cd "$here"
  flock 9
  [ -f build/Makefile ] || node-gyp configure --loglevel=warn --nodedir="$nodedir"
  node-gyp build --loglevel=warn --nodedir="$nodedir"
) 9>"${TMPDIR:-/tmp}/talvorin-asan-build.lock"

export TALVORIN_TEST_ADDON="$here/build/Release/talvorin.node"
export LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
# Node itself leaks by design at exit; errors of ours abort the run.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"

cd "$root"
node test/run.js "$@"
