#!/usr/bin/env bash
# Sets up (packages, build) and runs every test.
# Usage: scripts/test.sh            normal build in ./build
#        SANITIZE=1 scripts/test.sh address/undefined sanitizer build in ./build-asan
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SANITIZE:-0}" = 1 ]; then
  export BUILD_DIR=${BUILD_DIR:-build-asan}
  scripts/setup.sh -DQUENDEL_SANITIZE=ON
  # The programs the tests start write their sanitizer reports here (testsupport/SanitizerOptions.cpp).
  reports="$BUILD_DIR/sanitizer-reports"
  rm -rf "$reports"
else
  export BUILD_DIR=${BUILD_DIR:-build}
  scripts/setup.sh
  reports=""
fi
status=0
(cd "$BUILD_DIR" && ctest --output-on-failure -j2 --timeout 600) || status=$?
if [ -n "$reports" ] && [ -n "$(ls -A "$reports" 2>/dev/null)" ]; then
  for f in "$reports"/*; do
    echo "==== $f"
    cat "$f"
  done
  echo "Programs started by the tests reported sanitizer errors (above)." >&2
  status=1
fi
exit $status
