#!/usr/bin/env bash
# Cross-builds the Windows build's dependencies as static libraries with
# mingw-w64, from Debian's source packages of the machine's release (with
# Debian's patches): OpenSSL, SQLite, PCRE2, and libgd with libjpeg-turbo and
# libpng. zlib comes from libz-mingw-w64-dev and GoogleTest from
# libgtest-dev's sources (scripts/install-windows-deps.sh).
#
# The result is a prefix (include/, lib/, lib/pkgconfig/) in the cache
#   $KESTRO_WINDOWS_DEPS_CACHE/<hash>   (default /var/cache/kestro-windows-deps)
# keyed by this script's hash: a prefix that was finished (its file .complete)
# is used as it is, so only a change of this script builds again. The build
# is lean: libraries and headers only, no tests, programs or documents.
# Static libgd and PCRE2 need BGDWIN32 and NONDLL, and PCRE2_STATIC, defined
# by their consumers: their pkg-config files carry them. Point
# cmake/mingw-w64.cmake at the prefix with KESTRO_WINDOWS_DEPS.
#
#   scripts/build-windows-deps.sh      prints the prefix on its last line
# JOBS sets the parallelism (default: all cores).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache=${KESTRO_WINDOWS_DEPS_CACHE:-/var/cache/kestro-windows-deps}
hash=$(sha256sum "$0" | cut -c1-16)
prefix=$cache/$hash
jobs=${JOBS:-$(nproc)}
toolchain=$root/cmake/mingw-w64.cmake
triple=x86_64-w64-mingw32
cc=$triple-gcc-posix

# The feature set of Debian's libsqlite3, so the Windows store speaks the
# same SQL as the Linux one.
sqlite_flags="-DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3
  -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY
  -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ALLOW_ROWID_IN_VIEW
  -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_ENABLE_LOAD_EXTENSION -DSQLITE_ENABLE_JSON1
  -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS3_TOKENIZER=1 -DSQLITE_USE_URI=1
  -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_ENABLE_PREUPDATE_HOOK -DSQLITE_ENABLE_SESSION -DSQLITE_ENABLE_STMTVTAB
  -DSQLITE_MAX_VARIABLE_NUMBER=250000"

log() { echo "build-windows-deps: $*" >&2; }

# deb-src entries for the archives of the machine's deb entries, when there
# are none yet; then the source indexes.
add_deb_src() {
  if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
        >/etc/apt/sources.list.d/kestro-deb-src.sources
    fi
    if [ -f /etc/apt/sources.list ]; then
      sed -n -e 's/^deb /deb-src /p' /etc/apt/sources.list >/etc/apt/sources.list.d/kestro-deb-src.list
    fi
  fi
  if [ -z "$(apt-cache showsrc openssl 2>/dev/null)" ]; then
    apt-get update -qq
  fi
}

# Downloads and unpacks (with Debian's patches) the release's source packages.
fetch_sources() {
  local release
  release=$(. /etc/os-release && echo "$VERSION_CODENAME")
  mkdir -p "$work/src"
  chown _apt "$work/src" 2>/dev/null || true
  (cd "$work/src" && apt-get source -qq "${@/%//$release}" >/dev/null)
}

# The unpacked source folder of a package.
source_dir() { find "$work/src" -maxdepth 1 -type d -name "$1-*" | head -n 1; }

cmake_build() {
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -Wno-dev -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKESTRO_WINDOWS_DEPS="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DZLIB_LIBRARY=/usr/$triple/lib/libz.a \
    -DZLIB_INCLUDE_DIR=/usr/$triple/include "$@" >/dev/null
}

build_libpng() {
  local src build=$work/build-png
  src=$(source_dir libpng1.6)
  cmake_build "$src" "$build" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
  cmake --build "$build" -j "$jobs"
  cmake --install "$build" >/dev/null
}

build_libjpeg() {
  local src build=$work/build-jpeg
  src=$(source_dir libjpeg-turbo)
  cmake_build "$src" "$build" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=ON
  cmake --build "$build" -j "$jobs" --target jpeg-static
  install -m 644 "$build/libjpeg.a" "$prefix/lib/"
  install -m 644 "$src/jpeglib.h" "$src/jerror.h" "$src/jmorecfg.h" "$build/jconfig.h" "$prefix/include/"
  install -m 644 "$build/pkgscripts/libjpeg.pc" "$prefix/lib/pkgconfig/"
}

build_libgd() {
  local src build=$work/build-gd
  src=$(source_dir libgd2)
  # NONDLL: the library's functions are plain, not DLL exports.
  cmake_build "$src" "$build" -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DENABLE_PNG=ON -DENABLE_JPEG=ON \
    -DENABLE_CPP=OFF -DCMAKE_C_FLAGS=-DNONDLL -DJPEG_LIBRARY="$prefix/lib/libjpeg.a" \
    -DJPEG_INCLUDE_DIR="$prefix/include" -DPNG_PNG_INCLUDE_DIR="$prefix/include" \
    -DPNG_LIBRARY="$prefix/lib/libpng16.a"
  cmake --build "$build" -j "$jobs" --target gd_static
  install -m 644 "$(find "$build" -name libgd.a | head -n 1)" "$prefix/lib/"
  (cd "$src/src" && install -m 644 gd.h gd_color_map.h gd_errors.h gd_io.h gdcache.h gdfontg.h gdfontl.h gdfontmb.h \
    gdfonts.h gdfontt.h gdfx.h "$prefix/include/")
  sed -e 's/^Cflags: .*/& -DBGDWIN32 -DNONDLL/' "$build/src/gdlib.pc" >"$prefix/lib/pkgconfig/gdlib.pc"
}

build_pcre2() {
  local src build=$work/build-pcre2
  src=$(source_dir pcre2)
  cmake_build "$src" "$build" -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DPCRE2_BUILD_PCRE2_8=ON \
    -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF
  cmake --build "$build" -j "$jobs" --target pcre2-8-static
  install -m 644 "$build/libpcre2-8.a" "$prefix/lib/"
  install -m 644 "$build/pcre2.h" "$prefix/include/"
  sed -e 's/^Cflags: .*/& -DPCRE2_STATIC/' "$build/libpcre2-8.pc" >"$prefix/lib/pkgconfig/libpcre2-8.pc"
}

# The amalgamation is generated with the host's tools (lemon and the Tcl
# scripts of the tree, told the feature flags), then compiled for Windows.
build_sqlite() {
  local src build=$work/build-sqlite version
  src=$(source_dir sqlite3)
  mkdir -p "$build"
  # shellcheck disable=SC2086
  (cd "$build" && "$src/configure" --disable-tcl --disable-shared CFLAGS="-O2 $(echo $sqlite_flags)" >/dev/null &&
    make -j "$jobs" sqlite3.c >/dev/null)
  # shellcheck disable=SC2086
  (cd "$build" && $cc -O2 -fno-strict-aliasing $sqlite_flags -c sqlite3.c -o sqlite3.o &&
    $triple-ar rcs libsqlite3.a sqlite3.o)
  install -m 644 "$build/libsqlite3.a" "$prefix/lib/"
  install -m 644 "$build/sqlite3.h" "$src/src/sqlite3ext.h" "$prefix/include/"
  version=$(cat "$src/VERSION")
  printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n\nName: SQLite\nDescription: SQL database engine\nVersion: %s\nLibs: -L${libdir} -lsqlite3\nCflags: -I${includedir}\n' \
    "$prefix" "$version" >"$prefix/lib/pkgconfig/sqlite3.pc"
}

build_openssl() {
  local src
  src=$(source_dir openssl)
  (cd "$src" && ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$triple- CC=gcc-posix \
    --prefix="$prefix" --libdir=lib >/dev/null &&
    make -j "$jobs" build_libs >/dev/null && make install_dev >/dev/null)
}

main() {
  mkdir -p "$cache"
  exec 9>"$cache/$hash.lock"
  flock 9
  if [ -f "$prefix/.complete" ]; then
    log "cached"
    echo "$prefix"
    return
  fi
  bash "$root/scripts/install-windows-deps.sh" >&2
  rm -rf "$prefix"
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  work=$(mktemp -d "$cache/.work-$hash.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  add_deb_src
  fetch_sources openssl sqlite3 pcre2 libgd2 libjpeg-turbo libpng1.6
  local step
  for step in libpng libjpeg libgd pcre2 sqlite openssl; do
    log "$step"
    "build_$step" >&2
  done
  rm -rf "$prefix/share" "$prefix/bin"
  touch "$prefix/.complete"
  log "built"
  echo "$prefix"
}

main
