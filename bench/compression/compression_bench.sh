#!/usr/bin/env bash
# Compression benchmark, run from the build's bin directory:
#   build-bench/bin/compression_bench.sh [SIZE_MB] [THREADS...]     (default 256, threads 1 2)
#   REPEAT=N (default 3): every measurement is taken N times, the runs of the Agent and of its
#   reference taking turns; the tables give the median wall time (and its run's CPU time), and
#   every run's wall time follows the table. KEEP=1 keeps the work directory.
#   PARTS="zlib gcm zstd" (the default, all three): which parts to run; e.g. PARTS=zstd
#   REPEAT=5 build-bench/bin/compression_bench.sh 256 1 2 runs the zstd part alone.
# Builds one stand-in database of about SIZE_MB of order rows (names, addresses, dates, amounts,
# short notes), then measures in one run, on the same data:
#   Agent backup at level 6 and level 1 (for each worker-thread count)
#   stand-in backup to a FIFO | pigz -p 2 -6, and | pigz -p 2 -1, output fsynced (the references)
#   zlib level 6 and level 1 in one stream over the same backup data        (the size references)
#   Agent restore of the level 6 set  vs  pigz -d of the same zlib stream (to /dev/null), and
#     vs  pigz -d of pigz's own level 6 stream into the same restore on the stand-in
#   bkset extract of the level 6 set (the Agent's set reader alone, to /dev/null)
#   Agent backup without compression (how fast the stand-in hands out the data)
#   bkset pack of the backup data from a file  vs  pigz -p 2 of the same file (the set writer
#     alone, without the stand-in's hand-out, at level 6 and 1 with the last thread count)
#   set format 2 at level 6 and 1, compressed alone vs compressed and sealed (AES-256-GCM), on a
#     sealed job's second and later runs; its first run and one key derivation printed apart
#   (part zstd) set format 2 with zstd at levels 1, 3 and the first level whose output is no
#     larger than zlib 6's, against zlib 6 in format 2, the plain backup and stand-in |
#     zstd -T2 -3; the restore of the zstd-3 set against zstd -d feeding the same restore
# and the Agent's peak resident memory. Fixed waits are scaled away (QUENDEL_TIME_SCALE=0.01).
set -euo pipefail
bin=$(cd "$(dirname "$0")" && pwd)
size=${1:-256}
shift || true
threads_list=("$@")
[ ${#threads_list[@]} -gt 0 ] || threads_list=(1 2)
. "$bin/bench_common.sh"
parts=" ${PARTS:-zlib gcm zstd} "
has() { [[ $parts == *" $1 "* ]]; }
bench_workdir compressbench
export QUENDEL_TIME_SCALE=0.01

echo "Machine: $(nproc) cores; $(uptime)"
bench_start_standin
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
rows=$((size * 1048576 / 140 + 1))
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
# The rows above the format-2 section are of set format 1, whose data is one zlib stream.
"$bin/agentjob" setting backupset format 1 >/dev/null
printf 'benchmark password\n' > "$work/pw"; chmod 600 "$work/pw"

# The backup data as SQL Server hands it out, through a FIFO into a command.
standin_to orders cat > "$work/raw.bak"
# A restore on the stand-in fed from a FIFO by a command.
standin_from() {  # database command...
  local db=$1; shift
  rm -f "$work/sql/$db.mdf" "$work/sql/$db.ldf"
  "$bin/sqlquery" -S "$conn" -Q "restore database [$db] from pipe='//./pipe/benchin' with \
      recovery, move 'orders' to '$work/sql/$db.mdf', move 'orders_log' to '$work/sql/$db.ldf'" \
      -t 3600000 >/dev/null &
  local rq=$!
  for _ in $(seq 1 400); do [ -p "$QUENDEL_PIPE_DIR/benchin" ] && break; sleep 0.005; done
  "$@" > "$QUENDEL_PIPE_DIR/benchin"
  wait $rq
}
bytes=$(stat -c %s "$work/raw.bak")
read -r z1 z6 < <(python3 -c "
import sys, zlib
d = open(sys.argv[1], 'rb').read()
print(len(zlib.compress(d, 1)), len(zlib.compress(d, 6)))" "$work/raw.bak")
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
  timed env QUENDEL_RESTORE_PASSWORD_FILE="$work/pw" "$bin/Agent" "$1" "$2" > "$work/last.out"
  grep -q "Job Status : \[Succeeded\]" "$work/last.out" || { cat "$work/last.out" >&2; exit 1; }
}
repeat=${REPEAT:-3}
# The Agent's restores go to a database that does not exist yet, as the references' do: a
# restore over an existing database first copies it aside (so that a failure leaves it as it was),
# which is not what is measured here.
drop_db() { "$bin/sqlquery" -S "$conn" -Q "DROP DATABASE [$1]" >/dev/null 2>&1 || true; }
export -f standin_from
export bin conn work
declare -A tp cpuof size memof f2t f2cpu f2size f2mem
# Median of the runs of one measurement: wall time, with the CPU time of that run.
keep() {  # key
  echo "$t $cpu" >> "$work/runs.$1"
  read -r t cpu < <(sort -n "$work/runs.$1" | awk '{a[NR]=$0} END {print a[int((NR+1)/2)]}')
  tp[$1]=$t; cpuof[$1]=$cpu
}
backup_set() {  # level threads -> sets set_file (the newest set of that job)
  local dir=$work/sets/l$1t$2
  rm -rf "$dir"; mkdir -p "$dir"
  "$bin/agentjob" setting options workerthreads "$2" >/dev/null
  run_agent backup "b$1-$2"
  set_file=$(ls "$dir"/*.bk | head -n 1)
}
row() {  # label key output memory
  printf '| %s | %.2f s | %s MiB/s | %.2f s | %s | %s |\n' "$1" "${tp[$2]}" "$(mbps "${tp[$2]}")" \
      "${cpuof[$2]}" "$3" "$4"
}
mkdir -p "$work/sets/plain"
"$bin/agentjob" backup bplain orders "$work/sets/plain" >/dev/null
if has zlib; then
for threads in "${threads_list[@]}"; do
  for level in 6 1; do
    "$bin/agentjob" backup "b$level-$threads" orders "$work/sets/l${level}t$threads" \
        --codec zlib --compress "$level" >/dev/null
  done
done
for run in $(seq 1 "$repeat"); do
  echo "Round $run of $repeat ($(uptime | sed 's/.*load/load/'))"
  for level in 6 1; do
    timed bash -c "standin_to orders pigz -p 2 -$level -z > '$work/pigz$level.zz' && sync '$work/pigz$level.zz'"
    size[pigz$level]=$(stat -c %s "$work/pigz$level.zz")
    keep "pigz$level"
    for threads in "${threads_list[@]}"; do
      backup_set "$level" "$threads"
      size[agent$level-$threads]=$(( $(stat -c %s "$set_file") - 2048 ))
      m=${memof[agent$level-$threads]:-0}; [ "$mem" -gt "$m" ] && memof[agent$level-$threads]=$mem
      keep "agent$level-$threads"
    done
  done
  # Restore of a level 6 set against pigz -d of the same stream.
  if [ "$run" -eq 1 ]; then
    set6=$work/set6.bk
    cp "$(ls "$work/sets/l6t${threads_list[-1]}"/*.bk | head -n 1)" "$set6"
    tail -c +2049 "$set6" > "$work/set6.zz"
    "$bin/agentjob" restore r6 orders restored --full "$set6" \
        --move orders "$work/sql/r.mdf" --move orders_log "$work/sql/r.ldf" >/dev/null
  fi
  drop_db restored
  run_agent restore r6
  m=${memof[restore]:-0}; [ "$mem" -gt "$m" ] && memof[restore]=$mem
  keep restore
  timed sh -c "pigz -d < '$work/set6.zz' > /dev/null"
  keep pigzd
  timed bash -c "standin_from ref$run pigz -d < '$work/pigz6.zz'"
  keep pigzdrestore
  timed "$bin/bkset" extract "$set6" -o /dev/null
  keep extract
  rm -rf "$work/sets/plain"/*.bk
  run_agent backup bplain
  keep plain
  for level in 6 1; do
    timed sh -c "'$bin/bkset' pack --format 1 --compress $level --threads ${threads_list[-1]} \
        -o /dev/null < '$work/raw.bak'"
    keep "pack$level"
    timed sh -c "pigz -p 2 -$level -z < '$work/raw.bak' > /dev/null"
    keep "pigzfile$level"
  done
done

echo
echo "| run | wall (median of $repeat) | throughput | CPU of that run | output bytes | peak RSS |"
echo "|---|---|---|---|---|---|"
for level in 6 1; do
  row "stand-in \\| pigz -p 2 -$level" "pigz$level" "${size[pigz$level]}" "-"
  for threads in "${threads_list[@]}"; do
    row "Agent backup level $level, $threads thread(s)" "agent$level-$threads" \
        "${size[agent$level-$threads]}" "$(( memof[agent$level-$threads] / 1024 )) MiB"
  done
done
row "Agent restore of the level 6 set" restore "-" "$(( memof[restore] / 1024 )) MiB"
row "pigz -d of the same zlib stream (to /dev/null)" pigzd "-" "-"
row "pigz -d of pigz's level 6 stream into the same restore" pigzdrestore "-" "-"
row "bkset extract of the level 6 set (to /dev/null)" extract "-" "-"
row "Agent backup without compression" plain "-" "-"
for level in 6 1; do
  row "bkset pack level $level, ${threads_list[-1]} thread(s), from a file" "pack$level" "-" "-"
  row "pigz -p 2 -$level of the same file" "pigzfile$level" "-" "-"
done
echo
echo "Every run (wall s, CPU s):"
for f in "$work"/runs.*; do
  printf '  %-10s %s\n' "${f##*/runs.}" "$(tr '\n' ';' < "$f" | sed 's/;$//; s/;/; /g')"
done

echo
last=${threads_list[-1]}
echo "Goals (at $last thread(s)):"
echo "  level 6 throughput / pigz -p 2 -6:  $(ratio "${tp[pigz6]}" "${tp[agent6-$last]}")  (goal >= 0.95)"
echo "  level 6 size / zlib -6:             $(echo "scale=4; ${size[agent6-$last]} / $z6" | bc -l)  (goal <= 1.005)"
echo "  level 1 throughput / pigz -p 2 -1:  $(ratio "${tp[pigz1]}" "${tp[agent1-$last]}")  (goal >= 3)"
echo "  level 1 size / zlib -1:             $(echo "scale=4; ${size[agent1-$last]} / $z1" | bc -l)  (goal <= 1)"
echo "  restore / pigz -d:                  $(ratio "${tp[pigzd]}" "${tp[restore]}")  (goal >= 1.5)"
echo "  restore / pigz -d into the restore: $(ratio "${tp[pigzdrestore]}" "${tp[restore]}")"
echo "  set reader / pigz -d:               $(ratio "${tp[pigzd]}" "${tp[extract]}")"
echo "  set writer alone, level 6 / pigz:   $(ratio "${tp[pigzfile6]}" "${tp[pack6]}")"
echo "  set writer alone, level 1 / pigz:   $(ratio "${tp[pigzfile1]}" "${tp[pack1]}")"
peak=0
for k in "${!memof[@]}"; do [ "${memof[$k]}" -gt $peak ] && peak=${memof[$k]}; done
echo "  Agent peak memory:                  $((peak / 1024)) MiB  (goal < 64)"
fi

if has gcm; then
# Set format 2: chunks compressed on their own, then sealed with AES-256-GCM. A sealed job
# derives its master key (scrypt, 128 MiB) on its first run only and keeps it in the Agent's
# key cache; the rounds measure what a user sees on the second and later runs. The first run's
# derivation is measured apart: one scrypt derivation alone (bkset pack of one byte), and each
# sealed job's first run.
echo
echo "Set format 2 (level, compressed alone vs compressed + AES-256-GCM, second and later runs):"
"$bin/agentjob" setting backupset format 2 >/dev/null
"$bin/agentjob" setting options workerthreads "${threads_list[-1]}" >/dev/null
printf x > "$work/one"
timed "$bin/bkset" pack --cipher aes --password-file "$work/pw" -o "$work/one.bk" < "$work/one"
echo "  one scrypt key derivation (a job's first sealed run only): $t s wall, $cpu s CPU," \
     "$((mem / 1024)) MiB"
for level in 6 1; do
  for enc in none gcm; do
    dir=$work/sets/f2l$level$enc; mkdir -p "$dir"
    args=(--codec zlib --compress "$level")
    [ $enc = gcm ] && args+=(--encrypt aes256 --password-file "$work/pw")
    "$bin/agentjob" backup "f2-$level-$enc" orders "$dir" "${args[@]}" >/dev/null
  done
  dir=$work/sets/f2l${level}gcm
  run_agent backup "f2-$level-gcm"
  rm -f "$dir"/*.bk
  echo "  level $level gcm, the job's first run (derives and keeps its master key): $t s wall," \
       "$cpu s CPU, $((mem / 1024)) MiB"
  for run in $(seq 1 "$repeat"); do
    for enc in none gcm; do
      dir=$work/sets/f2l$level$enc; rm -f "$dir"/*.bk
      run_agent backup "f2-$level-$enc"
      f2size[$enc]=$(( $(stat -c %s "$(ls "$dir"/*.bk | head -n 1)") - 2048 ))
      mem2=${f2mem[$enc]:-0}; [ "$mem" -gt "$mem2" ] && f2mem[$enc]=$mem
      keep "f2-$level-$enc"
    done
  done
  for enc in none gcm; do
    t=${tp[f2-$level-$enc]}; f2t[$enc]=$t; f2cpu[$enc]=${cpuof[f2-$level-$enc]}
    echo "  level $level $enc: $t s wall ($(mbps "$t") MiB/s), ${f2cpu[$enc]} s CPU (median of $repeat)," \
         "${f2size[$enc]} bytes, $(( f2mem[$enc] / 1024 )) MiB"
  done
  echo "  level $level: GCM / compression alone: wall" \
       "$(echo "scale=3; ${f2t[gcm]} / ${f2t[none]}" | bc -l)  (goal <= 1.05);" \
       "CPU $(echo "scale=3; ${f2cpu[gcm]} / ${f2cpu[none]}" | bc -l);" \
       "size ratio $(echo "scale=4; ${f2size[gcm]} / ${f2size[none]}" | bc -l)  (goal <= 1.01);" \
       "peak memory $(( f2mem[gcm] / 1024 )) MiB  (goal < 64)"
done
fi
if has zstd; then
# Set format 2 with zstd: each chunk one zstd frame, on the workers. The level whose output is no
# larger than zlib 6's is found first with the set writer alone (bkset pack, same chunks as the
# Agent's). Every round runs, in turns: stand-in | zstd -T2 -3 (fsynced as the Agent fsyncs),
# the Agent's backups (zlib 6, zstd 1, zstd 3, zstd at that level) at each thread count, the
# plain backup, the Agent's restore of the zstd-3 set and zstd -d of the reference's own level-3
# stream feeding the same restore on the stand-in.
echo
echo "Set format 2 with zstd:"
"$bin/agentjob" setting backupset format 2 >/dev/null
packsize() { "$bin/bkset" pack --codec "$1" --compress "$2" --threads 2 < "$work/raw.bak" | wc -c; }
zlib6size=$(packsize zlib 6)
match=
for level in $(seq 3 19); do
  zsize=$(packsize zstd "$level")
  echo "  bkset pack zstd level $level: $zsize bytes (zlib 6: $zlib6size)"
  if [ "$zsize" -le "$zlib6size" ]; then match=$level; break; fi
done
[ -n "$match" ] || { echo "no zstd level up to 19 is as small as zlib 6" >&2; match=19; }
zlevels="1 3"; [ "$match" != 3 ] && zlevels="1 3 $match"
declare -A zsize zmem
for threads in "${threads_list[@]}"; do
  "$bin/agentjob" backup "z-zlib6-$threads" orders "$work/sets/z-zlib6-$threads" \
      --codec zlib --compress 6 >/dev/null
  for level in $zlevels; do
    "$bin/agentjob" backup "z-zstd$level-$threads" orders "$work/sets/z-zstd$level-$threads" \
        --codec zstd --compress "$level" >/dev/null
  done
done
zbackup() {  # key threads
  local dir=$work/sets/$1-$2
  rm -rf "$dir"; mkdir -p "$dir"
  "$bin/agentjob" setting options workerthreads "$2" >/dev/null
  run_agent backup "$1-$2"
  set_file=$(ls "$dir"/*.bk | head -n 1)
  zsize[$1-$2]=$(( $(stat -c %s "$set_file") - 2048 ))
  m=${zmem[$1-$2]:-0}; [ "$mem" -gt "$m" ] && zmem[$1-$2]=$mem
  keep "$1-$2"
}
for run in $(seq 1 "$repeat"); do
  echo "  round $run of $repeat ($(uptime | sed 's/.*load/load/'))"
  timed bash -c "standin_to orders zstd -q -T2 -3 -c > '$work/ref3.zst' && sync '$work/ref3.zst'"
  zsize[refzstd3]=$(stat -c %s "$work/ref3.zst")
  keep refzstd3
  for threads in "${threads_list[@]}"; do
    zbackup z-zlib6 "$threads"
    for level in $zlevels; do zbackup "z-zstd$level" "$threads"; done
  done
  rm -rf "$work/sets/plain"/*.bk
  run_agent backup bplain
  keep zplain
  if [ "$run" -eq 1 ]; then
    setz3=$work/setz3.bk
    cp "$(ls "$work/sets/z-zstd3-${threads_list[-1]}"/*.bk | head -n 1)" "$setz3"
    "$bin/agentjob" restore rz3 orders restoredz --full "$setz3" \
        --move orders "$work/sql/rz.mdf" --move orders_log "$work/sql/rz.ldf" >/dev/null
  fi
  "$bin/agentjob" setting options workerthreads "${threads_list[-1]}" >/dev/null
  drop_db restoredz
  run_agent restore rz3
  m=${zmem[restore]:-0}; [ "$mem" -gt "$m" ] && zmem[restore]=$mem
  keep zrestore
  timed bash -c "standin_from zref$run zstd -q -d -c '$work/ref3.zst'"
  keep zstddrestore
done
echo
echo "| run | wall (median of $repeat) | throughput | CPU of that run | output bytes | peak RSS |"
echo "|---|---|---|---|---|---|"
row "stand-in \\| zstd -T2 -3" refzstd3 "${zsize[refzstd3]}" "-"
for threads in "${threads_list[@]}"; do
  for key in z-zlib6 $(for l in $zlevels; do echo "z-zstd$l"; done); do
    label="Agent backup, format 2, ${key#z-}"
    label=${label/zlib6/zlib level 6}; label=${label/zstd/zstd level }
    row "$label, $threads thread(s)" "$key-$threads" "${zsize[$key-$threads]}" \
        "$(( zmem[$key-$threads] / 1024 )) MiB"
  done
done
row "Agent backup without compression" zplain "-" "-"
row "Agent restore of the zstd level 3 set" zrestore "-" "$(( zmem[restore] / 1024 )) MiB"
row "zstd -d of the reference's level 3 stream into the same restore" zstddrestore "-" "-"
echo
echo "Every run (wall s, CPU s):"
for f in "$work"/runs.z* "$work"/runs.refzstd3; do
  printf '  %-16s %s\n' "${f##*/runs.}" "$(tr '\n' ';' < "$f" | sed 's/;$//; s/;/; /g')"
done
last=${threads_list[-1]}
zr() { echo "scale=2; $1 / $2" | bc -l; }
echo
echo "zstd goals (at $last thread(s); the level no larger than zlib 6: $match):"
echo "  zstd 3 throughput / zlib 6:          $(zr "${tp[z-zlib6-$last]}" "${tp[z-zstd3-$last]}")  (goal >= 4)"
echo "  zstd 3 size / zlib 6:                $(echo "scale=4; ${zsize[z-zstd3-$last]} / ${zsize[z-zlib6-$last]}" | bc -l)  (goal <= 1.1)"
echo "  zstd 3 throughput / stand-in|zstd -3: $(zr "${tp[refzstd3]}" "${tp[z-zstd3-$last]}")  (goal >= 0.95)"
echo "  zstd $match throughput / zlib 6:         $(zr "${tp[z-zlib6-$last]}" "${tp[z-zstd$match-$last]}")  (goal >= 1.8)"
echo "  zstd $match size / zlib 6:               $(echo "scale=4; ${zsize[z-zstd$match-$last]} / ${zsize[z-zlib6-$last]}" | bc -l)  (goal <= 1)"
echo "  zstd 1 throughput / plain backup:    $(zr "${tp[zplain]}" "${tp[z-zstd1-$last]}")  (goal >= 0.85)"
echo "  restore of zstd 3 / zstd -d into it: $(zr "${tp[zstddrestore]}" "${tp[zrestore]}")  (goal >= 0.95)"
for threads in "${threads_list[@]}"; do
  peak=0
  for k in "${!zmem[@]}"; do
    [[ $k == *-$threads ]] && [ "${zmem[$k]}" -gt $peak ] && peak=${zmem[$k]}
  done
  echo "  Agent peak memory, $threads thread(s):   $((peak / 1024)) MiB  (goal < 64)"
done
echo "  Agent peak memory, restore:          $(( zmem[restore] / 1024 )) MiB  (goal < 64)"
fi
echo "Load after the run: $(uptime)"
