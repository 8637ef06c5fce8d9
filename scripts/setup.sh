#!/usr/bin/env bash
# Installs the Debian packages the build needs (when missing) and builds into ./build.
# Usage: scripts/setup.sh [extra cmake options...]
#   BUILD_DIR=dir   build somewhere else (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libsqlite3-dev zlib1g-dev libisal-dev libzstd-dev libssl-dev libcurl4-openssl-dev libsimpleini-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  freetds-dev freetds-bin python3-pymssql
  python3 python3-aiosmtpd sqlite3 openssl
  pigz zstd
  # S3 servers the tests store backup sets in: s3rver (npm) and a single-node Ceph gateway.
  ceph-mon ceph-osd radosgw ceph-common
)
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)
# The benchmarks' reference tools.
case " $* " in *QUENDEL_BENCH=ON*) packages+=(pigz zstd bc openssl time socat) ;; esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! command -v s3rver >/dev/null 2>&1; then
  echo "Installing s3rver (npm)"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo npm install -g --no-fund --no-audit s3rver@3 >/dev/null
fi

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
