#!/usr/bin/env bash
# The repeated pull of an unchanged snapshot alone, in rounds: the tree of push_pull_vs_tar.sh is
# pushed once and pulled once (which fills the pull cache), then each round runs wrk with 8
# connections for SECONDS against pelk-server's pull and against nginx serving the same archive as
# a file, in turn, so that both see the same load from the rest of the machine. Prints every
# round and the median and spread of the ratio.
# Usage: bench/repeated_pull.sh [rounds, default 5] [seconds, default 5]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ROUNDS=${1:-5}
SECONDS_EACH=${2:-5}
build_release

make_workdir
tree=$work/tree
make_pull_tree "$tree"
(cd "$tree" && tar -czf "$work/tree.tar.gz" .)

start_pelk_with_package "$work/pelk" 18013 bench
curl -sf --data-binary "@$work/tree.tar.gz" http://127.0.0.1:18013/api/pkg/bench/push
curl -sf -o "$work/pulled.tar.gz" http://127.0.0.1:18013/api/pkg/bench/pull  # fills the cache
sleep 2  # the archive is named just after the pull is answered
mkdir -p "$work/served" && cp "$work/pulled.tar.gz" "$work/served/bench.tar.gz"
start_nginx "$work/served" 18014
same_body http://127.0.0.1:18013/api/pkg/bench/pull http://127.0.0.1:18014/bench.tar.gz
echo "archive: $(stat -c %s "$work/pulled.tar.gz") bytes; $ROUNDS rounds of ${SECONDS_EACH} s, 8 connections"

ratios=()
echo "| round | pelk-server pulls/s | nginx pulls/s | ratio |"
echo "|---|---|---|---|"
for round in $(seq "$ROUNDS"); do
  pelk_rps=$(wrk_rps http://127.0.0.1:18013/api/pkg/bench/pull 8 "$SECONDS_EACH")
  nginx_rps=$(wrk_rps http://127.0.0.1:18014/bench.tar.gz 8 "$SECONDS_EACH")
  ratio=$(awk -v a="$pelk_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", a / b }')
  ratios+=("$ratio")
  echo "| $round | $pelk_rps | $nginx_rps | ${ratio}x |"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ r[NR] = $1 } END {
  median = (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
  printf "ratio: median %.2fx, min %.2fx, max %.2fx\n", median, r[1], r[NR] }'
