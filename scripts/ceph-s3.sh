#!/usr/bin/env bash
# A single-node Ceph cluster with its S3 gateway, for tests and benchmarks, without systemd:
# one monitor on 127.0.0.1, one OSD keeping its objects in memory (memstore), pools of size 1,
# the RADOS Gateway (beast) on 127.0.0.1, an S3 user and one bucket.
#
#   scripts/ceph-s3.sh start DIR [BUCKET]   starts it; writes DIR/s3.env (endpoint=, accesskey=,
#                                           secretkey=, bucket=) once the gateway serves
#   scripts/ceph-s3.sh stop DIR             stops every daemon it started (by their pid files)
#
# Needs the Debian packages ceph-mon ceph-osd radosgw ceph-common (scripts/setup.sh installs
# them). Everything, logs included, stays below DIR.
set -euo pipefail

command=${1:-}
dir=${2:-}
bucket=${3:-backups}
if [ -z "$command" ] || [ -z "$dir" ]; then
    echo "usage: $0 start|stop DIR [BUCKET]" >&2
    exit 2
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
conf=$dir/ceph.conf

stop() {
    local pidfile pid
    for pidfile in "$dir"/run/*.pid; do
        [ -e "$pidfile" ] || continue
        pid=$(cat "$pidfile" 2>/dev/null || true)
        [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    done
    for pidfile in "$dir"/run/*.pid; do
        [ -e "$pidfile" ] || continue
        pid=$(cat "$pidfile" 2>/dev/null || true)
        for _ in $(seq 1 100); do
            [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
        rm -f "$pidfile"
    done
}

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
    local seconds=$1
    shift
    for _ in $(seq 1 $((seconds * 5))); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.2
    done
    return 1
}

case "$command" in
stop)
    stop
    exit 0
    ;;
start) ;;
*)
    echo "usage: $0 start|stop DIR [BUCKET]" >&2
    exit 2
    ;;
esac

for program in ceph-mon ceph-osd radosgw radosgw-admin ceph monmaptool; do
    command -v "$program" >/dev/null || { echo "$program is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

stop
rm -rf "$dir"/{mon,osd,run,log,s3.env}
mkdir -p "$dir"/{mon,osd/ceph-0,run,log}
fsid=$(python3 -c 'import uuid; print(uuid.uuid4())')
mon_port=$(free_port)
rgw_port=$(free_port)

cat >"$conf" <<CONF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
public addr = 127.0.0.1
auth cluster required = none
auth service required = none
auth client required = none
auth allow insecure global id reclaim = true
# Without these the daemons still ask the monitor for an encrypted connection.
ms client mode = crc
ms mon client mode = crc
ms cluster mode = crc
ms service mode = crc
ms mon cluster mode = crc
ms mon service mode = crc
ms bind msgr1 = false
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon warn on pool no redundancy = false
mon data avail warn = 1
mon data avail crit = 0
run dir = $dir/run
pid file = $dir/run/\$name.pid
admin socket = $dir/run/\$name.asok
log file = $dir/log/\$name.log
mon data = $dir/mon/\$cluster-\$id
osd data = $dir/osd/\$cluster-\$id
osd objectstore = memstore
memstore device bytes = 2147483648
osd max object size = 134217728

[client.rgw.gw]
rgw frontends = beast endpoint=127.0.0.1:$rgw_port
rgw data = $dir/rgw
rgw enable usage log = false
rgw dns name = 127.0.0.1
CONF

monmaptool --create --clobber --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$dir/monmap" >/dev/null
ceph-mon -c "$conf" --mkfs -i a --monmap "$dir/monmap" >"$dir/log/mkfs-mon.txt" 2>&1
ceph-mon -c "$conf" -i a 2>>"$dir/log/daemons.txt"
wait_for 30 ceph -c "$conf" --connect-timeout 5 mon stat || { echo "ceph-mon does not answer (see $dir/log)" >&2; stop; exit 1; }

osd_uuid=$(python3 -c 'import uuid; print(uuid.uuid4())')
osd_id=$(ceph -c "$conf" osd new "$osd_uuid")
ceph-osd -c "$conf" -i "$osd_id" --mkfs --osd-uuid "$osd_uuid" >"$dir/log/mkfs-osd.txt" 2>&1
ceph-osd -c "$conf" -i "$osd_id" 2>>"$dir/log/daemons.txt"
wait_for 60 sh -c "ceph -c '$conf' osd stat | grep -q '1 up'" || { echo "ceph-osd does not come up (see $dir/log)" >&2; stop; exit 1; }

mkdir -p "$dir/rgw"
radosgw -c "$conf" -n client.rgw.gw 2>>"$dir/log/daemons.txt"
wait_for 90 python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$rgw_port/')" ||
    { echo "radosgw does not serve (see $dir/log)" >&2; stop; exit 1; }

access_key=$(python3 -c 'import secrets; print("QK" + secrets.token_hex(9).upper())')
secret_key=$(python3 -c 'import secrets; print(secrets.token_urlsafe(30))')
radosgw-admin -c "$conf" user create --uid=quendel --display-name=Quendel \
    --access-key="$access_key" --secret="$secret_key" >/dev/null
# The bucket, made through S3 itself (libcurl signs; the content hash header is ours).
wait_for 30 curl -sf -X PUT --aws-sigv4 "aws:amz:us-east-1:s3" -u "$access_key:$secret_key" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "http://127.0.0.1:$rgw_port/$bucket" ||
    { echo "cannot create bucket $bucket (see $dir/log)" >&2; stop; exit 1; }

umask 077
cat >"$dir/s3.env" <<ENV
endpoint=http://127.0.0.1:$rgw_port
accesskey=$access_key
secretkey=$secret_key
bucket=$bucket
ENV
echo "Ceph S3 gateway on http://127.0.0.1:$rgw_port (bucket $bucket, facts in $dir/s3.env)"
