#!/usr/bin/env bash
# What metrics and access control cost: GET /api/pkg/NAME and the small fixed answer
# (GET /api/pkg/NAME/artifact) at 32 keep-alive connections, against one server with neither,
# one with metrics (the default), and one with metrics, tokens and `auth.read` (every request
# checks its token). The three run one after the other, in rounds, and each figure is the median
# of its rounds.
# Usage: bench/overhead.sh [seconds per run, default 10] [rounds, default 3]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
SECONDS_PER_RUN=${1:-10}
ROUNDS=${2:-3}
build_release

make_workdir
mkdir -p "$work/pelk/static" "$work/pelk/data/repos/demo/repo"
touch "$work/pelk/.env"
cp -r "$REPO/templates" "$work/pelk/templates"
printf 'name = "demo"\ndescription = "A small package for the benchmark"\n' > "$work/pelk/data/repos/demo/repo/Pelk.toml"
printf 'id = "demo"\nlatest_build_status = "success"\n' > "$work/pelk/data/repos/demo/Package.toml"
TOKEN=bench-token
DIGEST=$(printf %s "$TOKEN" | sha256sum | cut -d' ' -f1)

declare -A env_of=(
  [plain]="PELK_METRICS=false"
  [metrics]="PELK_METRICS=true"
  [auth]="PELK_METRICS=true PELK_AUTH={read=true,tokens=[{name=\"bench\",sha256=\"$DIGEST\"}]}"
)
declare -A figures
for round in $(seq "$ROUNDS"); do
  for setup in plain metrics auth; do
    (cd "$work/pelk" && env ${env_of[$setup]} PELK_PORT=18101 PELK_LOG_LEVEL=critical "$PELK_BIN" >"$OUT/pelk.log" 2>&1) &
    PELK_PID=$!
    wait_for_port 18101
    for path in /api/pkg/demo /api/pkg/demo/artifact; do
      rps=$(wrk_rps "http://127.0.0.1:18101$path" 32 "$SECONDS_PER_RUN" -H "Authorization: Bearer $TOKEN")
      figures[$setup$path]+="$rps "
    done
    stop_pid "$PELK_PID"
    PELK_PID=
  done
done

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
printf '| route | neither req/s | metrics req/s | metrics + auth.read req/s | metrics / neither | auth / neither |\n'
printf '|---|---|---|---|---|---|\n'
for path in /api/pkg/demo /api/pkg/demo/artifact; do
  plain=$(echo "${figures[plain$path]}" | median)
  metrics=$(echo "${figures[metrics$path]}" | median)
  auth=$(echo "${figures[auth$path]}" | median)
  printf '| %s | %s | %s | %s | %s | %s |\n' "$path" "$plain" "$metrics" "$auth" \
    "$(awk -v a="$metrics" -v b="$plain" 'BEGIN { printf "%.3f", a / b }')" \
    "$(awk -v a="$auth" -v b="$plain" 'BEGIN { printf "%.3f", a / b }')"
done
