#!/usr/bin/env bash
# Sets up (packages, build) and runs every test.
# Usage: scripts/test.sh            normal build in ./build
#        SANITIZE=1 scripts/test.sh address/undefined sanitizer build in ./build-asan
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SANITIZE:-0}" = 1 ]; then
  export BUILD_DIR=${BUILD_DIR:-build-asan}
  scripts/setup.sh -DQUENDEL_SANITIZE=ON
else
  export BUILD_DIR=${BUILD_DIR:-build}
  scripts/setup.sh
fi
cd "$BUILD_DIR"
ctest --output-on-failure -j2 --timeout 600
