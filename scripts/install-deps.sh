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

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
