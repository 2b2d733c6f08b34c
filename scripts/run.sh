#!/usr/bin/env bash
# Installs what is missing, builds pelk-server and the pelk client, and starts the server from the
# repository root on 127.0.0.1:8000 (settings: pelk-server.toml, .env, PELK_* variables).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELK_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target pelk-server pelk
mkdir -p data/repos
exec build/release/pelk_server/pelk-server
