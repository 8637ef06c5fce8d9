#!/usr/bin/env bash
# Restore of a log chain, run from the build's bin directory:
#   build-bench/bin/pitr_bench.sh [SIZE_MB] [LOGS]      (defaults 256 and 96)
# Builds one stand-in database of SIZE_MB, backs it up in full with the Agent, then LOGS times
# changes about 1 % of its rows and backs up the log (a day of log backups every 15 minutes).
# Measures, in one run, the Agent's restore of the full set alone against its restore of the
# full set and every log (planned by agentjob restore --from ... --latest), each into a new
# database, both routes (pipe, virtual device). Every Agent run is timed at the default time
# scale (what a user waits, the product's fixed waits included) and with QUENDEL_TIME_SCALE=0.01
# (the data phase plus start-up), which the ratios use.
set -euo pipefail
bin=$(cd "$(dirname "$0")" && pwd)
size=${1:-256}
logs=${2:-96}
. "$bin/bench_common.sh"
bench_workdir pitrbench
bench_start_standin
bench_mixed_database bench "$size"
rows=$("$bin/sqlquery" -S "$conn;Initial Catalog=bench" -Q "select count(*) as n from t" |
       tail -1 | tr -dc 0-9)
"$bin/agentjob" setting sqlserver dbconn "$conn" >/dev/null
"$bin/agentjob" backup Full bench "$work/sets" --logical bench --logical bench_log >/dev/null
"$bin/agentjob" backup Log bench "$work/sets" --level log --logical bench \
    --logical bench_log >/dev/null

agent_once() {  # scale kind job -> seconds
  local t0 t1; t0=$(now)
  QUENDEL_TIME_SCALE=$1 "$bin/Agent" "$2" "$3" > "$work/last.out"
  t1=$(now)
  grep -q "Job Status : \[Succeeded\]" "$work/last.out" || { cat "$work/last.out" >&2; exit 1; }
  secs "$t0" "$t1"
}
next_second() { local s; s=$(date +%s); while [ "$(date +%s)" = "$s" ]; do sleep 0.05; done; }

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uptime | sed 's/.*load/load/')"
agent_once 0.01 backup Full > /dev/null
full=$(ls "$work"/sets/*_\[full\]_*.bk)
echo "Taking $logs log backups, each after changing about 1 % of the rows ..."
log_bytes=0
for i in $(seq 1 "$logs"); do
  "$bin/sqlquery" -S "$conn;Initial Catalog=bench" -Q \
      "update t set txt = 'change $i ' || id where id % 97 = $((i % 97))" >/dev/null
  next_second
  agent_once 0.01 backup Log > /dev/null
done
for f in "$work"/sets/*_\[log\]_*.bk; do log_bytes=$((log_bytes + $(stat -c %s "$f"))); done
echo "Full set $(( $(stat -c %s "$full") / 1048576 )) MiB, $logs log sets $((log_bytes / 1048576)) MiB"

n=0
restore_pair() {  # edition
  "$bin/agentjob" setting sqlserver edition "$1" >/dev/null
  for scale in 1 0.01; do
    n=$((n + 1))
    "$bin/agentjob" restore "F$n" bench "f$n" --full "$full" --move bench "$work/sql/f$n.mdf" \
        --move bench_log "$work/sql/f${n}_log.ldf" >/dev/null
    "$bin/agentjob" restore "C$n" bench "c$n" --from "$work/sets" --latest \
        --move bench "$work/sql/c$n.mdf" --move bench_log "$work/sql/c${n}_log.ldf" >/dev/null
    t_full[$scale]=$(agent_once "$scale" restore "F$n")
    t_chain[$scale]=$(agent_once "$scale" restore "C$n")
    for db in "f$n" "c$n"; do "$bin/sqlquery" -S "$conn" -Q "DROP DATABASE [$db]" >/dev/null; done
  done
}
declare -A t_full t_chain
for route in "2 pipe" "3 device"; do
  set -- $route
  restore_pair "$1"
  printf '%-48s %7.2f s   (default time scale: %.2f s)\n' \
      "Agent restore, full set alone ($2 route)" "${t_full[0.01]}" "${t_full[1]}"
  printf '%-48s %7.2f s   (default time scale: %.2f s)\n' \
      "Agent restore, full + $logs logs ($2 route)" "${t_chain[0.01]}" "${t_chain[1]}"
  printf '  per log: %.3f s; chain %d%% of the full alone\n' \
      "$(echo "(${t_chain[0.01]} - ${t_full[0.01]}) / $logs" | bc -l)" \
      "$(echo "scale=0; 100 * ${t_chain[0.01]} / ${t_full[0.01]}" | bc -l)"
done
echo "($rows rows)"
