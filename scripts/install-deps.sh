#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages.
# Does nothing (and needs no network) when everything is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config git
  libssl-dev openssl libsqlite3-dev libgd-dev libpcre2-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang llvm clang-format
  libcjson-dev
  python3 python3-cryptography
  tzdata
  python3-phonenumbers mobile-broadband-provider-info libphonenumber-dev
  nginx
)

exec bash "$(dirname "$0")/install-packages.sh" "${packages[@]}"
