#!/usr/bin/env bash
# Requests per second of pelk-server against nginx serving the same bytes, for a fixed API
# answer (GET /api/pkg/x/artifact) and a small static file, at 32 and 256 keep-alive
# connections; then pelk-server's resident memory over a 60-second run.
# Usage: bench/http_vs_nginx.sh [seconds per run, default 10]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
SECONDS_PER_RUN=${1:-10}
build_release

make_workdir
mkdir -p "$work/pelk/static" "$work/pelk/templates" "$work/pelk/data/repos" "$work/nginx/api/pkg/x" "$work/nginx/static"
touch "$work/pelk/.env"
cp -r "$REPO/templates/." "$work/pelk/templates/"
printf 'body { margin: 0; color: #222; }\n' > "$work/pelk/static/small.css"
cp "$work/pelk/static/small.css" "$work/nginx/static/small.css"
printf 'Download artifact' > "$work/nginx/api/pkg/x/artifact"

start_pelk "$work/pelk" 18000
start_nginx "$work/nginx" 18080
for path in /api/pkg/x/artifact /static/small.css; do same_body "http://127.0.0.1:18000$path" "http://127.0.0.1:18080$path"; done

printf '| response | connections | pelk-server req/s | nginx req/s | ratio |\n|---|---|---|---|---|\n'
for path in /api/pkg/x/artifact /static/small.css; do
  for connections in 32 256; do
    pelk=$(wrk_rps "http://127.0.0.1:18000$path" "$connections" "$SECONDS_PER_RUN")
    nginx=$(wrk_rps "http://127.0.0.1:18080$path" "$connections" "$SECONDS_PER_RUN")
    ratio=$(awk -v a="$pelk" -v b="$nginx" 'BEGIN { printf "%.2f", a / b }')
    printf '| `GET %s` | %s | %s | %s | %sx |\n' "$path" "$connections" "$pelk" "$nginx" "$ratio"
  done
done

echo
echo "Resident memory of pelk-server during 60 s of GET /api/pkg/x/artifact at 256 connections (KiB):"
"${LOAD_PIN[@]}" wrk -t2 -c256 -d60s http://127.0.0.1:18000/api/pkg/x/artifact >/dev/null 2>&1 &
load=$!
samples=()
for _ in $(seq 12); do sleep 5; samples+=("$(rss_kib "$PELK_PID")"); done
wait "$load" || true
echo "${samples[*]}"
