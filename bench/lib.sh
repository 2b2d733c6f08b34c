# Shared helpers for the benchmarks: build the release binary, start pelk-server and nginx on
# loopback ports, and read a process's resident memory. Sourced, not run.

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT=${OUT:-$REPO/bench/out}
mkdir -p "$OUT"

# On a machine with more cores than the figures are meant for, SERVER_CPUS (a taskset list such
# as 4-5) holds pelk-server, nginx and the commands hyperfine times, and LOAD_CPUS holds wrk, so
# that both servers get the same cores and the load does not take them. Unset, everything shares
# the machine's cores.
SERVER_PIN=()
LOAD_PIN=()
[ -n "${SERVER_CPUS:-}" ] && SERVER_PIN=(taskset -c "$SERVER_CPUS")
[ -n "${LOAD_CPUS:-}" ] && LOAD_PIN=(taskset -c "$LOAD_CPUS")

# build_release [TARGET...]: the release build of the given targets (default pelk-server).
build_release() {
  "$REPO/scripts/install-deps.sh" bench >/dev/null
  cmake -S "$REPO" -B "$REPO/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELK_BUILD_TESTS=OFF >/dev/null
  cmake --build "$REPO/build/release" --target "${@:-pelk-server}" >/dev/null
  PELK_BIN=$REPO/build/release/pelk_server/pelk-server
}

# make_link_tree DIR: the ~200 MB source-like tree (Boost's headers, two 16 MB text files), with
# two symbolic links (a directory of 11 MB and a file) that a pull follows.
make_link_tree() {
  local tree=$1
  mkdir -p "$tree"
  cp -r /usr/include/boost "$tree/boost"
  for i in 1 2; do head -c 12M /dev/urandom | base64 > "$tree/large-$i.txt"; done
  printf 'name = "bench"\ndescription = "benchmark tree"\n' > "$tree/Pelk.toml"
  ln -s boost/preprocessor "$tree/preprocessor_link"
  ln -s boost/version.hpp "$tree/version.hpp"
}

# make_pull_tree DIR: the ~200 MB source-like tree of the push and pull benchmarks (Boost's
# headers, two 16 MB text files), with a link to a file and one to a directory, both followed by a
# pull.
make_pull_tree() {
  local tree=$1
  mkdir -p "$tree"
  cp -r /usr/include/boost "$tree/boost"
  for i in 1 2; do head -c 12M /dev/urandom | base64 > "$tree/large-$i.txt"; done
  ln -s large-1.txt "$tree/large-link.txt" && ln -s boost/json "$tree/json-link"
  printf 'name = "bench"\ndescription = "benchmark tree"\n' > "$tree/Pelk.toml"
}

# start_pelk WORKDIR PORT: runs pelk-server in WORKDIR (which needs .env, static/, templates/).
start_pelk() {
  local dir=$1 port=$2
  (cd "$dir" && PELK_PORT=$port PELK_LOG_LEVEL=critical exec "${SERVER_PIN[@]}" "$PELK_BIN" >"$OUT/pelk.log" 2>&1) &
  PELK_PID=$!
  wait_for_port "$port"
}

# start_pelk_with_package WORKDIR PORT NAME: a deployment in WORKDIR (empty static/, the
# repository's templates) served on PORT, with the package NAME created through the API and its
# Package.toml written, ready for pushes.
start_pelk_with_package() {
  local dir=$1 port=$2 name=$3
  mkdir -p "$dir/static" "$dir/data/repos"
  touch "$dir/.env"
  cp -r "$REPO/templates" "$dir/templates"
  start_pelk "$dir" "$port"
  curl -sf -X POST "http://127.0.0.1:$port/api/pkg" -d "{\"name\":\"$name\"}"
  printf 'id = "%s"\n' "$name" > "$dir/data/repos/$name/Package.toml"
}

# start_nginx ROOT PORT [DIRECTIVES]: serves ROOT as static files with nginx, two worker
# processes; DIRECTIVES go into the server block. nginx's workers run as an unprivileged
# user: ROOT and its parents must be readable by everyone.
start_nginx() {
  local root=$1 port=$2 extra=${3:-} conf=$OUT/nginx.conf
  chmod -R a+rX "$root" && chmod a+x "$(dirname "$root")"
  cat >"$conf" <<CONF
worker_processes 2;
pid $OUT/nginx.pid;
error_log $OUT/nginx-error.log;
daemon off;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$port; root $root; $extra }
}
CONF
  "${SERVER_PIN[@]}" nginx -c "$conf" &
  NGINX_PID=$!
  wait_for_port "$port"
}

# same_body URL1 URL2: stops the benchmark unless both answer 200 with the same bytes.
same_body() {
  cmp <(curl -sf "$1") <(curl -sf "$2") || { echo "the two servers do not answer alike: $1 $2" >&2; exit 1; }
}

wait_for_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# wrk_rps URL CONNECTIONS SECONDS [WRK OPTIONS...]: prints requests per second.
wrk_rps() {
  "${LOAD_PIN[@]}" wrk -t2 -c"$2" -d"$3"s "${@:4}" "$1" 2>/dev/null | awk '/^Requests\/sec:/ {print $2}'
}

# make_workdir: a fresh temporary directory in $work, removed at exit together with the servers
# the script started.
make_workdir() {
  work=$(mktemp -d)
  trap 'stop_pid "${PELK_PID:-}"; stop_pid "${NGINX_PID:-}"; rm -rf "$work"' EXIT
}

stop_pid() { [ -n "${1:-}" ] && kill "$1" 2>/dev/null && wait "$1" 2>/dev/null || true; }
