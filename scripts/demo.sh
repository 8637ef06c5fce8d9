#!/usr/bin/env bash
# Sets up (packages, build) and runs the main job on a fresh data directory in ./demo-data:
# starts the SQL Server stand-in, creates a sample database with rows, defines a backup job,
# runs the Agent headless, shows the backup set and the run log, then restores the set under a
# new name and compares the rows, checks the stored set against its manifest and runs a restore
# drill of the job. The stand-in is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
bin=$PWD/build/bin
data=$PWD/demo-data
rm -rf "$data"
mkdir -p "$data/Log" "$data/sql" "$data/sets" "$data/pipes"
chmod 700 "$data/pipes"
export QUENDEL_HOME=$data
export QUENDEL_PIPE_DIR=$data/pipes
export QUENDEL_HEADLESS=1

echo "== Quendel programs built in $bin:"
ls "$bin"

echo "== Starting the SQL Server stand-in on $data/sql"
"$bin/sqlstandin" --data "$data/sql" --socket "$QUENDEL_PIPE_DIR/sqlserver.sock" --port -1 \
    > "$data/sqlstandin.log" 2>&1 &
standin=$!
trap 'kill $standin 2>/dev/null || true; wait $standin 2>/dev/null || true' EXIT
conn="Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;Data Source=."
for _ in $(seq 1 100); do
  "$bin/sqlquery" -S "$conn" -Q "select name from master..sysdatabases order by name" \
      >/dev/null 2>&1 && break
  sleep 0.1
done

q() { "$bin/sqlquery" -S "$conn;Initial Catalog=$1" -Q "$2"; }
echo "== Creating database [sales] with 1000 rows"
"$bin/sqlquery" -S "$conn" -Q "CREATE DATABASE [sales]"
q sales "create table orders (id integer primary key, customer text, amount real)"
q sales "with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000)
         insert into orders select i, 'customer ' || (i % 37), i * 1.25 from n"
q sales "select count(*) as orders, sum(amount) as total from orders"

echo "== Defining backup job \"Nightly sales\" (zstd level 3, AES-256)"
"$bin/agentjob" setting sqlserver dbconn "$conn"
"$bin/agentjob" setting sqlserver edition 2
printf 'demo-secret\n' > "$data/set.pwd"; chmod 600 "$data/set.pwd"
"$bin/agentjob" backup "Nightly sales" sales "$data/sets" --codec zstd --compress 3 \
    --encrypt aes256 --password-file "$data/set.pwd" --logical sales --logical sales_log

echo "== Agent backup \"Nightly sales\""
"$bin/Agent" backup "Nightly sales"

set=$(ls "$data/sets"/*.bk | head -n 1)
echo "== The backup set"
"$bin/bkset" info "$set"
echo "== The run log"
cat "$data"/Log/Nightly\ sales_*.log

echo "== Defining restore job \"Restore sales\" (into [sales_copy], files relocated)"
"$bin/agentjob" restore "Restore sales" sales sales_copy --full "$set" \
    --move sales "$data/sql/sales_copy.mdf" --move sales_log "$data/sql/sales_copy_log.ldf"
echo "== Agent restore \"Restore sales\" (the set's password from a private file)"
QUENDEL_RESTORE_PASSWORD_FILE="$data/set.pwd" "$bin/Agent" restore "Restore sales"
echo "== Rows of [sales] and [sales_copy]"
q sales "select count(*) as orders, sum(amount) as total from orders"
q sales_copy "select count(*) as orders, sum(amount) as total from orders"
a=$(q sales "select * from orders order by id" | md5sum)
b=$(q sales_copy "select * from orders order by id" | md5sum)
if [ "$a" = "$b" ]; then
  echo "== The restored rows equal the originals"
else
  echo "== The restored rows DIFFER from the originals"
  exit 1
fi
echo "== Checking the stored set where it lies (size, digest and framing against its manifest)"
"$bin/agentjob" verify "Nightly sales"
echo "== Restore drill of \"Nightly sales\": restore to a scratch database, check it, drop it"
"$bin/agentjob" drill "Nightly sales" --scratch "$data/drill"
echo "== Stopping the stand-in"
