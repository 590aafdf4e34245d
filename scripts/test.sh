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

# The test build talks plain HTTP to a fake AI service on 127.0.0.1:18443 that the end-to-end tests start
# (tests/e2e/fake_ai_server.py). HTTPS is tested by the relay's unit tests, against servers of their own.
cmake -S . -B build-test -G Ninja -DKIRU_AI_BASE_URL=http://127.0.0.1:18443 -DKIRU_EXTRA_CA_FILE=
cmake --build build-test -j "$jobs"
ctest --test-dir build-test --output-on-failure -LE unit

# The reply-stream parser under libFuzzer for a bounded time, in a clang build of its own.
cmake -S tests/fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++
cmake --build build-fuzz -j "$jobs"
mkdir -p build-fuzz/corpus
build-fuzz/reply_stream_fuzz -max_total_time=30 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  build-fuzz/corpus tests/fuzz/seeds
