#!/usr/bin/env bash
# Several pelk-server hosts on one CephFS (tests/cluster/several_hosts.py): installs Debian's ceph
# packages when missing, builds the server when it is not built, then runs the test, which starts
# a single-node cluster as plain processes under a work directory, mounts it twice with ceph-fuse,
# drives three servers behind nginx, and stops and removes everything it started, by PID.
# Needs root (FUSE mounts) and about 1 GiB of memory; takes about a minute and a half after the
# install.
#
#   tests/cluster/run.sh [--binary PATH] [--mix-seconds N] [--coherence-rounds N] [--workdir DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$SECONDS

[ "$(id -u)" -eq 0 ] || { echo "tests/cluster/run.sh mounts FUSE file systems: run it as root" >&2; exit 2; }
[ -c /dev/fuse ] || { echo "no /dev/fuse: ceph-fuse cannot mount here" >&2; exit 2; }

install_started=$SECONDS
scripts/install-deps.sh cluster
echo "== install: $((SECONDS - install_started)) s"

binary=build/test/pelk_server/pelk-server
for ((i = 1; i <= $#; i++)); do
  if [ "${!i}" = --binary ]; then next=$((i + 1)); binary=${!next}; fi
done
if [ ! -x "$binary" ] && [ "$binary" = build/test/pelk_server/pelk-server ]; then
  build_started=$SECONDS
  bash -c 'source scripts/lib/builds.sh && configure_test_build && cmake --build build/test --target pelk-server'
  echo "== build: $((SECONDS - build_started)) s"
fi

# A last resort beside the test's own watchdog: SIGTERM makes it stop and remove what it
# started; a test stuck even in that is killed 60 s later.
status=0
timeout --signal=TERM --kill-after=60 900 python3 tests/cluster/several_hosts.py --binary "$binary" "$@" || status=$?
echo "== several hosts: $((SECONDS - started)) s in all"
exit "$status"
