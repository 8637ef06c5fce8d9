#!/usr/bin/env bash
# Sets up (packages, build) and runs the main job on a fresh data directory in ./demo-data.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
bin=$PWD/build/bin
data=$PWD/demo-data
rm -rf "$data"
mkdir -p "$data"
export QUENDEL_HOME=$data

echo "== Quendel programs built in $bin:"
ls "$bin"
