#!/usr/bin/env bash
# Installs the Debian package on a fresh Debian 12 system and serves pages from it: builds the
# package (scripts/build-deb.sh), makes a minimal bookworm root with debootstrap in a temporary
# directory, installs the package there with apt (its postinst makes the user and the working
# directory), then runs the service's own command line (User, WorkingDirectory, Environment and
# ExecStart of pelk-server.service) in a chroot and asks it for pages over loopback. systemd is
# not booted in the chroot: the unit's command runs as systemd would run it. Needs root and
# Debian's mirror; removes everything it made.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "run as root: it uses debootstrap and chroot" >&2; exit 2; }
deb=$(scripts/build-deb.sh | tail -n 1)
port=${PORT:-18900}

root=$(mktemp -d /tmp/pelk-deb-root.XXXXXX)
chmod 755 "$root"  # the root of the new system, which its users must be able to enter
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  umount "$root/proc" 2>/dev/null || true
  umount "$root/dev" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

echo "== a fresh Debian 12 root in $root"
debootstrap --variant=minbase --include=ca-certificates bookworm "$root" http://deb.debian.org/debian >/dev/null
echo 'deb http://deb.debian.org/debian bookworm main' >"$root/etc/apt/sources.list"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
cp "$deb" "$root/tmp/"

echo "== apt install $(basename "$deb")"
chroot "$root" sh -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /tmp/$(basename "$deb")" >/dev/null

unit="$root/usr/lib/systemd/system/pelk-server.service"
value() { sed -n "s/^$1=//p" "$unit"; }
user=$(value User)
workdir=$(value WorkingDirectory)
exec_start=$(value ExecStart)
mapfile -t environment < <(value Environment)
echo "== the unit's command: cd $workdir && $exec_start as $user"
chroot "$root" runuser -u "$user" -- sh -c 'cd "$1" && shift && exec env "$@"' sh "$workdir" \
  "${environment[@]}" PELK_PORT="$port" "$exec_start" &
server_pid=$!

base="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -fs "$base/healthz" >/dev/null && break; sleep 0.1; done
check() {  # check WHAT EXPECTED COMMAND...
  local what=$1 expected=$2; shift 2
  local got
  got=$("$@")
  if [ "$got" != "$expected" ]; then echo "FAILED: $what: got $got, expected $expected" >&2; exit 1; fi
  echo "ok: $what"
}
check "readiness" '{"ready":true}' curl -fs "$base/readyz"
check "package list page" 200 curl -s -o /dev/null -w '%{http_code}' "$base/packages"
check "create" 200 curl -s -o /dev/null -w '%{http_code}' -X POST "$base/api/pkg" -d '{"name": "hello"}'
check "package directory in /var/lib/pelk-server/data" yes \
  sh -c "test -d '$root/var/lib/pelk-server/data/repos/hello' && echo yes"
check "static files" 200 curl -s -o /dev/null -w '%{http_code}' "$base/static/pelk.css"
check "pelk runs" yes sh -c "chroot '$root' /usr/bin/pelk --help >/dev/null 2>&1 && echo yes"
check "pelk-server --version" "pelk-server $(sed -n 's/^project(pelk_server VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" \
  chroot "$root" /usr/bin/pelk-server --version
echo "== the package installs and serves on a fresh Debian 12 system"
