#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit tests under AddressSanitizer
# and UndefinedBehaviorSanitizer, then everything else (the end-to-end tests of the real program under Xvfb
# among them) in an ordinary build.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build-asan -G Ninja -DKIRU_SANITIZE=ON -DKIRU_BUILD_APP=OFF -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

cmake -S . -B build-test -G Ninja
cmake --build build-test -j "$jobs"
ctest --test-dir build-test --output-on-failure -LE unit
