#!/usr/bin/env bash
# Builds Kiru for Windows 10 and 11 (x64) on Debian 12: kiru.exe with WebView2Loader.dll beside it, the unit
# tests, and the installer, all in build-windows/ (cross-built with MinGW-w64; cmake/windows.cmake):
#   ./scripts/build-windows.sh
# The third-party libraries are built from Debian's source packages and the WebView2 SDK is restored from
# its NuGet package, both into the build tree, the first time.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs="${KIRU_JOBS:-$(nproc)}"

cmake -S . -B build-windows -G Ninja --toolchain "$PWD/cmake/mingw-w64-x86_64.cmake"
cmake --build build-windows -j "$jobs"
if [ ! -f build-windows/kiru.exe ]; then
  echo "build-windows.sh: kiru.exe was not built (no src/main_windows.cpp)" >&2
  exit 1
fi
cmake --build build-windows --target installer
installer="$(ls -t build-windows/Kiru-Setup-*.exe | head -n 1)"
echo "Kiru for Windows: build-windows/kiru.exe (with WebView2Loader.dll), installer: $installer"
