#!/usr/bin/env bash
# GET /api/pkg/NAME for a small complete package against nginx serving a static file that holds
# the same JSON, at 32 and 256 keep-alive connections; then pelk-server's resident memory over
# a 60-second run. pelk-server keeps the answer while the package's files keep their stamps:
# a request then looks at the snapshot directory, Pelk.toml and Package.toml (three stat calls).
# Usage: bench/api_vs_nginx.sh [seconds per run, default 10]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
SECONDS_PER_RUN=${1:-10}
build_release

make_workdir
mkdir -p "$work/pelk/static" "$work/pelk/data/repos/demo/repo/src" "$work/nginx/api/pkg"
touch "$work/pelk/.env"
cp -r "$REPO/templates" "$work/pelk/templates"
cat > "$work/pelk/data/repos/demo/repo/Pelk.toml" <<'TOML'
name = "demo"
description = "A small package for the benchmark"
remote_url = "https://example.org/demo.git"
[[binaries]]
name = "demo"
path = "bin/demo"
TOML
printf 'int main() { return 0; }\n' > "$work/pelk/data/repos/demo/repo/src/main.c"
printf '# demo\n' > "$work/pelk/data/repos/demo/repo/README.md"
printf 'id = "demo"\nlatest_build_date = "2026-12-01"\nlatest_build_status = "success"\nlatest_build_id = "41"\n' \
  > "$work/pelk/data/repos/demo/Package.toml"
# Answers are kept only from files changed two seconds or more before: measure that state.
sleep 2

start_pelk "$work/pelk" 18001
curl -sf http://127.0.0.1:18001/api/pkg/demo > "$work/nginx/api/pkg/demo.json"
# nginx serves the same bytes at the same path, with the same content type.
start_nginx "$work/nginx" 18081 \
  'location = /api/pkg/demo { default_type application/json; try_files /api/pkg/demo.json =404; }'
same_body http://127.0.0.1:18001/api/pkg/demo http://127.0.0.1:18081/api/pkg/demo

printf '| connections | pelk-server req/s | nginx req/s | ratio |\n|---|---|---|---|\n'
for connections in 32 256; do
  pelk=$(wrk_rps http://127.0.0.1:18001/api/pkg/demo "$connections" "$SECONDS_PER_RUN")
  nginx=$(wrk_rps http://127.0.0.1:18081/api/pkg/demo "$connections" "$SECONDS_PER_RUN")
  ratio=$(awk -v a="$pelk" -v b="$nginx" 'BEGIN { printf "%.2f", a / b }')
  printf '| %s | %s | %s | %sx |\n' "$connections" "$pelk" "$nginx" "$ratio"
done

echo
echo "Resident memory of pelk-server during 60 s of GET /api/pkg/demo at 256 connections (KiB, every 5 s):"
"${LOAD_PIN[@]}" wrk -t2 -c256 -d60s http://127.0.0.1:18001/api/pkg/demo >/dev/null 2>&1 &
load=$!
samples=()
for _ in $(seq 12); do sleep 5; samples+=("$(rss_kib "$PELK_PID")"); done
wait "$load" || true
echo "${samples[*]}"
