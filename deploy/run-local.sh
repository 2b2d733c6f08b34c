#!/usr/bin/env bash
# Runs the production topology on this machine, as the current user: three pelk-server processes
# sharing one data directory, behind nginx configured from deploy/nginx.conf. Everything lives in
# a work directory (a fresh temporary one unless --workdir is given): the servers' working
# directory, the data directory (unless --data is given), nginx's prefix, pid file and logs.
# Prints the URL, then serves until Ctrl-C or SIGTERM, and stops every process it started.
#
#   deploy/run-local.sh --port 18080    (the binary of scripts/run.sh, or --binary PATH)
#
# PELK_* variables in the environment reach every pelk-server process (PELK_ATOMIC_EXCHANGE=false,
# PELK_LOG_LEVEL=normal, ...).
set -euo pipefail

usage() {
  cat >&2 <<USAGE
usage: $0 [--binary PATH] [--port BASE] [--data DIR] [--workdir DIR]
  --binary PATH   the pelk-server executable (default: build/release/pelk_server/pelk-server,
                  which scripts/run.sh builds)
  --port BASE     nginx listens on 127.0.0.1:BASE, the servers on BASE+1 to BASE+3 (default 18080)
  --data DIR      the shared data directory (default WORKDIR/data)
  --workdir DIR   where configuration, logs and pid files go; kept at exit (default: a temporary
                  directory, removed at exit)
USAGE
  exit 2
}

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
binary="" base_port=18080 data="" workdir="" own_workdir=0
while (($#)); do
  case "$1" in
    --binary) binary=${2:-}; shift 2 ;;
    --port) base_port=${2:-}; shift 2 ;;
    --data) data=${2:-}; shift 2 ;;
    --workdir) workdir=${2:-}; shift 2 ;;
    -h|--help) usage ;;
    *) echo "unknown option: $1" >&2; usage ;;
  esac
done
binary=${binary:-$REPO/build/release/pelk_server/pelk-server}
[[ "$base_port" =~ ^[0-9]+$ ]] && ((base_port > 0 && base_port + 3 <= 65535)) || { echo "bad --port: $base_port" >&2; exit 2; }
binary=$(realpath "$binary")
[ -x "$binary" ] || { echo "not an executable: $binary" >&2; exit 2; }
command -v nginx >/dev/null || { echo "nginx is not installed (apt-get install nginx)" >&2; exit 2; }

if [ -z "$workdir" ]; then
  workdir=$(mktemp -d "${TMPDIR:-/tmp}/pelk-local.XXXXXX")
  own_workdir=1
fi
mkdir -p "$workdir"
workdir=$(realpath "$workdir")
data=$(realpath -m "${data:-$workdir/data}")
mkdir -p "$data/repos"

pids=()
stop_all() {
  trap - EXIT INT TERM
  # nginx first, so that no request reaches a server that is going away (SIGQUIT: it finishes
  # the requests it carries); then the servers, which finish theirs on SIGTERM.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    if ((i == 3)); then kill -QUIT "${pids[i]}" 2>/dev/null || true; else kill -TERM "${pids[i]}" 2>/dev/null || true; fi
  done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if ((own_workdir)); then rm -rf "$workdir"; fi
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

wait_for_port() {
  local port=$1 pid=$2
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { echo "process $pid exited before listening on $port" >&2; return 1; }
    sleep 0.05
  done
  echo "nothing listens on port $port" >&2
  return 1
}

# The servers' working directory: what the service's working directory holds.
server_dir=$workdir/server
mkdir -p "$server_dir"
[ -e "$server_dir/.env" ] || : >"$server_dir/.env"
for asset in static templates; do
  [ -e "$server_dir/$asset" ] || ln -s "$REPO/$asset" "$server_dir/$asset"
done

for i in 1 2 3; do
  port=$((base_port + i))
  (cd "$server_dir" && PELK_PORT=$port PELK_ADDRESS=127.0.0.1 PELK_TRUSTED_PROXIES='["127.0.0.1"]' \
    PELK_ACCESS_LOG_FILE="$workdir/pelk-$port.access.log" exec env "\$DATA_DIR=$data" "$binary") \
    >>"$workdir/pelk-$port.log" 2>&1 &
  pids+=($!)
done

# nginx's prefix: the site file from deploy/nginx.conf with this run's ports, inside a main file
# that keeps the pid file, logs and temporary files in the prefix.
prefix=$workdir/nginx
mkdir -p "$prefix/logs" "$prefix/temp"
sed -e "s/127\.0\.0\.1:8001\([^0-9]\)/127.0.0.1:$((base_port + 1))\1/" \
    -e "s/127\.0\.0\.1:8002\([^0-9]\)/127.0.0.1:$((base_port + 2))\1/" \
    -e "s/127\.0\.0\.1:8003\([^0-9]\)/127.0.0.1:$((base_port + 3))\1/" \
    -e "s/^\(\s*\)listen 80;/\1listen 127.0.0.1:$base_port;/" \
    -e "/^\s*listen \[::\]:80;/d" \
    "$REPO/deploy/nginx.conf" >"$prefix/pelk-server.conf"
for port in "$base_port" $((base_port + 1)) $((base_port + 2)) $((base_port + 3)); do
  grep -q "127\.0\.0\.1:$port[^0-9]" "$prefix/pelk-server.conf" ||
    { echo "deploy/nginx.conf no longer has the ports this script rewrites (80, 8001-8003)" >&2; exit 1; }
done
user_line=""
# Run as root, nginx would hand its workers to "nobody", who cannot enter this work directory.
if [ "$(id -u)" -eq 0 ]; then user_line="user root;"; fi
cat >"$prefix/nginx.conf" <<CONF
$user_line
worker_processes 2;
daemon off;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  access_log $prefix/logs/access.log;
  client_body_temp_path $prefix/temp/body;
  proxy_temp_path $prefix/temp/proxy;
  fastcgi_temp_path $prefix/temp/fastcgi;
  uwsgi_temp_path $prefix/temp/uwsgi;
  scgi_temp_path $prefix/temp/scgi;
  include $prefix/pelk-server.conf;
}
CONF
nginx -p "$prefix" -e "$prefix/logs/error.log" -c "$prefix/nginx.conf" -t -q
nginx -p "$prefix" -e "$prefix/logs/error.log" -c "$prefix/nginx.conf" &
pids+=($!)

for i in 0 1 2; do wait_for_port $((base_port + 1 + i)) "${pids[i]}"; done
wait_for_port "$base_port" "${pids[3]}"
echo "pelk-server processes ${pids[*]:0:3} on ports $((base_port + 1))-$((base_port + 3)), nginx ${pids[3]}"
echo "data directory: $data"
echo "work directory: $workdir"
echo "Serving on http://127.0.0.1:$base_port/"
# Serves until a signal, or until every process has exited.
wait
