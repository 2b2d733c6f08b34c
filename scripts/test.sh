#!/usr/bin/env bash
# Installs what is missing, builds pelk-server twice (optimised, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite against each build with CTest, then
# fuzzes every parser of outside input for 20 seconds each (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DPELK_WERROR=ON "$@" >/dev/null
  cmake --build "$dir"
  ctest --test-dir "$dir" --output-on-failure --timeout 600 -j2
}

run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1 run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DPELK_SANITIZE=ON
scripts/fuzz.sh 20
