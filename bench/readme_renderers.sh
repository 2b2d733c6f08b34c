#!/usr/bin/env bash
# The pathological README corpus (readme_corpus.sh) at 100 KiB, 512 KiB (the largest README the
# package page renders) and 1 MiB (SIZES="..." for others) through both candidate
# renderers as their libraries render (readme_renderers.cpp, built here once per renderer) and
# through the package page's own bounded renderer (pelk-bench-readme). Prints one table per size:
# best of three milliseconds and HTML bytes. Needs libcmark-gfm-dev, libcmark-gfm-extensions-dev
# and libmd4c-html0-dev (scripts/install-deps.sh bench). Pinned to one core: CORE=N (default 4).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
core=${CORE:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

g++ -O2 -std=c++2b -DREADMES_WITH_CMARK_GFM "$here/readme_renderers.cpp" -o "$work/cmark-gfm" \
  -lcmark-gfm-extensions -lcmark-gfm
g++ -O2 -std=c++2b -DREADMES_WITH_MD4C "$here/readme_renderers.cpp" -o "$work/md4c" -lmd4c-html -lmd4c
source "$root/scripts/lib/builds.sh"
configure_test_build >/dev/null
taskset -c 4-14 cmake --build "$root/build/test" --target pelk-bench-readme >/dev/null
bounded=$(find "$root/build/test" -name pelk-bench-readme -type f | head -1)

for size in ${SIZES:-100K 512K 1M}; do
  "$here/readme_corpus.sh" "$work/$size" "$size" >/dev/null
  echo "### $size per input"
  echo
  echo "| input | cmark-gfm ms | cmark-gfm HTML bytes | md4c ms | md4c HTML bytes | pelk ms | pelk outcome |"
  echo "|---|---|---|---|---|---|---|"
  for file in "$work/$size"/*.md; do
    # cmark-gfm needs minutes for some 1 MiB inputs: 300 s at most each.
    gfm=$(timeout 300 taskset -c "$core" "$work/cmark-gfm" "$file" || printf 'x\tx\tx\t>300000\t?')
    md4c=$(taskset -c "$core" "$work/md4c" "$file")
    pelk=$(taskset -c "$core" "$bounded" "$file")
    printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$(basename "$file" .md)" \
      "$(cut -f4 <<<"$gfm")" "$(cut -f5 <<<"$gfm")" "$(cut -f4 <<<"$md4c")" "$(cut -f5 <<<"$md4c")" \
      "$(cut -f4 <<<"$pelk")" "$(cut -f5 <<<"$pelk")"
  done
  echo
done
