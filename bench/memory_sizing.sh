#!/usr/bin/env bash
# Memory figures for sizing a deployment, read from /proc/PID/status of one pelk-server: resident
# memory (VmRSS) at rest and with 1,000 idle keep-alive connections, and the peak (VmHWM) during
# 8 concurrent pushes of a 40 MB archive, 8 concurrent first pulls (each packs its snapshot) and 8
# concurrent cached pulls. Each phase starts a fresh process on the same data directory, so that
# memory one phase left to the allocator does not hide the next phase's.
#   bench/memory_sizing.sh                      builds the release binary first
#   PELK_BIN=build/pelk_server/pelk-server bench/memory_sizing.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"
[ -n "${PELK_BIN:-}" ] || build_release
PELK_BIN=$(realpath "$PELK_BIN")
make_workdir
port=${PORT:-18190}
dir=$work/server
mkdir -p "$dir/static" "$dir/data/repos"
touch "$dir/.env"
cp -r "$REPO/templates" "$dir/templates"
# Idle connections stay open for keep_alive seconds: long enough to count them.
export PELK_KEEP_ALIVE=300
[ "$(ulimit -n)" = unlimited ] || (( $(ulimit -n) >= 4096 )) || ulimit -n 4096
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
fresh_server() {
  stop_pid "${PELK_PID:-}"
  start_pelk "$dir" "$port"
  sleep 1
  at_rest=$(rss_kib "$PELK_PID")
}
fresh_server
echo "at rest: VmRSS $at_rest KiB"

# 1,000 connections that each made one request and now sit idle in keep-alive.
python3 - "$port" "$PELK_PID" "$at_rest" <<'PY'
import resource, socket, sys, time
port, pid, at_rest = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
connections = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /packages HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    connections.append(s)
for s in connections:
    data = b""
    while b"</html>" not in data:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("a connection closed early")
        data += chunk
time.sleep(1)
rss = int([l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS:")][0])
print(f"1,000 idle keep-alive connections: VmRSS {rss} KiB, {(rss - at_rest) * 1024 / 1000 / 1024:.1f} KiB each")
for s in connections:
    s.close()
PY
sleep 1

# A 40 MB archive that does not compress: ten 4 MB files of random bytes.
tree=$work/tree
mkdir -p "$tree"
printf 'name = "big"\ndescription = "sizing"\n' >"$tree/Pelk.toml"
for i in $(seq 10); do head -c 4M /dev/urandom >"$tree/blob-$i.bin"; done
tar -C "$tree" -czf "$work/big.tar.gz" .
echo "archive: $(($(stat -c %s "$work/big.tar.gz") / 1024)) KiB"
for i in $(seq 8); do
  curl -sf -X POST "http://127.0.0.1:$port/api/pkg" -d "{\"name\":\"big$i\"}" >/dev/null
  printf 'id = "big%s"\n' "$i" >"$dir/data/repos/big$i/Package.toml"
done

# peak LABEL COMMAND: runs COMMAND 1 to COMMAND 8 at once on a fresh server and reports the peak
# above its resting memory.
peak() {
  local label=$1; shift
  fresh_server
  local pids=()
  for i in $(seq 8); do "$@" "$i" & pids+=($!); done
  for pid in "${pids[@]}"; do wait "$pid"; done
  local high
  high=$(hwm_kib "$PELK_PID")
  echo "$label: VmRSS $at_rest KiB at rest, peak VmHWM $high KiB, $(((high - at_rest) / 8)) KiB each"
}
push() { curl -sf --data-binary @"$work/big.tar.gz" "http://127.0.0.1:$port/api/pkg/big$1/push" >/dev/null; }
pull() { curl -sf -o /dev/null "http://127.0.0.1:$port/api/pkg/big$1/pull"; }
peak "8 concurrent pushes of the 40 MB archive" push
peak "8 concurrent first pulls (each packs)" pull
peak "8 concurrent cached pulls" pull
echo "after: VmRSS $(rss_kib "$PELK_PID") KiB"
