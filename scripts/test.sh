#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test. Each test starts the
# services it uses (a display, a sound server, the server component) and stops them again.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
# Lint first: clang-format, clang-tidy and node --check, each finding fails the run.
"$top/scripts/lint.sh"
# The page's browser tests drive Debian's Chromium with playwright-core, from the lock file.
npm ci --prefix "$top/app/tests/browser" --no-audit --no-fund --loglevel=error
cd "$top/build"
# The sound tests run real sound servers without real-time priority: on a virtual machine
# whose host takes its CPU away for a moment, the sink itself plays a hole. A test gets up to
# three runs; a fault of ours fails all three. The tests that needed another run are named
# last, so a flaky test is seen rather than hidden.
set +e
ctest --output-on-failure -j "$(nproc)" --timeout 600 --repeat until-pass:3 "$@" 2>&1 | tee ctest.log
status=${PIPESTATUS[0]}
set -e
retried=$(awk '/Test +#[0-9]+: / {
    name = $0; sub(/.*Test +#[0-9]+: /, "", name); sub(/ .*/, "", name)
    if ($0 ~ /\*\*\*/) failed[name] = 1; else if ($0 ~ / Passed /) passed[name] = 1
  }
  END { for (name in failed) if (name in passed) print name }' ctest.log | sort | paste -sd ' ')
echo "Tests that needed another run: ${retried:-none}"
exit "$status"
