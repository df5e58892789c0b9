#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages.
# Does nothing (and needs no network) when everything is already there.
#   scripts/install-deps.sh          build and test dependencies
#   scripts/install-deps.sh --bench  also the peers the benchmarks compare
#                                    with (make bench, make bench-peers);
#                                    never needed to build or test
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
  libjpeg-turbo-progs
)

# The benchmarks' comparison peers: an HTTP client library, a broker and its
# client library for the send path, a DOM parser for the JSON parser, the
# Debian JSON files parsed, an HTML parser (xmllint) for the page scanner,
# ImageMagick's convert for the image steps.
bench_packages=(
  libcurl4-openssl-dev
  mosquitto libmosquitto-dev
  rapidjson-dev
  iso-codes cmake-data
  libxml2-utils
  imagemagick
)

if [ "${1:-}" = "--bench" ]; then packages+=("${bench_packages[@]}"); fi

exec bash "$(dirname "$0")/install-packages.sh" "${packages[@]}"
