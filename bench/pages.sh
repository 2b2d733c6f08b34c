#!/usr/bin/env bash
# The package list with 100, 1,000 and 10,000 packages against a plain loop that lists the
# same directory and reads and parses the same Pelk.toml files; and the package page against
# nginx serving the same rendered page as a static file, at 32 and 256 connections; and the file
# view of a 1 MiB source file against nginx serving that rendered page, at 32 connections.
# Usage: bench/pages.sh [seconds per run, default 10]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
SECONDS_PER_RUN=${1:-10}
build_release
cmake --build "$REPO/build/release" --target pelk-bench-list-loop >/dev/null
LOOP=$REPO/build/release/bench/pelk-bench-list-loop

make_workdir

make_packages() {  # DIR COUNT
  mkdir -p "$1/data/repos" "$1/static"
  touch "$1/.env"
  cp -r "$REPO/templates" "$1/templates"
  cp -r "$REPO/static/." "$1/static/"
  for i in $(seq "$2"); do
    mkdir -p "$1/data/repos/pkg$i/repo"
    printf 'name = "pkg%s"\ndescription = "Package number %s of the benchmark"\n[[binaries]]\nname = "tool%s"\npath = "bin/tool%s"\n' \
      "$i" "$i" "$i" "$i" > "$1/data/repos/pkg$i/repo/Pelk.toml"
  done
}

# Mean latency in milliseconds of one connection asking again and again.
latency_ms() {
  wrk -t1 -c1 -d"$2"s --latency "$1" 2>/dev/null | awk '/^    Latency/ {
    v = $2; if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v) } else { sub(/s/, "", v); v *= 1000 }
    print v }'
}

# The search folds and matches every package's names and description: "number 5" matches about
# one package in ten, ranked, of which the first page shows a hundred.
printf '| packages | GET /packages ms | GET /packages?q=number+5 ms | plain loop ms | page / loop | search / loop |\n|---|---|---|---|---|---|\n'
for count in 100 1000 10000; do
  dir=$work/list-$count
  make_packages "$dir" "$count"
  start_pelk "$dir" 18002
  page=$(latency_ms http://127.0.0.1:18002/packages "$SECONDS_PER_RUN")
  search=$(latency_ms "http://127.0.0.1:18002/packages?q=number+5" "$SECONDS_PER_RUN")
  stop_pid "$PELK_PID"
  passes=$((200000 / count))
  loop=$("$LOOP" "$dir/data" "$passes")
  ratio=$(awk -v a="$page" -v b="$loop" 'BEGIN { printf "%.2f", a / b }')
  search_ratio=$(awk -v a="$search" -v b="$loop" 'BEGIN { printf "%.2f", a / b }')
  printf '| %s | %s | %s | %s | %sx | %sx |\n' "$count" "$page" "$search" "$loop" "$ratio" "$search_ratio"
done

echo
dir=$work/list-100
printf 'id = "pkg7"\nlatest_build_date = "2026-12-01"\nlatest_build_status = "success"\nlatest_build_id = "41"\n' \
  > "$dir/data/repos/pkg7/Package.toml"
printf '# pkg7\n' > "$dir/data/repos/pkg7/repo/README.md"
# A 1 MiB C source file: 16,384 lines of 64 bytes.
mkdir -p "$dir/data/repos/pkg7/repo/src"
for i in $(seq 16384); do printf 'static int value_%05d = %05d; /* a line of the benchmark */  \n' "$i" "$i"; done |
  head -c 1048576 > "$dir/data/repos/pkg7/repo/src/big.c"
# Pages are kept rendered only from files changed two seconds or more before: measure that state.
sleep 2
start_pelk "$dir" 18002
mkdir -p "$work/nginx/packages"
curl -sf http://127.0.0.1:18002/packages/pkg7 > "$work/nginx/packages/pkg7.html"
curl -sf http://127.0.0.1:18002/packages/pkg7/files/src/big.c > "$work/nginx/packages/big.c.html"
start_nginx "$work/nginx" 18082 \
  'location = /packages/pkg7 { default_type "text/html; charset=utf-8"; try_files /packages/pkg7.html =404; }
   location = /packages/pkg7/files/src/big.c { default_type "text/html; charset=utf-8"; try_files /packages/big.c.html =404; }'
same_body http://127.0.0.1:18002/packages/pkg7 http://127.0.0.1:18082/packages/pkg7
printf '| connections | GET /packages/pkg7 pelk-server req/s | nginx req/s | ratio |\n|---|---|---|---|\n'
for connections in 32 256; do
  pelk=$(wrk_rps http://127.0.0.1:18002/packages/pkg7 "$connections" "$SECONDS_PER_RUN")
  nginx=$(wrk_rps http://127.0.0.1:18082/packages/pkg7 "$connections" "$SECONDS_PER_RUN")
  ratio=$(awk -v a="$pelk" -v b="$nginx" 'BEGIN { printf "%.2f", a / b }')
  printf '| %s | %s | %s | %sx |\n' "$connections" "$pelk" "$nginx" "$ratio"
done

echo
same_body http://127.0.0.1:18002/packages/pkg7/files/src/big.c http://127.0.0.1:18082/packages/pkg7/files/src/big.c
printf '| connections | GET /packages/pkg7/files/src/big.c (1 MiB) pelk-server req/s | nginx req/s | ratio |\n|---|---|---|---|\n'
pelk=$(wrk_rps http://127.0.0.1:18002/packages/pkg7/files/src/big.c 32 "$SECONDS_PER_RUN")
nginx=$(wrk_rps http://127.0.0.1:18082/packages/pkg7/files/src/big.c 32 "$SECONDS_PER_RUN")
ratio=$(awk -v a="$pelk" -v b="$nginx" 'BEGIN { printf "%.2f", a / b }')
printf '| 32 | %s | %s | %sx |\n' "$pelk" "$nginx" "$ratio"
