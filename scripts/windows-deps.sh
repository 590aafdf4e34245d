#!/usr/bin/env bash
# Cross-builds the C and C++ libraries Kiru links on Windows as static MinGW-w64 libraries, from Debian's own
# source packages of them (the versions the Linux build links):
#   scripts/windows-deps.sh BUILD_DIR
# puts their headers and archives in BUILD_DIR/win-deps/{include,lib}; what is there already is kept. zlib is
# Debian's cross-built one (libz-mingw-w64-dev), copied beside them. Runs as any user: the source packages are
# fetched with apt-get source through lists of this build's own, made from the machine's apt sources.
set -euo pipefail

if (($# != 1)); then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$1"
build="$(cd "$1" && pwd)"
out="$build/win-deps"
work="$build/win-deps-work"
triplet=x86_64-w64-mingw32
cc="$triplet-gcc-posix"
cxx="$triplet-g++-posix"
ar="$triplet-ar"
sysroot="/usr/$triplet"
jobs=2

for tool in "$cc" "$cxx" "$ar" cmake nasm apt-get dpkg-source; do
  if ! command -v "$tool" >/dev/null; then
    echo "windows-deps: $tool is missing; scripts/install-deps.sh installs it" >&2
    exit 1
  fi
done
if [ ! -f "$sysroot/lib/libz.a" ] || [ ! -f "$sysroot/include/zlib.h" ]; then
  echo "windows-deps: MinGW-w64's zlib is missing (libz-mingw-w64-dev); scripts/install-deps.sh installs it" >&2
  exit 1
fi

# Each library: its Debian source package, the archive it makes, the headers it gives.
libraries=(simdjson libdeflate libspng libjpeg-turbo xxhash)
declare -A archive=([simdjson]=libsimdjson.a [libdeflate]=libdeflate.a [libspng]=libspng.a
  [libjpeg-turbo]=libturbojpeg.a [xxhash]=libxxhash.a)
declare -A headers=([simdjson]=simdjson.h [libdeflate]=libdeflate.h [libspng]=spng.h
  [libjpeg-turbo]=turbojpeg.h [xxhash]="xxhash.h xxh3.h")

mkdir -p "$out/include" "$out/lib"
cp -u "$sysroot/lib/libz.a" "$out/lib/libz.a"
cp -u "$sysroot/include/zlib.h" "$sysroot/include/zconf.h" "$out/include/"

wanted=()
for lib in "${libraries[@]}"; do
  done_already=1
  [ -f "$out/lib/${archive[$lib]}" ] || done_already=0
  for h in ${headers[$lib]}; do
    [ -f "$out/include/$h" ] || done_already=0
  done
  ((done_already)) || wanted+=("$lib")
done
if ((${#wanted[@]} == 0)); then
  exit 0
fi

# The machine's own Debian archives (one-line and deb822 sources, enabled, of this release), as deb-src lines.
codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
if [ -z "$codename" ]; then
  echo "windows-deps: /etc/os-release names no release (VERSION_CODENAME)" >&2
  exit 1
fi
apt_dir="$work/apt"
mkdir -p "$apt_dir/lists/partial"
source_files=()
[ -f /etc/apt/sources.list ] && source_files+=(/etc/apt/sources.list)
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && source_files+=("$f")
done
: >"$apt_dir/sources.list"
for f in "${source_files[@]}"; do
  case "$f" in
  *.sources)
    awk -v codename="$codename" '
      function flush(   n, u, s, i, j, uris, suites, opt) {
        if (types ~ /(^| )deb( |$)/ && tolower(enabled) != "no" && uri != "") {
          opt = signed != "" ? "[signed-by=" signed "] " : ""
          n = split(uri, uris, " "); split(suite, suites, " ")
          for (i = 1; i <= n; i++)
            for (j in suites)
              if (suites[j] ~ ("^" codename "(-[a-z]+)?$"))
                print "deb-src " opt uris[i] " " suites[j] " " comps
        }
        types = uri = suite = comps = signed = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        key = tolower($1); sub(/:$/, "", key)
        value = $0; sub(/^[^:]*:[ \t]*/, "", value)
        if (key == "types") types = value
        else if (key == "uris") uri = value
        else if (key == "suites") suite = value
        else if (key == "components") comps = value
        else if (key == "signed-by") signed = value
        else if (key == "enabled") enabled = value
      }
      END { flush() }' "$f" >>"$apt_dir/sources.list"
    ;;
  *)
    awk -v codename="$codename" '
      $1 == "deb" {
        i = 2; opt = ""
        if ($2 ~ /^\[/) { while ($i !~ /\]$/) { opt = opt $i " "; i++ } opt = opt $i " "; i++ }
        if ($(i + 1) !~ ("^" codename "(-[a-z]+)?$")) next
        line = "deb-src " opt
        for (; i <= NF && $i !~ /^#/; i++) line = line $i " "
        print line
      }' "$f" >>"$apt_dir/sources.list"
    ;;
  esac
done
if [ ! -s "$apt_dir/sources.list" ]; then
  echo "windows-deps: no Debian $codename archive in the machine's apt sources" >&2
  exit 1
fi
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$apt_dir/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
  -o Debug::NoLocking=1)
# As root, apt would hand the download to its own unprivileged user, who may not write to this build tree.
[ "$(id -u)" -ne 0 ] || apt_options+=(-o APT::Sandbox::User=root)
apt-get "${apt_options[@]}" -qq update

# A package's source tree, extracted (patched) once into work/<package>.
fetch() {
  local package="$1"
  local dir
  dir="$(find "$work/src/$package" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | head -n 1)"
  if [ -z "$dir" ]; then
    rm -rf "$work/src/$package"
    mkdir -p "$work/src/$package"
    (cd "$work/src/$package" && apt-get "${apt_options[@]}" -qq source "$package" >/dev/null)
    dir="$(find "$work/src/$package" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
  fi
  echo "$dir"
}

# Compiles C or C++ files into one archive.
archive_of() {
  local name="$1" compiler="$2" flags="$3"
  shift 3
  local objects="$work/obj/$name"
  rm -rf "$objects"
  mkdir -p "$objects"
  local i=0 f
  for f in "$@"; do
    # shellcheck disable=SC2086
    "$compiler" $flags -O2 -c "$f" -o "$objects/$i.o"
    i=$((i + 1))
  done
  rm -f "$out/lib/$name"
  "$ar" rcs "$out/lib/$name" "$objects"/*.o
}

build_simdjson() {
  local src
  src="$(fetch simdjson)"
  archive_of libsimdjson.a "$cxx" "-std=c++17 -I$src/singleheader" "$src/singleheader/simdjson.cpp"
  cp "$src/singleheader/simdjson.h" "$out/include/"
}

build_libdeflate() {
  local src
  src="$(fetch libdeflate)"
  archive_of libdeflate.a "$cc" "-I$src" "$src"/lib/*.c "$src"/lib/x86/*.c
  cp "$src/libdeflate.h" "$out/include/"
}

build_libspng() {
  local src
  src="$(fetch libspng)"
  archive_of libspng.a "$cc" "-DSPNG_STATIC -I$sysroot/include" "$src/spng/spng.c"
  cp "$src/spng/spng.h" "$out/include/"
}

build_xxhash() {
  local src
  src="$(fetch xxhash)"
  archive_of libxxhash.a "$cc" "-I$src" "$src/xxhash.c"
  cp "$src/xxhash.h" "$src/xxh3.h" "$out/include/"
}

# libjpeg-turbo's own build: its SIMD code is assembled by NASM and chosen at run time.
build_libjpeg-turbo() {
  local src
  src="$(fetch libjpeg-turbo)"
  local b="$work/obj/libjpeg-turbo"
  cmake -S "$src" -B "$b" -G Ninja --toolchain "$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON -DWITH_JAVA=OFF -DREQUIRE_SIMD=ON \
    -DCMAKE_ASM_NASM_COMPILER=nasm -DCMAKE_INSTALL_PREFIX="$b/prefix" >/dev/null
  cmake --build "$b" --target turbojpeg-static -j "$jobs" >/dev/null
  cp "$b/libturbojpeg.a" "$out/lib/"
  cp "$src/turbojpeg.h" "$out/include/"
}

# Each in its own job (a failure names its library and shows its output); libjpeg-turbo's build runs its own.
mkdir -p "$work/logs"
pids=()
for lib in "${wanted[@]}"; do
  "build_$lib" >"$work/logs/$lib.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "windows-deps: building ${wanted[$i]} failed:" >&2
    cat "$work/logs/${wanted[$i]}.log" >&2
    failed=1
  fi
done
exit "$failed"
