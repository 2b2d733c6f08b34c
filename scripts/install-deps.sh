#!/usr/bin/env bash
# Installs the Debian 12 packages that pelk-server needs to build, test and benchmark.
# Runs as root on a fresh machine; does nothing when everything is present already.
set -euo pipefail

build_packages=(cmake ninja-build g++ pkg-config
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libtomlplusplus-dev libkainjow-mustache-dev libarchive-dev zlib1g-dev
  libspdlog-dev libfmt-dev libisal-dev libssl-dev prometheus-cpp-dev
  libcurl4-openssl-dev libcli11-dev libmd4c-dev libjs-highlight.js libicu-dev)
# nginx: the whole-system test runs the deployment behind it (deploy/run-local.sh). clang 19 and
# libFuzzer build the fuzz targets (scripts/fuzz.sh); older clang cannot compile libstdc++ 12's
# <expected>. Node.js drives Chromium for the accessibility test (tests/browser).
test_packages=(libgtest-dev libgmock-dev curl tar gzip libarchive-tools chromium git util-linux nginx
  clang-19 libfuzzer-19-dev libclang-rt-19-dev nodejs)
# The README renderer we did not choose, for bench/readme_renderers.sh's comparison.
bench_packages=(wrk hyperfine time procps libcmark-gfm-dev libcmark-gfm-extensions-dev)
# The several-hosts test (tests/cluster/run.sh): a single-node CephFS cluster of plain processes,
# mounted twice with ceph-fuse, with nginx in front of the servers.
cluster_packages=(ceph-mon ceph-mgr ceph-osd ceph-mds ceph-fuse ceph-common nginx python3 tar gzip util-linux)
# The Debian package (scripts/build-deb.sh) and its installation test (scripts/test-deb.sh).
deb_packages=(dpkg-dev file debootstrap util-linux)

wanted=("${build_packages[@]}")
case "${1:-build}" in
  build) ;;
  test) wanted+=("${test_packages[@]}") ;;
  bench) wanted+=("${test_packages[@]}" "${bench_packages[@]}") ;;
  deb) wanted+=("${deb_packages[@]}") ;;
  cluster) wanted+=("${cluster_packages[@]}") ;;
  *) echo "usage: $0 [build|test|bench|deb|cluster]" >&2; exit 2 ;;
esac
# Debian's npm comes as its own package; a nodejs build that bundles npm conflicts with it.
if [ "${1:-build}" = test ] || [ "${1:-build}" = bench ]; then
  command -v npm >/dev/null || wanted+=(npm)
fi

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests' npm packages, at the versions package-lock.json pins, when missing or stale.
# Playwright is told not to fetch a browser of its own: the tests use Debian's chromium.
if [ "${1:-build}" = test ] || [ "${1:-build}" = bench ]; then
  browser_dir="$(dirname "$0")/../tests/browser"
  if ! node "$browser_dir/installed_modules.js" >/dev/null 2>&1; then
    echo "Installing the browser tests' npm packages (npm ci in tests/browser)"
    (cd "$browser_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
  fi
fi
