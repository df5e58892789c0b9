#!/usr/bin/env bash
# Installs what the Windows build needs beyond scripts/install-deps.sh, from
# Debian's packages: the mingw-w64 cross toolchain (the posix thread model, so
# the library and its tests link winpthreads), mingw zlib, wine to run the
# Windows test programs, GoogleTest's sources (libgtest-dev) for them, and
# the tools that unpack and build Debian's source packages for
# scripts/build-windows-deps.sh. Not part of the default install: only the
# Windows targets of the Makefile call it.
# Does nothing (and needs no network) when everything is already there.
set -euo pipefail

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
  libz-mingw-w64-dev
  wine wine64
  libgtest-dev cmake ninja-build make
  dpkg-dev perl nasm tcl
)

exec bash "$(dirname "$0")/install-packages.sh" "${packages[@]}"
