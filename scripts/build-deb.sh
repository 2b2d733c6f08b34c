#!/usr/bin/env bash
# Builds the Debian package of pelk-server and pelk (cmake/PelkPackage.cmake) into build/deb:
# build/deb/pelk-server_VERSION_ARCH.deb. Install it with: apt install ./build/deb/pelk-server_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh deb
cmake -S . -B build/deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELK_BUILD_TESTS=OFF >/dev/null
cmake --build build/deb
(cd build/deb && cpack -G DEB >/dev/null)
ls build/deb/pelk-server_*.deb
