#!/usr/bin/env bash
# Compression benchmark, run from the build's bin directory:
#   build-bench/bin/compression_bench.sh [SIZE_MB] [THREADS...]     (default 256, threads 1 2)
# Builds one stand-in database of about SIZE_MB of order rows (names, addresses, dates, amounts,
# short notes), then measures in one run, on the same data:
#   Agent backup at level 6 and level 1 (for each worker-thread count)
#   stand-in backup to a FIFO | pigz -p 2 -6, and | pigz -p 2 -1            (the references)
#   zlib level 6 and level 1 in one stream over the same backup data        (the size references)
#   Agent restore of the level 6 set  vs  pigz -d of the same zlib stream (to /dev/null)
# and the Agent's peak resident memory. Fixed waits are scaled away (QUENDEL_TIME_SCALE=0.01).
set -euo pipefail
bin=$(cd "$(dirname "$0")" && pwd)
size=${1:-256}
shift || true
threads_list=("$@")
[ ${#threads_list[@]} -gt 0 ] || threads_list=(1 2)
work=$(mktemp -d "${TMPDIR:-/tmp}/compressbench.XXXXXX")
export QUENDEL_HOME=$work/home QUENDEL_PIPE_DIR=$work/pipes QUENDEL_TIME_SCALE=0.01
export QUENDEL_HEADLESS=1
mkdir -p "$QUENDEL_HOME/Log" "$work/sql" "$work/sets" "$QUENDEL_PIPE_DIR"
chmod 700 "$QUENDEL_PIPE_DIR"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true
            rm -rf "$work"; }
trap cleanup EXIT
now() { date +%s.%N; }
secs() { echo "$2 - $1" | bc -l; }

echo "Machine: $(nproc) cores; $(uptime)"
"$bin/sqlstandin" --data "$work/sql" --socket "$QUENDEL_PIPE_DIR/sqlserver.sock" --port -1 >/dev/null 2>&1 &
pids+=($!)
conn="Provider=SQLOLEDB.1;Integrated Security=SSPI;Data Source=."
for _ in $(seq 1 200); do "$bin/sqlquery" -S "$conn" -Q "select 1 as x" >/dev/null 2>&1 && break
  sleep 0.05; done
"$bin/sqlquery" -S "$conn" -Q "CREATE DATABASE [orders]" >/dev/null
q() { "$bin/sqlquery" -S "$conn;Initial Catalog=orders" -Q "$1" -t 3600000 >/dev/null; }
q "create table orders (id integer primary key, customer text, street text, city text,
   zip text, phone text, ordered text, shipped text, amount real, qty integer, status text,
   note text)"
# One of count fixed-width words of a list, at random.
pick() { echo "rtrim(substr('$1', (abs(random()) % $2) * $3 + 1, $3))"; }
first=$(pick "James    Mary     John     Patricia Robert   Jennifer Michael  Linda    William  Elizabeth\
David    Barbara  Richard  Susan    Joseph   Jessica  Thomas   Sarah    Charles  Karen    Anna     \
Lukas    Sofia    Jonas    Emma     Noah     " 26 9)
last=$(pick "Smith     Johnson   Williams  Brown     Jones     Garcia    Miller    Davis     \
Rodriguez Martinez  Hernandez Lopez     Gonzalez  Wilson    Anderson  Thomas    Taylor    Moore     \
Jackson   Martin    Schmidt   Meyer     Weber     Fischer   " 24 10)
street=$(pick "Main Street    Oak Avenue     Pine Road      Maple Drive    Cedar Lane     Elm Street     \
Washington BlvdLake View      Park Place     Hill Road      Station Road   Church Street  \
Mill Lane      High Street    " 14 15)
city=$(pick "Springfield Riverside   Franklin    Greenville  Bristol     Clinton     Fairview    \
Salem       Madison     Georgetown  Arlington   Ashland     Dover       Milton      Oxford      \
Newport     " 16 12)
status=$(pick "open     paid     shipped  returned cancelled" 5 9)
note=$(pick "                        deliver to back door    gift wrap please        \
call before delivery    fragile                 leave with neighbour    express shipping        \
paid by card            invoice to head office  customer since 2009     second delivery attempt \
                        " 12 24)
rows=$((size * 1048576 / 165 + 1))
echo "Building a database of about ${size} MiB ($rows order rows) ..."
step=200000; done_rows=0
while [ $done_rows -lt $rows ]; do
  n=$(( rows - done_rows < step ? rows - done_rows : step ))
  q "with recursive n(i) as (select 1 union all select i + 1 from n where i < $n)
     insert into orders select $done_rows + i, $first || ' ' || $last,
       (1 + abs(random()) % 9999) || ' ' || $street, $city, printf('%05d', abs(random()) % 100000),
       printf('+1-%03d-%03d-%04d', abs(random()) % 1000, abs(random()) % 1000,
              abs(random()) % 10000),
       datetime('2012-01-01', '+' || (($done_rows + i) / 700) || ' days',
                '+' || (abs(random()) % 86400) || ' seconds'),
       date('2012-01-01', '+' || (($done_rows + i) / 700 + 1 + abs(random()) % 9) || ' days'),
       round((abs(random()) % 500000) / 100.0, 2), 1 + abs(random()) % 40, $status, $note
     from n"
  done_rows=$((done_rows + n))
done
mdf=$work/sql/orders.mdf
echo "Data file: $(( $(stat -c %s "$mdf") / 1048576 )) MiB"
"$bin/agentjob" setting sqlserver dbconn "$conn" >/dev/null
"$bin/agentjob" setting sqlserver edition 2 >/dev/null

# The backup data as SQL Server hands it out, through a FIFO into a command.
standin_to() {  # command...
  "$bin/sqlquery" -S "$conn" -Q "BACKUP DATABASE \"orders\" TO PIPE='//./pipe/benchfifo'" \
      -t 3600000 >/dev/null &
  local bq=$!
  for _ in $(seq 1 400); do [ -p "$QUENDEL_PIPE_DIR/benchfifo" ] && break; sleep 0.005; done
  "$@" < "$QUENDEL_PIPE_DIR/benchfifo"
  wait $bq
}
standin_to cat > "$work/raw.bak"
bytes=$(stat -c %s "$work/raw.bak")
read -r z1 z6 < <(python3 -c "
import sys, zlib
d = open(sys.argv[1], 'rb').read()
print(len(zlib.compress(d, 1)), len(zlib.compress(d, 6)))" "$work/raw.bak")
rm -f "$work/raw.bak"
echo "Backup data: $bytes bytes ($((bytes / 1048576)) MiB); zlib -1: $z1, zlib -6: $z6 bytes"

mbps() { echo "scale=1; $bytes / 1048576 / $1" | bc -l; }
ratio() { echo "scale=2; $1 / $2" | bc -l; }
timed() {  # command... ; sets t (wall s), cpu (user+sys s), mem (peak resident KiB)
  local t0 t1 u s; t0=$(now)
  /usr/bin/time -f "%U %S %M" -o "$work/time.out" "$@"
  t1=$(now); t=$(secs "$t0" "$t1")
  read -r u s mem < "$work/time.out"; cpu=$(echo "$u + $s" | bc -l)
}
run_agent() {  # kind job
  timed env QUENDEL_RESTORE_PASSWORD_FILE=/dev/null "$bin/Agent" "$1" "$2" > "$work/last.out"
  grep -q "Job Status : \[Succeeded\]" "$work/last.out" || { cat "$work/last.out" >&2; exit 1; }
}
row() { printf '| %s | %.2f s | %s MiB/s | %.2f s | %s | %s |\n' "$1" "$t" "$(mbps "$t")" "$cpu" "$2" "$3"; }

echo
echo "| run | wall | throughput | CPU (user+sys) | output bytes | peak RSS |"
echo "|---|---|---|---|---|---|"
export -f standin_to
export bin conn work
declare -A tp size memof
for level in 6 1; do
  timed bash -c "standin_to pigz -p 2 -$level -z > '$work/pigz$level.zz'"
  tp[pigz$level]=$t; size[pigz$level]=$(stat -c %s "$work/pigz$level.zz")
  row "stand-in \\| pigz -p 2 -$level" "${size[pigz$level]}" "-"
  rm -f "$work/pigz$level.zz"
done
for threads in "${threads_list[@]}"; do
  "$bin/agentjob" setting options workerthreads "$threads" >/dev/null
  for level in 6 1; do
    dir=$work/sets/l${level}t$threads; mkdir -p "$dir"
    "$bin/agentjob" backup "b$level-$threads" orders "$dir" --compress "$level" >/dev/null
    run_agent backup "b$level-$threads"
    set_file=$(ls "$dir"/*.bk | head -n 1)
    out=$(( $(stat -c %s "$set_file") - 2048 ))
    tp[agent$level-$threads]=$t; size[agent$level-$threads]=$out; memof[b$level-$threads]=$mem
    row "Agent backup level $level, $threads thread(s)" "$out" "$((mem / 1024)) MiB"
  done
done

# Restore of a level 6 set against pigz -d of the same stream.
set6=$(ls "$work/sets/l6t${threads_list[-1]}"/*.bk | head -n 1)
"$bin/agentjob" restore r6 orders restored --full "$set6" \
    --move orders "$work/sql/r.mdf" --move orders_log "$work/sql/r.ldf" >/dev/null
run_agent restore r6
tp[restore]=$t; memof[restore]=$mem
row "Agent restore of the level 6 set" "-" "$((mem / 1024)) MiB"
tail -c +2049 "$set6" > "$work/set6.zz"
timed sh -c "pigz -d < '$work/set6.zz' > /dev/null"
tp[pigzd]=$t
row "pigz -d of the same zlib stream" "-" "-"

echo
last=${threads_list[-1]}
echo "Goals (at $last thread(s) unless said):"
echo "  level 6 throughput / pigz -p 2 -6:  $(ratio "${tp[pigz6]}" "${tp[agent6-$last]}")  (goal >= 0.95)"
echo "  level 6 size / zlib -6:             $(echo "scale=4; ${size[agent6-$last]} / $z6" | bc -l)  (goal <= 1.005)"
echo "  level 1 throughput / pigz -p 2 -1:  $(ratio "${tp[pigz1]}" "${tp[agent1-$last]}")  (goal >= 3)"
echo "  level 1 size / zlib -1:             $(echo "scale=4; ${size[agent1-$last]} / $z1" | bc -l)  (goal <= 1)"
echo "  restore / pigz -d:                  $(ratio "${tp[pigzd]}" "${tp[restore]}")  (goal >= 1.5)"
peak=0
for k in "${!memof[@]}"; do [ "${memof[$k]}" -gt $peak ] && peak=${memof[$k]}; done
echo "  Agent peak memory:                  $((peak / 1024)) MiB  (goal < 64)"
echo "Load after the run: $(uptime)"
