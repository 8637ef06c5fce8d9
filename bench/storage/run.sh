#!/usr/bin/env bash
# Builds and runs the storage benchmark: bench/storage/run.sh [build dir] [size in MiB]
# Installs socat (the plain TCP copy reference) when it is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
size=${2:-1024}
if ! command -v socat >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get install -y -qq socat
fi
cmake -S . -B "$build" -G Ninja -DQUENDEL_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target storage_bench
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uptime | sed 's/.*load/load/')"
"$build/bench/storage_bench" "$size"
