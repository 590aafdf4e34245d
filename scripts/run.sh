#!/usr/bin/env bash
# Installs what is missing, builds Kiru and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DKIRU_BUILD_TESTS=OFF
cmake --build build --target kiru
exec ./build/kiru
