# Shared by the end-to-end benchmark scripts (sourced, not run). The caller sets `bin` (the
# build's bin directory) first. Provides:
#   bench_workdir PREFIX       a fresh work directory in $work with the Agent's home, a pipe
#                              directory and sets/, removed on exit with every process in $pids
#                              (bench_on_exit may name one more cleanup command)
#   bench_start_standin        starts the SQL Server stand-in on a local socket; sets $conn
#   bench_mixed_database DB MB creates DB with a table t of about MB MiB: rows half text, half
#                              random bytes; sets $mdf (its data file)
#   standin_to DB COMMAND...   the stand-in's backup of DB into a FIFO, read by COMMAND
#   now, secs T0 T1            wall-clock seconds and their difference
pids=()
bench_on_exit=true
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  eval "$bench_on_exit" >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
now() { date +%s.%N; }
secs() { echo "$2 - $1" | bc -l; }

bench_workdir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  export QUENDEL_HOME=$work/home QUENDEL_PIPE_DIR=$work/pipes QUENDEL_HEADLESS=1
  mkdir -p "$QUENDEL_HOME/Log" "$work/sql" "$work/sets" "$QUENDEL_PIPE_DIR"
  chmod 700 "$QUENDEL_PIPE_DIR"
  trap bench_cleanup EXIT
}

bench_start_standin() {
  "$bin/sqlstandin" --data "$work/sql" --socket "$QUENDEL_PIPE_DIR/sqlserver.sock" --port -1 \
      >/dev/null 2>&1 &
  pids+=($!)
  conn="Provider=SQLOLEDB.1;Integrated Security=SSPI;Data Source=."
  for _ in $(seq 1 200); do
    "$bin/sqlquery" -S "$conn" -Q "select name from master..sysdatabases" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "the stand-in did not start" >&2
  return 1
}

bench_mixed_database() {  # database size_mb
  local db=$1 size=$2 rows step=100000 done_rows=0 n
  "$bin/sqlquery" -S "$conn" -Q "CREATE DATABASE [$db]" >/dev/null
  "$bin/sqlquery" -S "$conn;Initial Catalog=$db" -Q \
      "create table t (id integer primary key, txt text, bin blob)" >/dev/null
  rows=$((size * 1048576 / 1100 + 1))
  echo "Building a ${size} MiB database ($rows rows) ..."
  while [ $done_rows -lt $rows ]; do
    n=$(( rows - done_rows < step ? rows - done_rows : step ))
    "$bin/sqlquery" -S "$conn;Initial Catalog=$db" -t 3600000 -Q \
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < $n)
       insert into t select $done_rows + i, printf('order %08d customer %05d ', $done_rows + i,
       ($done_rows + i) % 977) || substr(hex(zeroblob(250)), 1, 460), randomblob(512) from n" \
      >/dev/null
    done_rows=$((done_rows + n))
  done
  mdf=$work/sql/$db.mdf
  echo "Data file: $(( $(stat -c %s "$mdf") / 1048576 )) MiB"
}

standin_to() {  # database command...
  local db=$1 bq; shift
  "$bin/sqlquery" -S "$conn" -Q "BACKUP DATABASE \"$db\" TO PIPE='//./pipe/benchfifo'" \
      -t 3600000 >/dev/null &
  bq=$!
  for _ in $(seq 1 400); do [ -p "$QUENDEL_PIPE_DIR/benchfifo" ] && break; sleep 0.005; done
  "$@" < "$QUENDEL_PIPE_DIR/benchfifo"
  wait $bq
}
export -f standin_to
