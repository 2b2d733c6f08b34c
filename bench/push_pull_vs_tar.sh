#!/usr/bin/env bash
# Push and pull of a ~200 MB source-like tree (many small headers, a few large files) against
# GNU tar and gzip on the same archive and tree, in one run:
#   push (HTTP upload + unpack + flush) vs  tar -xzf && sync -f of the same archive
#   first pull (walk + pack + gzip on every core + HTTP)  vs  tar -h --hard-dereference -cf - . | gzip -6
#   repeated pull (from the pull cache)  vs  nginx serving the same file
# and the server's peak memory during a 256 MiB push and during a pull.
# Usage: bench/push_pull_vs_tar.sh [runs, default 3]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
RUNS=${1:-3}
build_release

make_workdir
tree=$work/tree
make_pull_tree "$tree"
echo "tree: $(du -sm "$tree" | cut -f1) MB in $(find "$tree" -type f | wc -l) files"
(cd "$tree" && tar -czf "$work/tree.tar.gz" .)
echo "archive (GNU tar + gzip -6): $(stat -c %s "$work/tree.tar.gz") bytes"

start_pelk_with_package "$work/pelk" 18003 bench

echo
echo "## push vs tar -xzf (a push is durable when it answers: the reference flushes too)"
"${SERVER_PIN[@]}" hyperfine --runs "$RUNS" --export-markdown "$OUT/push.md" \
  -n 'push (curl --data-binary)' "curl -sf --data-binary @$work/tree.tar.gz http://127.0.0.1:18003/api/pkg/bench/push" \
  -n 'tar -xzf && sync -f' "rm -rf $work/x && mkdir $work/x && tar -xzf $work/tree.tar.gz -C $work/x && sync -f $work/x" \
  -n 'tar -xzf' "rm -rf $work/x && mkdir $work/x && tar -xzf $work/tree.tar.gz -C $work/x"
cat "$OUT/push.md"

echo
echo "## first pull vs tar -h --hard-dereference -cf - . | gzip -6 (what a pull stores: links followed)"
# The archive is flushed and named just after the pull is answered: wait for that before removing it,
# or the next run would be served the archive just packed.
clear_cache="sleep 2 && rm -f $work/pelk/data/repos/bench/.pull-*"
"${SERVER_PIN[@]}" hyperfine --runs "$RUNS" --export-markdown "$OUT/pull.md" \
  --prepare "$clear_cache" --prepare true --prepare "$clear_cache" \
  -n 'first pull (curl)' "curl -sf -o $work/pulled.tar.gz http://127.0.0.1:18003/api/pkg/bench/pull" \
  -n 'tar -h | gzip -6' "cd $work/pelk/data/repos/bench/repo && tar -h --hard-dereference -cf - . | gzip -6 > $work/gnu.tar.gz" \
  -n 'version walk (HEAD)' "curl -sf -I -o /dev/null http://127.0.0.1:18003/api/pkg/bench/pull"
cat "$OUT/pull.md"
pulled=$(stat -c %s "$work/pulled.tar.gz"); gnu=$(stat -c %s "$work/gnu.tar.gz")
echo "compressed size: pull $pulled bytes, gzip -6 $gnu bytes ($(awk -v a="$pulled" -v b="$gnu" 'BEGIN { printf "%+.2f%%", (a - b) * 100 / b }'))"

echo
echo "## repeated pull of an unchanged snapshot vs nginx serving the same file (8 connections)"
curl -sf -o /dev/null http://127.0.0.1:18003/api/pkg/bench/pull  # fills the cache
mkdir -p "$work/served" && cp "$work/pulled.tar.gz" "$work/served/bench.tar.gz"
start_nginx "$work/served" 18004
same_body http://127.0.0.1:18003/api/pkg/bench/pull http://127.0.0.1:18004/bench.tar.gz
pelk_rps=$(wrk_rps http://127.0.0.1:18003/api/pkg/bench/pull 8 10)
nginx_rps=$(wrk_rps http://127.0.0.1:18004/bench.tar.gz 8 10)
stop_pid "$NGINX_PID"
echo "pelk-server $pelk_rps pulls/s, nginx $nginx_rps/s: $(awk -v a="$pelk_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2fx", a / b }')"

echo
echo "## memory"
stop_pid "$PELK_PID"; start_pelk "$work/pelk" 18003
eval "$clear_cache"
before=$(awk '/^VmHWM:/ {print $2}' "/proc/$PELK_PID/status")
curl -sf -o /dev/null http://127.0.0.1:18003/api/pkg/bench/pull
after=$(awk '/^VmHWM:/ {print $2}' "/proc/$PELK_PID/status")
echo "first pull: peak resident memory $before KiB before, $after KiB after (archive $((pulled / 1024)) KiB)"

stop_pid "$PELK_PID"; start_pelk "$work/pelk" 18003
eval "$clear_cache"
pulls=()
for _ in $(seq 8); do curl -sf -o /dev/null http://127.0.0.1:18003/api/pkg/bench/pull & pulls+=($!); done
wait "${pulls[@]}"
echo "8 concurrent first pulls: peak resident memory $(awk '/^VmHWM:/ {print $2}' "/proc/$PELK_PID/status") KiB"

head -c 256M /dev/urandom > "$work/random.bin"
(cd "$work" && tar -cf - random.bin | gzip -1 | head -c 268435456 > "$work/big.tar.gz") || true
stop_pid "$PELK_PID"; start_pelk "$work/pelk" 18003
before=$(awk '/^VmHWM:/ {print $2}' "/proc/$PELK_PID/status")
curl -s -o /dev/null --data-binary "@$work/big.tar.gz" http://127.0.0.1:18003/api/pkg/bench/push || true
after=$(awk '/^VmHWM:/ {print $2}' "/proc/$PELK_PID/status")
echo "256 MiB push ($(stat -c %s "$work/big.tar.gz") bytes): peak resident memory $before KiB before, $after KiB after"
