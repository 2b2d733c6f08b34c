#!/usr/bin/env bash
# Push of an archive whose 20,000 empty files alternate between two 1,000-level directories
# (l/l/.../l and r/r/.../r, file members only), against tar -xzf of the same archive: unpacking
# should cost what the archive's bytes cost, not the depth squared for every member.
# Usage: bench/deep_paths_vs_tar.sh [runs, default 5] [members, default 20000] [depth, default 1000]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
RUNS=${1:-5}
MEMBERS=${2:-20000}
DEPTH=${3:-1000}
build_release

make_workdir
python3 - "$work/deep.tar.gz" "$MEMBERS" "$DEPTH" <<'PY'
import io, sys, tarfile
path, members, depth = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
branches = ["/".join([letter] * depth) for letter in ("l", "r")]
with tarfile.open(path, "w:gz", format=tarfile.GNU_FORMAT) as tar:
    config = b'name = "bench"\n'
    info = tarfile.TarInfo("Pelk.toml")
    info.size = len(config)
    tar.addfile(info, io.BytesIO(config))
    for i in range(members):
        tar.addfile(tarfile.TarInfo(f"{branches[i % 2]}/f{i}"))
PY
echo "archive: $MEMBERS members in two $DEPTH-level directories, $(stat -c %s "$work/deep.tar.gz") bytes"

start_pelk_with_package "$work/pelk" 18004 bench

echo
echo "## push vs tar -xzf"
"${SERVER_PIN[@]}" hyperfine --runs "$RUNS" --export-markdown "$OUT/deep.md" \
  -n 'push (curl --data-binary)' "curl -sf --data-binary @$work/deep.tar.gz http://127.0.0.1:18004/api/pkg/bench/push" \
  -n 'tar -xzf' "rm -rf $work/x && mkdir $work/x && tar -xzf $work/deep.tar.gz -C $work/x"
cat "$OUT/deep.md"
