#!/usr/bin/env bash
# Builds Kiru's Debian package in build-package (a Release build of kiru and kiru-gateway, installed under
# /usr) and prints the path of the .deb on the last line. Installs whatever Debian packages are missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh >&2
build="build-package"

# Debian's hardening flags. Their -ffile-prefix-map names this checkout as ".", so no path of this machine
# ends up in the binaries; -g is left out, the package strips the symbols anyway.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() { dpkg-buildflags --get "$1" | sed -E 's/(^| )-g( |$)/ /'; }
cppflags=$(flags CPPFLAGS)

# KIRU_AI_BASE_URL empty: the packaged Kiru reaches each user's own gateway through its socket, whatever an
# earlier configure of this folder cached.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIRU_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  -DKIRU_AI_BASE_URL= \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  "-DCMAKE_C_FLAGS=$cppflags $(flags CFLAGS)" "-DCMAKE_CXX_FLAGS=$cppflags $(flags CXXFLAGS)" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(flags LDFLAGS)" >&2
# Only what the package holds; the benchmarks and kiru-automation are never built here.
cmake --build "$build" -j "$(nproc)" --target kiru kiru-gateway kiru_install_data >&2

rm -f "$build"/kiru_*.deb
(cd "$build" && cpack -G DEB) >&2
debs=("$PWD/$build"/kiru_*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "cpack made no single kiru_*.deb" >&2
  exit 1
fi
echo "${debs[0]}"
