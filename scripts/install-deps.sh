#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages.
# Does nothing (and needs no network) when everything is already there.
#   scripts/install-deps.sh           build and test dependencies
#   scripts/install-deps.sh --bench   also what the benchmarks compare against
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

# Benchmark-only: reference clients the benchmarks measure side by side.
bench_packages=(
  libcurl4-openssl-dev
)

if [ "${1:-}" = "--bench" ]; then
  packages+=("${bench_packages[@]}")
fi

exec bash "$(dirname "$0")/install-packages.sh" "${packages[@]}"
