#!/usr/bin/env bash
# Transaction-log benchmark, run from the build's bin directory:
#   build-bench/bin/txlog_bench.sh [SIZE_MB [LOG_MB [LOGS [CHAIN_LOG_MB]]]]
#                                  (defaults 1024, 128, 96, 8)
# Builds one stand-in database of SIZE_MB (rows half text, half random bytes, FULL recovery),
# then measures in one run:
#   1. log backup: a workload rewrites rows until about LOG_MB MiB of log lie behind the last log
#      backup; the stand-in's own BACKUP LOG ... TO DISK WITH COPY_ONLY writes those records to a
#      file (timed too), `cp` of that file with fsync is the reference, then the Agent's log job
#      backs up the same records into a set (the Agent fsyncs its sets). REPEAT rounds (default 5)
#      in turns, medians.
#   2. restore: a full backup job and a log job write into a folder of their own: a full set, then
#      LOGS log sets with a workload of about CHAIN_LOG_MB MiB of log before each (a day of log
#      backups every 15 minutes); the Agent restores the whole chain
#      (--from the folder --latest) into a new database, and the full set alone (--full) into
#      another; the newest rows are compared with the source.
# Agent runs use QUENDEL_TIME_SCALE=0.01 (the data phase plus start-up); one run of each kind at
# the default time scale shows what a user waits, the product's fixed waits included (for the
# chain's restore only with CHAIN_DEFAULT=1: the waits come once per set). REPEAT rounds of the
# log backup (default 5), RESTORE_REPEAT of each restore (default 3), medians.
set -euo pipefail
bin=$(cd "$(dirname "$0")" && pwd)
size=${1:-1024}
log_mb=${2:-128}
logs=${3:-96}
chain_log_mb=${4:-8}
repeat=${REPEAT:-5}
. "$bin/bench_common.sh"
bench_workdir txlogbench
bench_start_standin
bench_mixed_database bench "$size"
rows=$(( size * 1048576 / 1100 + 1 ))

"$bin/agentjob" setting sqlserver dbconn "$conn" >/dev/null
"$bin/agentjob" setting sqlserver edition 2 >/dev/null   # the pipe route

sql() { "$bin/sqlquery" -S "$conn;Initial Catalog=bench" -t 3600000 -Q "$1"; }
# write_log MB: rewrites the blobs of about MB MiB of rows (some 900 rows a MiB of 8 KiB pages),
# in transactions of 1000 rows, going round the table; the log holds each changed page once per
# transaction.
next_id=1
last_id=1
write_log() {
  local left=$(( $1 * 900 )) batch="" n k=0
  while [ $left -gt 0 ]; do
    n=$(( left < 1000 ? left : 1000 ))
    [ $(( next_id + n - 1 )) -le $rows ] || next_id=1
    batch+="update t set bin = randomblob(512) where id between $next_id and $(( next_id + n - 1 ));
"
    last_id=$(( next_id + n - 1 ))
    next_id=$(( next_id + n )); left=$(( left - n )); k=$(( k + 1 ))
    if [ $k -eq 16 ] || [ $left -eq 0 ]; then sql "$batch" >/dev/null; batch=""; k=0; fi
  done
}

# Set names carry the second a run started, and a second run of a database in the same second is
# refused: every run starts in a second of its own (kept in a file: runs are timed in subshells).
echo 0 > "$work/last_start"
agent_once() {  # scale kind job -> seconds
  local t0 t1
  while [ "$(date +%s)" -le "$(cat "$work/last_start")" ]; do sleep 0.02; done
  date +%s > "$work/last_start"
  t0=$(now)
  QUENDEL_TIME_SCALE=$1 "$bin/Agent" "$2" "$3" > "$work/last.out"
  t1=$(now)
  grep -q "Job Status : \[Succeeded\]" "$work/last.out" || { cat "$work/last.out" >&2; exit 1; }
  secs "$t0" "$t1"
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
mib() { echo "scale=1; $1 / 1048576" | bc -l; }
mbps() { echo "scale=1; $1 / 1048576 / $2" | bc -l; }
ratio() { echo "scale=0; 100 * $2 / $1" | bc -l; }
newest() { ls -t "$1"/*.bk | head -n 1; }

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uptime | sed 's/.*load/load/')"
echo

# 1. Log backup throughput.
mkdir -p "$work/sets/log"
"$bin/agentjob" backup b_log bench "$work/sets/log" --level log >/dev/null
agent_once 0.01 backup b_log >/dev/null   # no chain yet: the job's first run is a full backup
ls "$work/sets/log" | grep -q '_\[full\]_' || { echo "the first run made no full set" >&2; exit 1; }
agent_runs=(); cp_runs=(); standin_runs=(); ref_bytes=(); set_bytes=()
for i in $(seq 1 "$repeat"); do
  write_log "$log_mb"
  rm -f "$work/ref.trn" "$work/copy.trn"; sync
  t0=$(now)
  sql "BACKUP LOG [bench] TO DISK='$work/ref.trn' WITH COPY_ONLY" >/dev/null
  sync "$work/ref.trn"
  t1=$(now); standin_runs+=("$(secs "$t0" "$t1")")
  ref_bytes+=("$(stat -c %s "$work/ref.trn")")
  t0=$(now); cp "$work/ref.trn" "$work/copy.trn"; sync "$work/copy.trn"; t1=$(now)
  cp_runs+=("$(secs "$t0" "$t1")")
  if [ "$i" -eq 1 ]; then
    t_log_default=$(agent_once 1 backup b_log)
  else
    agent_runs+=("$(agent_once 0.01 backup b_log)")
  fi
  made=$(newest "$work/sets/log")
  case $made in *_\[log\]_*) ;; *) echo "not a log set: $made" >&2; exit 1 ;; esac
  set_bytes+=("$(stat -c %s "$made")")
done
rm -f "$work/ref.trn" "$work/copy.trn"
# What a log backup costs with next to nothing to back up: start-up, the connection, the scaled
# fixed waits, the set's header and its fsync.
empty_runs=()
for _ in 1 2 3; do empty_runs+=("$(agent_once 0.01 backup b_log)"); done
t_empty=$(median "${empty_runs[@]}")
t_agent=$(median "${agent_runs[@]}"); t_cp=$(median "${cp_runs[@]}")
t_standin=$(median "${standin_runs[@]}"); bytes=$(median "${ref_bytes[@]}")
printf 'Log between backups: %s MiB of BACKUP LOG stream (median; rounds: %s bytes)\n' \
    "$(mib "$bytes")" "${ref_bytes[*]}"
printf '  the Agent'\''s log sets: %s bytes\n' "${set_bytes[*]}"
printf '%-46s %7.2f s  %7s MiB/s\n' "Agent log backup (pipe route), median" "$t_agent" \
    "$(mbps "$bytes" "$t_agent")"
printf '%-46s %7.2f s  %7s MiB/s\n' "cp of the log backup file, fsync, median" "$t_cp" \
    "$(mbps "$bytes" "$t_cp")"
printf '%-46s %7.2f s  %7s MiB/s\n' "stand-in BACKUP LOG TO DISK, fsync, median" "$t_standin" \
    "$(mbps "$bytes" "$t_standin")"
printf '%-46s %7.2f s\n' "Agent log backup of an empty log, median" "$t_empty"
echo "  runs in turns; Agent: ${agent_runs[*]} (first round at the default time scale:" \
     "$t_log_default s); cp: ${cp_runs[*]}; stand-in: ${standin_runs[*]}"
echo "  ratio: $(ratio "$t_agent" "$t_cp")% of cp, $(ratio "$t_agent" "$t_standin")% of the" \
     "stand-in writing the file itself"
echo "  without the empty log backup's time: $(mbps "$bytes" "$(secs "$t_empty" "$t_agent")") MiB/s," \
     "$(ratio "$(secs "$t_empty" "$t_agent")" "$t_cp")% of cp"
echo

# 2. Restore of a full set and LOGS log sets against the full set alone.
mkdir -p "$work/sets/chain"
"$bin/agentjob" backup b_chain_full bench "$work/sets/chain" >/dev/null
"$bin/agentjob" backup b_chain bench "$work/sets/chain" --level log >/dev/null
agent_once 0.01 backup b_chain_full >/dev/null
full_set=$(newest "$work/sets/chain")
case $full_set in *_\[full\]_*) ;; *) echo "not a full set: $full_set" >&2; exit 1 ;; esac
t0=$(now)
for _ in $(seq 1 "$logs"); do
  write_log "$chain_log_mb"
  agent_once 0.01 backup b_chain >/dev/null
done
t1=$(now)
n_logs=$(ls "$work/sets/chain" | grep -c '_\[log\]_')
log_bytes=$(cat "$work/sets/chain"/*_\[log\]_*.bk | wc -c)
full_bytes=$(stat -c %s "$full_set")
printf 'Chain: 1 full set of %s MiB and %s log sets of %s MiB together (made in %.0f s)\n' \
    "$(mib "$full_bytes")" "$n_logs" "$(mib "$log_bytes")" "$(secs "$t0" "$t1")"

drop() { "$bin/sqlquery" -S "$conn" -Q "drop database [$1]" >/dev/null 2>&1 || true; }
"$bin/agentjob" restore r_chain bench bench_chain --from "$work/sets/chain" --latest \
    --move bench "$work/sql/rc.mdf" --move bench_log "$work/sql/rc.ldf" >/dev/null
"$bin/agentjob" restore r_full bench bench_full --full "$full_set" \
    --move bench "$work/sql/rf.mdf" --move bench_log "$work/sql/rf.ldf" >/dev/null
drop bench_full; sync
t_full_default=$(agent_once 1 restore r_full)
if [ -n "${CHAIN_DEFAULT:-}" ]; then
  drop bench_chain; sync
  t_chain_default=$(agent_once 1 restore r_chain)
fi
chain_runs=(); full_runs=()
for _ in $(seq 1 "${RESTORE_REPEAT:-3}"); do
  drop bench_full; sync
  full_runs+=("$(agent_once 0.01 restore r_full)")
  drop bench_chain; sync
  chain_runs+=("$(agent_once 0.01 restore r_chain)")
done
check="select count(*), (select hex(bin) from t where id = $last_id) from t"
[ "$("$bin/sqlquery" -S "$conn;Initial Catalog=bench_chain" -Q "$check")" = "$(sql "$check")" ] \
  || { echo "the restored chain differs from the source" >&2; exit 1; }
t_chain=$(median "${chain_runs[@]}"); t_full=$(median "${full_runs[@]}")
printf '%-46s %7.2f s%s\n' "Agent restore full + $n_logs logs, median" "$t_chain" \
    "${t_chain_default:+   (default time scale: $t_chain_default s)}"
printf '%-46s %7.2f s   (default time scale: %.2f s)\n' "Agent restore of the full set alone, median" \
    "$t_full" "$t_full_default"
echo "  runs: chain ${chain_runs[*]}; full ${full_runs[*]}"
t_logs=$(secs "$t_full" "$t_chain")
printf '  the logs add %.2f s (%.3f s a log set, %s MiB/s of log sets); the chain takes %.1f times the full alone\n' \
    "$t_logs" "$(echo "$t_logs / $n_logs" | bc -l)" "$(mbps "$log_bytes" "$t_logs")" \
    "$(echo "$t_chain / $t_full" | bc -l)"
echo "  the restored chain's newest rows match the source"
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(uptime | sed 's/.*load/load/')"
