#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the shared layers compiled for Windows, the
# Windows build with its tests under Wine, the unit tests and one end-to-end file under AddressSanitizer and
# UndefinedBehaviorSanitizer, then everything else (the end-to-end tests of the real program under Xvfb among
# them) in an ordinary build.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)

# First the layers both platforms share, compiled for Windows with MinGW-w64 (tests/portable): a GTK, GLib
# or POSIX include there fails here within seconds, before the long builds.
cmake -S tests/portable -B build-portable -G Ninja --toolchain "$PWD/cmake/mingw-w64-x86_64.cmake"
cmake --build build-portable -j "$jobs"

# Windows: kiru.exe, its unit tests and its installer (scripts/build-windows.sh), the tests run under Wine, then
# the installer and the real program under Wine (tests/windows_e2e; the tests that need a screen start their
# own Xvfb).
KIRU_JOBS="$jobs" ./scripts/build-windows.sh
ctest --test-dir build-windows --output-on-failure -L windows
KIRU_WINDOWS_BUILD_DIR="$PWD/build-windows" \
  dbus-run-session -- /usr/bin/python3 -m unittest discover -v -s tests/windows_e2e -p "test_*.py"

cmake -S . -B build-asan -G Ninja -DKIRU_SANITIZE=ON -DKIRU_BUILD_APP=ON -DCMAKE_BUILD_TYPE=Debug -DKIRU_AI_BASE_URL=
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE e2e

# One end-to-end file against the same build, so that the GTK host (the bridge's requests, navigation, the
# window) runs under the sanitizers too. Leaks are not looked for: GTK and WebKit keep much of what they
# allocate until the process ends. Reports go to files beside the build, shown when the run fails.
rm -f build-asan/e2e-sanitizer.*
if ! ASAN_OPTIONS=detect_leaks=0:log_path="$PWD/build-asan/e2e-sanitizer" \
    UBSAN_OPTIONS=print_stacktrace=1:log_path="$PWD/build-asan/e2e-sanitizer" KIRU_BUILD_DIR="$PWD/build-asan" \
    dbus-run-session -- /usr/bin/python3 -m unittest discover -v -s tests/e2e -p test_window.py; then
  cat build-asan/e2e-sanitizer.* 2>/dev/null || true
  exit 1
fi

# The test build talks plain HTTP to 127.0.0.1:18443, where the end-to-end tests start a fake AI service
# (tests/e2e/fake_ai_server.py) or the real kiru-gateway in front of a fake model server
# (tests/e2e/fake_upstream.py). HTTPS is tested by the relay's unit tests, against servers of their own. The
# gateway's own tests ran under the sanitizers above; they are not run twice.
cmake -S . -B build-test -G Ninja -DKIRU_AI_BASE_URL=http://127.0.0.1:18443 -DKIRU_EXTRA_CA_FILE= -DKIRU_BUILD_BENCH=ON
cmake --build build-test -j "$jobs"
ctest --test-dir build-test --output-on-failure -LE "unit|gateway"

# The stream parsers under libFuzzer for a bounded time, in one clang build of their own: Kiru's reply stream
# and the model's stream the gateway reads; then the PNG writer, its files read back with libpng.
cmake -S tests/fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++
cmake --build build-fuzz -j "$jobs"
mkdir -p build-fuzz/corpus build-fuzz/corpus-upstream build-fuzz/corpus-png
build-fuzz/reply_stream_fuzz -max_total_time=30 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  build-fuzz/corpus tests/fuzz/seeds
build-fuzz/upstream_stream_fuzz -max_total_time=30 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  build-fuzz/corpus-upstream tests/fuzz/seeds-upstream
build-fuzz/png_fuzz -max_total_time=20 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  build-fuzz/corpus-png tests/fuzz/seeds-png

# The Debian package: one Release build of kiru and kiru-gateway (build-package), checked with the tools
# distributions use and started from what it holds; where CI=true also installed, used and purged.
./tests/package/test_package.sh
