#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when some are missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libluajit2-5.1-dev libsqlite3-dev libboost-dev libcurl4-openssl-dev libssl-dev
  libargon2-dev liblz4-dev zlib1g-dev libbrotli-dev libzstd-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev wrk curl
  ca-certificates
  lua-cjson lua-dkjson
  libhiredis-dev redis-server
  clang libclang-rt-dev
  chromium chromium-driver python3-selenium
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

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
