#!/usr/bin/env bash
# Stored versions on the ~200 MB benchmark tree (Boost's headers, two 16 MB text files, two links):
#   disk: ten versions, each changing 1% of the files, against one version (du counts a file
#         stored once for several versions once);
#   push: each of those pushes with history on (hashing while unpacking, linking unchanged files,
#         keeping the replaced tree) against the same pushes to a server with history off;
#   pull: the first (packing) and the repeated (cached) pull of an older version against those of
#         the current one;
#   list: GET /api/pkg/NAME/versions at 100 versions.
# Usage: bench/version_history.sh [versions, default 10]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
VERSIONS=${1:-10}
build_release

make_workdir
tree=$work/tree
make_link_tree "$tree"
files=$(find "$tree" -type f | sort)
count=$(echo "$files" | wc -l)
echo "tree: $(du -sm "$tree" | cut -f1) MB in $count files; each version changes $((count / 100)) of them"

# Archives of the versions: version 1 is the tree; each next one appends a line to 1% of the
# files (the others keep their bytes and times, as a checkout that touched them would).
for v in $(seq 1 "$VERSIONS"); do
  if [ "$v" -gt 1 ]; then
    echo "$files" | awk -v v="$v" -v n="$count" 'NR % 100 == v % 100' | head -n $((count / 100)) |
      while read -r f; do echo "// version $v" >> "$f"; done
  fi
  (cd "$tree" && tar -cf - . | gzip -1 > "$work/v$v.tar.gz")
done

# push_all DIR PORT HISTORY [GAP]: pushes every version, one line of seconds per push, GAP seconds
# apart. A replaced tree is removed in the background 2 s after its push (with history on, the
# tree of the version kept compact): pushed back to back, a push overlaps the removal of the tree
# before the last, and measures it too.
push_all() {
  local dir=$1 port=$2 history=$3 gap=${4:-0}
  PELK_HISTORY=$history
  export PELK_HISTORY
  start_pelk_with_package "$dir" "$port" bench >/dev/null
  for v in $(seq 1 "$VERSIONS"); do
    curl -sf -o /dev/null -w '%{time_total}\n' --data-binary @"$work/v$v.tar.gz" \
      "http://127.0.0.1:$port/api/pkg/bench/push"
    sleep "$gap"
  done
}
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

echo
echo "## disk and push time"
push_all "$work/off-back-to-back" 18014 "{keep = 0}" > "$OUT/push-off-back-to-back.txt"
stop_pid "$PELK_PID"
push_all "$work/on-back-to-back" 18015 "{keep = $VERSIONS}" > "$OUT/push-on-back-to-back.txt"
stop_pid "$PELK_PID"
rm -rf "$work/off-back-to-back" "$work/on-back-to-back"
push_all "$work/off" 18011 "{keep = 0}" 3 > "$OUT/push-off.txt"
stop_pid "$PELK_PID"
push_all "$work/on" 18012 "{keep = $VERSIONS}" 3 > "$OUT/push-on.txt"
# Replaced trees are removed in the background once no reader can be in them (2 s): the disk is
# measured after that.
for _ in $(seq 60); do
  ls -d "$work"/off/data/repos/bench/.repo-old-* "$work"/on/data/repos/bench/.repo-old-* >/dev/null 2>&1 || break
  sleep 0.5
done
# One version: the history-off server's snapshot.
one=$(du -s --block-size=1 "$work/off/data/repos/bench/repo" | cut -f1)
all=$(du -s --block-size=1 "$work/on/data/repos/bench" | cut -f1)
manifests=$(du -c --block-size=1 "$work"/on/data/repos/bench/.versions/*/manifest.gz | tail -1 | cut -f1)
directories=$(find "$work/on/data/repos/bench" -type d | wc -l)
directory_bytes=$(find "$work/on/data/repos/bench" -type d -printf '%b\n' | awk '{ s += $1 * 512 } END { print s }')
listed=$(curl -sf http://127.0.0.1:18012/api/pkg/bench/versions | grep -o '"id"' | wc -l)
echo "one version (history off): $one bytes; $listed versions: $all bytes: $(awk -v a="$all" -v b="$one" 'BEGIN { printf "%.3fx", a / b }')"
echo "  of which manifests $manifests bytes, $directories directories $directory_bytes bytes"
# The first push has nothing to link to; the later ones are what history costs per push.
off=$(tail -n +2 "$OUT/push-off.txt" | median)
on=$(tail -n +2 "$OUT/push-on.txt" | median)
echo "push, median of pushes 2..$VERSIONS, 3 s apart: history off ${off}s, on ${on}s: $(awk -v a="$on" -v b="$off" 'BEGIN { printf "%.3fx", a / b }')"
off=$(tail -n +2 "$OUT/push-off-back-to-back.txt" | median)
on=$(tail -n +2 "$OUT/push-on-back-to-back.txt" | median)
echo "push, median of pushes 2..$VERSIONS, back to back: history off ${off}s, on ${on}s: $(awk -v a="$on" -v b="$off" 'BEGIN { printf "%.3fx", a / b }')"
first_off=$(head -1 "$OUT/push-off.txt"); first_on=$(head -1 "$OUT/push-on.txt")
echo "first push (nothing to link to): off ${first_off}s, on ${first_on}s: $(awk -v a="$first_on" -v b="$first_off" 'BEGIN { printf "%.3fx", a / b }')"


echo
echo "## push at the retention limit (each push removes the oldest version)"
stop_pid "$PELK_PID"
keep=$(((VERSIONS + 1) / 2))
push_all "$work/limit" 18016 "{keep = $keep}" 3 > "$OUT/push-limit.txt"
stop_pid "$PELK_PID"
limit=$(tail -n +$((keep + 2)) "$OUT/push-limit.txt" | median)
off=$(tail -n +$((keep + 2)) "$OUT/push-off.txt" | median)
echo "keep = $keep, median of pushes $((keep + 2))..$VERSIONS, 3 s apart: history off ${off}s, at the limit ${limit}s: $(awk -v a="$limit" -v b="$off" 'BEGIN { printf "%.3fx", a / b }')"
rm -rf "$work/limit"
PELK_HISTORY="{keep = $VERSIONS}"
start_pelk "$work/on" 18012

echo
echo "## pull of an older version vs the current one"
ids=$(curl -sf http://127.0.0.1:18012/api/pkg/bench/versions | grep -o '"id":"[0-9a-f]*"' | cut -d'"' -f4)
older=$(echo "$ids" | sed -n 2p)
base=http://127.0.0.1:18012/api/pkg/bench
time_pull() { curl -sf -o /dev/null -w '%{time_total}\n' "$1"; }
current_first=$(time_pull "$base/pull"); older_first=$(time_pull "$base/versions/$older/pull")
sleep 2  # both archives are named just after their pulls end
current_cached=$(for _ in $(seq 9); do time_pull "$base/pull"; done | median)
older_cached=$(for _ in $(seq 9); do time_pull "$base/versions/$older/pull"; done | median)
echo "first pull: current ${current_first}s, older ${older_first}s: $(awk -v a="$older_first" -v b="$current_first" 'BEGIN { printf "%.3fx", a / b }')"
echo "cached pull (median of 9): current ${current_cached}s, older ${older_cached}s: $(awk -v a="$older_cached" -v b="$current_cached" 'BEGIN { printf "%.3fx", a / b }')"
stop_pid "$PELK_PID"

echo
echo "## version list at 100 versions"
mkdir -p "$work/small"
printf 'name = "bench"\n' > "$work/small/Pelk.toml"
PELK_HISTORY="{keep = 100}"
start_pelk_with_package "$work/list" 18013 bench >/dev/null
for v in $(seq 1 100); do
  echo "$v" > "$work/small/n.txt"
  (cd "$work/small" && tar -czf "$work/small.tar.gz" .)
  curl -sf -o /dev/null --data-binary @"$work/small.tar.gz" http://127.0.0.1:18013/api/pkg/bench/push
done
echo "versions listed: $(curl -sf http://127.0.0.1:18013/api/pkg/bench/versions | grep -o '"id"' | wc -l)"
list_ms=$(for _ in $(seq 50); do curl -sf -o /dev/null -w '%{time_total}\n' http://127.0.0.1:18013/api/pkg/bench/versions; done |
  median | awk '{ printf "%.2f", $1 * 1000 }')
echo "GET versions, median of 50 (curl, new connection each): $list_ms ms"
