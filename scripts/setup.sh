#!/usr/bin/env bash
# Installs the Debian packages the build needs (when missing) and builds into ./build.
# Usage: scripts/setup.sh [extra cmake options...]
#   BUILD_DIR=dir   build somewhere else (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-tools-dev qt6-l10n-tools libsqlite3-dev zlib1g-dev libisal-dev libzstd-dev libssl-dev libcurl4-openssl-dev libsimpleini-dev
  # S3's XML replies (expat) and the JSON that agentjob writes (info --json)
  libexpat1-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  freetds-dev freetds-bin python3-pymssql
  # The SQL Server clients the stand-in's TDS tests run: FreeTDS's ODBC driver under pyodbc.
  tdsodbc unixodbc python3-pyodbc
  python3 python3-aiosmtpd sqlite3 openssl
  pigz zstd
  # The installed tree's tests: the Debian package (dpkg-deb, dpkg-shlibdeps), its units
  # (systemd-analyze) and the metrics file (promtool).
  dpkg-dev systemd prometheus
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

# The Node.js SQL Server drivers (tedious, mssql) the stand-in's TDS tests run, at the versions
# of the lock file, into <build>/node.
node_dir="$build_dir/node"
lock=standins/sqlserver/tests/node/package-lock.json
if ! cmp -s "$lock" "$node_dir/package-lock.json" || [ ! -d "$node_dir/node_modules/mssql" ]; then
  echo "Installing the Node.js SQL Server drivers (npm) into $node_dir"
  mkdir -p "$node_dir"
  cp standins/sqlserver/tests/node/package.json "$lock" "$node_dir/"
  (cd "$node_dir" && npm ci --no-fund --no-audit >/dev/null)
fi
cmake -S . -B "$build_dir" -G Ninja "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
