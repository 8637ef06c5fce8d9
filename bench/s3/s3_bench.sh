#!/usr/bin/env bash
# Backup into S3 object storage against the same backup into a local directory, run from the
# build's bin directory:
#   build-bench/bin/s3_bench.sh [SIZE_MB]      (default 512)
# Builds one stand-in database of SIZE_MB (rows half text, half random bytes), starts a
# single-node Ceph cluster with its S3 gateway on 127.0.0.1 (ceph-s3.sh, memstore), and times,
# in one run, the Agent's backup at zlib level 6 into a local directory and into
# s3://backups/bench/ (multipart, [s3] partsize 16 MiB, 2 parts in flight), twice each in the
# order local, S3, S3, local, after one untimed run of each. The Agent's peak memory (max RSS)
# is reported for each run: the S3 upload holds at most (parallel + 1) parts whatever the set's
# size.
set -euo pipefail
bin=$(cd "$(dirname "$0")" && pwd)
size=${1:-512}
. "$bin/bench_common.sh"
bench_workdir s3bench
export QUENDEL_TIME_SCALE=0.01
bench_on_exit='"$bin/ceph-s3.sh" stop "$work/ceph"'
bench_start_standin
bench_mixed_database bench "$size"
bytes=$(stat -c %s "$work/sql/bench.mdf")

echo "Starting the Ceph S3 gateway ..."
"$bin/ceph-s3.sh" start "$work/ceph" backups >/dev/null 2>"$work/ceph.err" ||
    { cat "$work/ceph.err" >&2; exit 1; }
. "$work/ceph/s3.env"
"$bin/agentjob" setting sqlserver dbconn "$conn" >/dev/null
"$bin/agentjob" setting sqlserver edition 2 >/dev/null
"$bin/agentjob" setting s3 endpoint "$endpoint"
"$bin/agentjob" setting s3 accesskey "$accesskey"
printf '%s\n' "$secretkey" | "$bin/agentjob" setting s3 secretkey -
"$bin/agentjob" backup b_local bench "$work/sets" --codec zlib --compress 6 --keepdays 0 >/dev/null
"$bin/agentjob" backup b_s3 bench "s3://$bucket/bench/" --codec zlib --compress 6 --keepdays 0 >/dev/null

# run_agent JOB -> "seconds max_rss_kib" (the Agent's own peak resident memory)
run_agent() {
  python3 - "$bin/Agent" "$1" "$work/last.out" <<'PY'
import resource, subprocess, sys, time
t0 = time.monotonic()
with open(sys.argv[3], "w") as out:
    rc = subprocess.run([sys.argv[1], "backup", sys.argv[2]], stdout=out, stderr=out).returncode
t1 = time.monotonic()
print("%.2f %d" % (t1 - t0, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
PY
  grep -q "Job Status : \[Succeeded\]" "$work/last.out" || { cat "$work/last.out" >&2; exit 1; }
}
report() { printf '%-34s %7.2f s  %7.1f MiB/s  max RSS %5d MiB\n' "$1" "$2" \
             "$(echo "$bytes / 1048576 / $2" | bc -l)" "$(( $3 / 1024 ))"; }

# One untimed run of each first: a fresh gateway creates its pools and the bucket's index on the
# first writes, which a gateway in service has long done, and the local side gets the same.
run_agent b_s3 >/dev/null; run_agent b_local >/dev/null; rm -f "$work/sets"/*.bk
echo
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
read -r t_l1 m_l1 < <(run_agent b_local); rm -f "$work/sets"/*.bk
read -r t_s1 m_s1 < <(run_agent b_s3)
read -r t_s2 m_s2 < <(run_agent b_s3)
read -r t_l2 m_l2 < <(run_agent b_local)
set_bytes=$(stat -c %s "$work/sets"/*.bk)
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Set: $((set_bytes / 1048576)) MiB, $(( (set_bytes + 16777215) / 16777216 )) parts of 16 MiB"
report "Agent backup zlib6, local (1)" "$t_l1" "$m_l1"
report "Agent backup zlib6, to S3 (1)" "$t_s1" "$m_s1"
report "Agent backup zlib6, to S3 (2)" "$t_s2" "$m_s2"
report "Agent backup zlib6, local (2)" "$t_l2" "$m_l2"
echo "  ratio: $(echo "scale=0; 100 * ($t_l1 + $t_l2) / ($t_s1 + $t_s2)" | bc -l)% of local (goal >= 80%)"
