#!/usr/bin/env bash
# End-to-end agent benchmark, run from the build's bin directory:
#   build-bench/bin/agent_bench.sh [SIZE_MB]      (default 1024)
# Builds one stand-in database of SIZE_MB (rows half text, half random bytes), then measures in
# one run, each against its reference on the same data; every reference does the work the
# product does (the set format enciphers each block, then compresses; both sides fsync what they
# write):
#   backup, zlib 6 + AES-256, local   vs  stand-in backup to a FIFO | openssl enc | pigz -p 1 -6
#                                         > file, fsync
#   backup, plain, local              vs  cp of the data file, fsync; and the stand-in alone
#                                         handing the backup to a FIFO read by cat
#   backup, zlib 6, to Depot          vs  the same backup to a local directory
#   restore of the zlib 6 + AES-256 set, local  vs  zlib inflate of the set's bytes | openssl
#                                                  enc -d > file, fsync
#   restore of the same set from Depot          vs  the local restore
# Every Agent run is timed twice: at the default time scale (what a user waits, the product's
# fixed waits included) and with QUENDEL_TIME_SCALE=0.01 (the data phase plus start-up), which the
# ratios use.
set -euo pipefail
bin=$(cd "$(dirname "$0")" && pwd)
size=${1:-1024}
. "$bin/bench_common.sh"
bench_workdir agentbench
mkdir -p "$work/depot/depot/sets"
bench_start_standin
bench_mixed_database bench "$size"
bytes=$(stat -c %s "$mdf")

"$bin/agentjob" setting sqlserver dbconn "$conn" >/dev/null
# Set format 1 (blocks enciphered, then one zlib stream), which the references below reproduce
# with openssl and pigz; format 2 is measured in bench/compression.
"$bin/agentjob" setting backupset format 1 >/dev/null
printf 'bench-password\n' > "$work/pw"; chmod 600 "$work/pw"
cat > "$work/depot/server.conf" <<CONF
[server]
port=0
address=127.0.0.1
root=$work/depot/depot
[users]
user0=bench
private0=bench-depot
CONF
chmod 600 "$work/depot/server.conf"
printf 'bench-depot\n' > "$work/dpw"; chmod 600 "$work/dpw"
QUENDEL_HOME=$work/depot "$bin/Depot" --headless > "$work/depot.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do grep -q "Listening on port" "$work/depot.out" 2>/dev/null && break; sleep 0.05; done
port=$(grep -o "Listening on port [0-9]*" "$work/depot.out" | grep -o "[0-9]*$")

agent_once() {  # scale kind job -> seconds
  local t0 t1; t0=$(now)
  QUENDEL_TIME_SCALE=$1 QUENDEL_RESTORE_PASSWORD_FILE=$work/pw "$bin/Agent" "$2" "$3" \
      > "$work/last.out"
  t1=$(now)
  grep -q "Job Status : \[Succeeded\]" "$work/last.out" || { cat "$work/last.out" >&2; exit 1; }
  secs "$t0" "$t1"
}
# run_agent VAR kind job [before-each-run command]: the data-phase seconds into VAR, the seconds
# at the default time scale into VAR_default.
run_agent() {
  local var=$1 kind=$2 job=$3 prepare=${4:-true}
  eval "$prepare"; printf -v "${var}_default" '%s' "$(agent_once 1 "$kind" "$job")"
  eval "$prepare"; printf -v "$var" '%s' "$(agent_once 0.01 "$kind" "$job")"
}
mbps() { echo "scale=1; $bytes / 1048576 / $1" | bc -l; }
ratio() { echo "scale=0; 100 * $2 / $1" | bc -l; }
report() { printf '%-44s %7.2f s  %7s MiB/s\n' "$1" "$2" "$(mbps "$2")"; }
# report_agent label VAR: the data-phase figures and the default-time-scale time beside them.
report_agent() {
  local data=${!2} full; full=$(eval echo "\$${2}_default")
  printf '%-44s %7.2f s  %7s MiB/s   (default time scale: %.2f s)\n' "$1" "$data" \
      "$(mbps "$data")" "$full"
}
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uptime | sed 's/.*load/load/')"

echo
# 1. zlib 6 + AES-256, local, pipe route and virtual-device route.
"$bin/agentjob" backup b_za bench "$work/sets/za" --compress 6 --encrypt aes256 \
    --password-file "$work/pw" >/dev/null
mkdir -p "$work/sets/za"
"$bin/agentjob" setting sqlserver edition 2 >/dev/null
# Sets and their manifests ("<set>.sha256", written beside every set).
clear_za() { rm -f "$work/sets/za"/*.bk "$work/sets/za"/*.bk.sha256; }
run_agent t_za backup b_za clear_za
"$bin/agentjob" setting sqlserver edition 3 >/dev/null
run_agent t_za_vdi backup b_za clear_za
za_set=$(ls "$work/sets/za"/*.bk | head -n 1)
key=$(openssl rand -hex 32)
t0=$(now)
standin_to bench sh -c "openssl enc -aes-256-ecb -nopad -K '$key' | pigz -p 1 -6 \
    > '$work/pipeline.out'"
sync "$work/pipeline.out"
t1=$(now); t_pipeline=$(secs "$t0" "$t1")
rm -f "$work/pipeline.out"
report_agent "Agent backup zlib6+AES256 (pipe route)" t_za
report_agent "Agent backup zlib6+AES256 (device route)" t_za_vdi
report "stand-in | openssl aes-256 | pigz -p1 -6" "$t_pipeline"
echo "  ratio pipe route:   $(ratio "$t_za" "$t_pipeline")% of the pipeline (goal >= 85%)"
echo "  ratio device route: $(ratio "$t_za_vdi" "$t_pipeline")% of the pipeline"

# 2. plain, local.
mkdir -p "$work/sets/plain"
"$bin/agentjob" backup b_plain bench "$work/sets/plain" >/dev/null
"$bin/agentjob" setting sqlserver edition 2 >/dev/null
clear_plain() { rm -f "$work/sets/plain"/*.bk "$work/sets/plain"/*.bk.sha256; }
# One run at the default time scale; then the Agent and cp + fsync in turns, REPEAT times (default
# 5), and the medians of each (a single pair depends too much on what the disk does meanwhile).
clear_plain; printf -v t_plain_default '%s' "$(agent_once 1 backup b_plain)"
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
plain_runs=(); cp_runs=()
for _ in $(seq 1 "${REPEAT:-5}"); do
  clear_plain
  plain_runs+=("$(agent_once 0.01 backup b_plain)")
  rm -f "$work/copy.mdf"; sync
  t0=$(now); cp "$mdf" "$work/copy.mdf"; sync "$work/copy.mdf"; t1=$(now)
  cp_runs+=("$(secs "$t0" "$t1")")
done
# Every run stored the set's manifest beside it; what hashing the set costs on one core alone
# (the Agent hashes on a thread of its own, beside the one that reads and writes).
plain_set=$(ls "$work/sets/plain"/*.bk | head -n 1)
[ -s "$plain_set.sha256" ] || { echo "no manifest beside $plain_set" >&2; exit 1; }
cat "$plain_set" > /dev/null  # the set was written around the page cache: read it in first
t0=$(now); openssl dgst -sha256 "$plain_set" > /dev/null; t1=$(now); t_sha=$(secs "$t0" "$t1")
clear_plain; rm -f "$work/copy.mdf"
t_plain=$(median "${plain_runs[@]}"); t_cp=$(median "${cp_runs[@]}")
# How fast the stand-in alone hands the backup out: to a FIFO read by cat, into /dev/null.
t0=$(now)
standin_to bench cat > /dev/null
t1=$(now); t_standin=$(secs "$t0" "$t1")
report_agent "Agent backup plain (pipe route), median" t_plain
report "cp of the data file, fsync, median" "$t_cp"
report "stand-in backup to a FIFO | cat > /dev/null" "$t_standin"
echo "  medians of ${REPEAT:-5} runs in turns; Agent: ${plain_runs[*]}; cp: ${cp_runs[*]}"
echo "  ratio: $(ratio "$t_plain" "$t_cp")% of cp (goal >= 80%)"
echo "  ratio: $(ratio "$t_plain" "$t_standin")% of the stand-in's hand-out alone"
report "sha256 of the set alone (one core, in memory)" "$t_sha"

# 3. zlib 6 to Depot vs local.
mkdir -p "$work/sets/z"
"$bin/agentjob" backup b_zl bench "$work/sets/z" --compress 6 >/dev/null
"$bin/agentjob" backup b_zd bench "/sets" --compress 6 --depot 127.0.0.1 "$port" bench \
    --storage-password-file "$work/dpw" >/dev/null
run_agent t_zl backup b_zl 'rm -f "$work/sets/z"/*.bk*'
run_agent t_zd backup b_zd 'rm -f "$work/depot/depot/sets"/*.bk*'
report_agent "Agent backup zlib6, local" t_zl
report_agent "Agent backup zlib6, to Depot" t_zd
echo "  ratio: $(ratio "$t_zd" "$t_zl")% of local (goal >= 80%)"

# 4. restore of the zlib6+AES256 set: local, from Depot, against plain inflate.
cp "$za_set" "$work/depot/depot/sets/"
"$bin/agentjob" restore r_local bench restored_l --full "$za_set" \
    --move bench "$work/sql/rl.mdf" --move bench_log "$work/sql/rl.ldf" >/dev/null
"$bin/agentjob" restore r_depot bench restored_d --full "/sets/$(basename "$za_set")" \
    --move bench "$work/sql/rd.mdf" --move bench_log "$work/sql/rd.ldf" \
    --depot 127.0.0.1 "$port" bench --storage-password-file "$work/dpw" >/dev/null
drop() { "$bin/sqlquery" -S "$conn" -Q "drop database [$1]" >/dev/null 2>&1 || true; }
run_agent t_rl restore r_local 'drop restored_l'
run_agent t_rd restore r_depot 'drop restored_d'
sync; t0=$(now)
"$bin/agent_zinflate" "$za_set" 2048 - | openssl enc -d -aes-256-ecb -nopad -K "$key" \
    > "$work/inflated.mdf"
sync "$work/inflated.mdf"
t1=$(now); t_inf=$(secs "$t0" "$t1")
rm -f "$work/inflated.mdf"
report_agent "Agent restore zlib6+AES256, local" t_rl
report_agent "Agent restore zlib6+AES256, from Depot" t_rd
report "inflate | openssl aes-256 -d > file, fsync" "$t_inf"
echo "  ratio local:  $(ratio "$t_rl" "$t_inf")% of the reference (goal >= 80%)"
echo "  ratio Depot:  $(ratio "$t_rd" "$t_rl")% of local (goal >= 80%)"
