#!/usr/bin/env bash
# FreeTDS's command-line client tsql against the stand-in's TCP port, once without and once with
# TLS.
#
# usage: tsql_client.sh PORT USER PASSWORD DATABASE RESULT_MIB SERVER_PID
# Prints one "ok <mode>: <case>" line per case that held and "ok" at the end; exits 1 at the first
# that did not, with tsql's output.
set -uo pipefail
port=$1 user=$2 password=$3 database=$4 result_mib=$5 server_pid=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAILED: $mode: $1" >&2
  echo "--- tsql said:" >&2
  cat "$work/out" >&2
  exit 1
}
# Runs the batches on standard input (each ended by "go") as USER, or with the password given.
tsql_run() {
  { cat; printf 'exit\n'; } | TDSVER=7.4 tsql -H 127.0.0.1 -p "$port" -U "$user" -P "${1:-$password}" >"$work/out" 2>&1
}
has() { grep -qF -- "$1" "$work/out"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$server_pid/status"; }

for mode in plain TLS; do
  db="${database}_$mode"
  if [ "$mode" = TLS ]; then encryption=require; else encryption=off; fi
  export FREETDSCONF="$work/freetds-$mode.conf"
  printf '[global]\n\tencryption = %s\n' "$encryption" >"$FREETDSCONF"

  tsql_run <<EOF || fail "setup"
create database [$db]
go
use [$db]
go
create table t(id integer, name text, at datetime)
go
insert into t values (1, 'one', '2024-02-29 23:59:58.500'), (2, 'two', NULL), (3, 'three', NULL)
go
EOF
  echo "ok $mode: setup"

  tsql_run "$password-wrong" </dev/null && fail "a wrong password logged in"
  has "Msg 18456" && has "Login failed for user '$user'." || fail "wrong password is refused with 18456"
  echo "ok $mode: wrong password is refused with 18456"

  tsql_run <<EOF || fail "typed columns"
use [$db]
go
select cast(7 as int) as i, 5000000000 as big, 2.5 as f, N'Grüße ✓' as s, 0x00ff10 as b, NULL as n, at from t where id = 1
go
EOF
  has "$(printf '7\t5000000000\t2.5\tGrüße ✓\t00ff10\tNULL\tFeb 29 2024 11:59PM')" || fail "typed columns"
  echo "ok $mode: typed columns"

  tsql_run <<EOF || fail "parameterised query"
use [$db]
go
exec sp_executesql N'select name, @a * 2 as doubled, @s as s from t where id = @a', N'@a int, @s nvarchar(10)', @a = 2, @s = N'it''s'
go
EOF
  has "$(printf 'two\t4\tit'"'"'s')" || fail "parameterised query"
  echo "ok $mode: parameterised query"

  tsql_run <<EOF || fail "prepared statement"
use [$db]
go
declare @h int
exec sp_prepare @h output, N'@id int', N'select name from t where id = @id'
exec sp_execute @h, 1
exec sp_execute @h, 3
exec sp_unprepare @h
go
EOF
  [ "$(grep -cxE 'one|three' "$work/out")" = 2 ] || fail "prepared statement"
  echo "ok $mode: prepared statement"

  tsql_run <<EOF || fail "transaction commit and rollback"
use [$db]
go
begin tran
insert into t(id, name) values (100, 'rolled back')
rollback tran
go
begin transaction
insert into t(id, name) values (101, 'committed')
commit transaction
go
select 'kept', id from t where id >= 100
go
EOF
  has "$(printf 'kept\t101')" && ! has "$(printf 'kept\t100')" || fail "transaction commit and rollback"
  echo "ok $mode: transaction commit and rollback"

  # tsql gives up on a statement after its query timeout by leaving the connection: the server
  # stops the statement (its connection's thread ends) and serves the next connection.
  before=$(threads)
  cp "$FREETDSCONF" "$work/timeout.conf"
  printf '\ttimeout = 1\n' >>"$work/timeout.conf"
  FREETDSCONF="$work/timeout.conf" tsql_run <<EOF
use [$db]
go
select 1 as started; with r(i) as (select 1 union all select i + 1 from r where i < 1000000000000) select count(*) from r
go
EOF
  has "timed out" || fail "cancel: the statement did not time out"
  for _ in $(seq 600); do [ "$(threads)" -le "$before" ] && break; sleep 0.1; done
  [ "$(threads)" -le "$before" ] || fail "cancel: the statement kept running after its client left"
  tsql_run <<EOF || fail "cancel: no connection after it"
use [$db]
go
select 'after', count(*) from t where id < 100
go
EOF
  has "$(printf 'after\t3')" || fail "cancel of a running statement, the server usable after"
  echo "ok $mode: cancel of a running statement, the server usable after"

  tsql_run <<EOF || fail "several result sets"
use [$db]
go
select 'first' as a; select 'second' as b; select 'third' as c
go
EOF
  has first && has second && has third || fail "several result sets in one batch"
  echo "ok $mode: several result sets in one batch"

  tsql_run <<EOF
use [no such database]
go
EOF
  has "Msg 911" || fail "an error with its number"
  echo "ok $mode: an error with its number"

  tsql_run <<EOF || fail "PRINT"
use [$db]
go
print 'hello from print'
raiserror('progress %d', 0, 1, 7)
go
EOF
  has "hello from print" && has "progress 7" || fail "PRINT and RAISERROR with a low severity come as messages"
  echo "ok $mode: PRINT and RAISERROR with a low severity come as messages"

  tsql_run <<EOF || fail "BACKUP and RESTORE"
backup database [$db] to disk = '$db.bak' with stats = 50
go
restore database [${db}_copy] from disk = '$db.bak' with move '$db' to '${db}_copy.mdf', move '${db}_log' to '${db}_copy.ldf', stats = 50
go
EOF
  has "Msg 3211" && has "100 percent processed." && has "BACKUP DATABASE successfully processed " &&
    has "RESTORE DATABASE successfully processed " || fail "BACKUP and RESTORE with STATS messages"
  echo "ok $mode: BACKUP and RESTORE with STATS messages"

  tsql_run <<EOF || fail "BACKUP LOG and RESTORE HEADERONLY"
backup log [$db] to disk = '$db.trn'
go
restore headeronly from disk = '$db.trn'
go
EOF
  has "BACKUP LOG successfully processed " && has "Transaction Log" && has "FirstLSN" &&
    grep -qE '\b3[0-9]{16}\b' "$work/out" || fail "BACKUP LOG and RESTORE HEADERONLY"
  echo "ok $mode: BACKUP LOG and RESTORE HEADERONLY"

  rows=$(( (result_mib << 20) / 65536 ))
  { printf 'use [%s]\ngo\n' "$db"
    printf 'with r(i) as (select 1 union all select i + 1 from r where i < %d) select i, substr(hex(zeroblob(32768)), 1, 65536) as data from r\ngo\nexit\n' "$rows"
  } | TDSVER=7.4 tsql -H 127.0.0.1 -p "$port" -U "$user" -P "$password" 2>&1 \
    | awk 'length($0) > 65536 { n++; bytes += length($0) - index($0, "\t") } END { print n, bytes }' >"$work/out"
  [ "$(cat "$work/out")" = "$rows $((result_mib << 20))" ] || fail "a large result streamed"
  echo "ok $mode: a large result streamed"
done
echo ok
