#!/usr/bin/env bash
# The pack of a pull, without HTTP, against what stores the same members: GNU tar following links
# (symbolic and hard) piped into gzip -6, on the ~200 MB tree with symbolic links.
#   pelk-bench-pack TREE FILE          (deflate on every core)
#   pelk-bench-pack TREE FILE 1        (one deflate thread: the same bytes)
#   tar -h --hard-dereference -cf - . | gzip -6
# Then the compressed sizes, and checks that the archive is whole: the same bytes for 1 and all
# threads, gzip -t, and GNU tar and bsdtar list as many members as the reference holds.
# Usage: bench/pack.sh [runs, default 5]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
RUNS=${1:-5}
build_release pelk-bench-pack
PACK=$REPO/build/release/bench/pelk-bench-pack

make_workdir
tree=$work/tree
make_link_tree "$tree"
echo "tree: $(du -smL "$tree" | cut -f1) MB in $(find -L "$tree" -type f | wc -l) files"

echo
echo "## pack vs tar -h --hard-dereference | gzip -6"
"${SERVER_PIN[@]}" hyperfine --warmup 1 --runs "$RUNS" --export-markdown "$OUT/pack.md" --export-json "$OUT/pack.json" \
  -n 'pelk-bench-pack (all cores)' "$PACK $tree $work/ours.tar.gz" \
  -n 'pelk-bench-pack (1 thread)' "$PACK $tree $work/ours-1.tar.gz 1" \
  -n 'tar -h --hard-dereference | gzip -6' \
  "cd $tree && tar -h --hard-dereference -cf - . | gzip -6 > $work/reference.tar.gz"
cat "$OUT/pack.md"
python3 - "$OUT/pack.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
ours = results["pelk-bench-pack (all cores)"]["mean"]
reference = results["tar -h --hard-dereference | gzip -6"]["mean"]
print(f"time: pack {ours:.3f} s, reference {reference:.3f} s: {ours / reference:.2f}x (mean; median "
      f"{results['pelk-bench-pack (all cores)']['median'] / results['tar -h --hard-dereference | gzip -6']['median']:.2f}x)")
PY
ours=$(stat -c %s "$work/ours.tar.gz"); reference=$(stat -c %s "$work/reference.tar.gz")
echo "compressed size: pack $ours bytes, reference $reference bytes ($(awk -v a="$ours" -v b="$reference" 'BEGIN { printf "%+.2f%%", (a - b) * 100 / b }'))"

cmp "$work/ours.tar.gz" "$work/ours-1.tar.gz" || { echo "1 thread and all cores differ" >&2; exit 1; }
gzip -t "$work/ours.tar.gz"
expected=$(tar -tzf "$work/reference.tar.gz" | wc -l)
for lister in "tar -tzf" "bsdtar -tzf"; do
  listed=$($lister "$work/ours.tar.gz" | wc -l)
  [ "$listed" -eq "$expected" ] || { echo "$lister lists $listed members, the reference $expected" >&2; exit 1; }
done
echo "checks: same bytes on 1 thread and all cores; gzip -t passes; GNU tar and bsdtar list $expected members"
