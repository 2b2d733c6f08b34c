#!/usr/bin/env bash
# Installs what is missing, then tests two builds of pelk-server with CTest (scripts/lib/builds.sh):
#   1. build/test, optimised (g++): the whole suite;
#   2. build/sanitize (clang 19, AddressSanitizer, UndefinedBehaviorSanitizer, leak checks and
#      fuzzing coverage): the whole suite again, then every fuzz target for 20 seconds
#      (scripts/fuzz.sh, on the same build).
# Prints each step's time and the total; stops at the first step that fails.
# --cluster: then the several-hosts test on a real CephFS cluster (tests/cluster/run.sh, root).
set -euo pipefail
cluster=0
for argument in "$@"; do
  case "$argument" in
    --cluster) cluster=1 ;;
    *) echo "usage: $0 [--cluster]" >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."
source scripts/lib/builds.sh
started=$SECONDS

step() {
  local name=$1; shift
  local step_started=$SECONDS
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - step_started)) s"
}

# Two tests per core: most whole-server tests spend much of their time waiting on the server.
jobs=$(( $(nproc) * 2 ))
run_suite() {
  ctest --test-dir "$1" --output-on-failure --timeout 600 -j"$jobs"
}

step "install" scripts/install-deps.sh test
step "optimised build" bash -c 'source scripts/lib/builds.sh && configure_test_build && cmake --build build/test'
step "optimised suite" run_suite build/test
step "sanitizer build" bash -c 'source scripts/lib/builds.sh && configure_sanitize_build && cmake --build build/sanitize'
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
step "sanitizer suite" run_suite build/sanitize
step "fuzzing" scripts/fuzz.sh 20
# A run in which the throw-away cluster itself failed (exit 75: it did not start, or a ceph-fuse
# mount wedged) says nothing about the server: it is repeated once.
several_hosts() {
  local status=0
  tests/cluster/run.sh || status=$?
  if ((status == 75)); then
    echo "== the cluster itself failed: once more"
    status=0
    tests/cluster/run.sh || status=$?
  fi
  return "$status"
}
if ((cluster)); then step "several hosts on CephFS" several_hosts; fi
echo "== all steps passed in $((SECONDS - started)) s"
