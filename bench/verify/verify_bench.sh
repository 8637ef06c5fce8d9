#!/usr/bin/env bash
# Checking stored sets where they lie against what a user would do instead, run from the build's
# bin directory:
#   build-bench/bin/verify_bench.sh [SETS] [SET_MB]      (default 4 sets of 256 MiB)
# Makes SETS format-2 sets of SET_MB MiB each (bkset pack, zlib 6, of half random, half text
# data) with their manifests, and stores them on a Depot (in its root, as an upload leaves them)
# and in s3rver (single PUTs). Then, side by side in one run, for each place:
#   agentjob verify --remote     the storage side hashes (Depot's hashfile) or answers a HEAD (S3)
#   fetch + sha256sum            every set fetched to this machine and hashed, compared with its
#                                manifest (Depot: depot_fetch through libdepotlink.so; S3: curl)
#   agentjob verify --read-data  every byte fetched and read through the set reader
# each twice, straight to the servers, in the order remote, fetch, read-data, read-data, fetch,
# remote; then once more each through relays in front of the servers that count the bytes that
# crossed the network.
set -euo pipefail
bin=$(cd "$(dirname "$0")" && pwd)
sets=${1:-4}
set_mb=${2:-256}
. "$bin/bench_common.sh"
bench_workdir verifybench
export QUENDEL_TIME_SCALE=0.01
mkdir -p "$work/depothome/root/sets" "$work/s3"

echo "Making $sets sets of $set_mb MiB ..."
python3 - "$work/plain" "$set_mb" <<'PY'
import os, sys
with open(sys.argv[1], "wb") as out:
    for i in range(int(sys.argv[2]) * 16):
        out.write(os.urandom(32768) + (b"order %08d customer %05d " % (i, i % 977)) * 1024)
PY
printf 'bench-pw\n' > "$work/pw"; chmod 600 "$work/pw"
manifest() {  # FILE ETAG -> the manifest text
  python3 - "$1" "${2:-}" <<'PY'
import hashlib, os, sys
path, etag = sys.argv[1], sys.argv[2]
head, body = hashlib.sha256(), hashlib.sha256()
size = 0
with open(path, "rb") as f:
    head.update(f.read(2048))
    while True:
        piece = f.read(1 << 20)
        if not piece:
            break
        body.update(piece)
size = os.path.getsize(path)
digest = hashlib.sha256(head.digest() + body.digest()).hexdigest()
text = "quendel-set-manifest 1\nset %s\nsize %d\nhead %s\nbody %s\nsha256 %s\n" % (
    os.path.basename(path), size, head.hexdigest(), body.hexdigest(), digest)
if etag:
    text += "etag %s\nparts 0\n" % etag
sys.stdout.write(text)
PY
}
names=()
for i in $(seq 1 "$sets"); do
  name=$(printf '[bench]_[full]_[2026_12_01_10_%02d_00].bk' "$i")
  "$bin/bkset" pack --compress 6 --name "$name" -o "$work/depothome/root/sets/$name" < "$work/plain"
  manifest "$work/depothome/root/sets/$name" > "$work/depothome/root/sets/$name.sha256"
  names+=("$name")
done
rm -f "$work/plain"
total=$(cat "$work/depothome/root/sets/"*.bk | wc -c)

# Depot on a kernel-chosen port, its root the folder above.
cat > "$work/depothome/server.conf" <<CONF
[server]
port=0
address=127.0.0.1
root=$work/depothome/root/
idletimeout=0
[users]
user0=backup
private0=bench-depot-pw
CONF
printf 'bench-depot-pw\n' > "$work/depotpw"; chmod 600 "$work/depotpw"
QUENDEL_HOME=$work/depothome "$bin/Depot" --headless > "$work/depot.out" 2>&1 &
pids+=($!)
s3rver -d "$work/s3" -a 127.0.0.1 -p 0 --configure-bucket backups > "$work/s3.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do
  grep -q "Listening on port" "$work/depot.out" && grep -q "listening on 127.0.0.1:" "$work/s3.out" && break
  sleep 0.1
done
depot_port=$(sed -n 's/.*Listening on port \([0-9]*\).*/\1/p' "$work/depot.out" | head -1)
s3_port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/s3.out" | head -1)

# Relays that count the bytes between the client and each server.
relay() {  # NAME SERVER_PORT: a relay counting into $work/NAME.bytes; its port in NAME_relay
  python3 - "$2" "$work/$1.bytes" > "$work/relay.$1" <<'PY' &
import socket, sys, threading
server_port, count_file = int(sys.argv[1]), sys.argv[2]
total = [0]
lock = threading.Lock()
def pump(src, dst):
    try:
        while True:
            data = src.recv(1 << 20)
            if not data:
                break
            with lock:
                total[0] += len(data)
                with open(count_file, "w") as f:
                    f.write(str(total[0]))
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
while True:
    client, _ = listener.accept()
    upstream = socket.create_connection(("127.0.0.1", server_port))
    threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
    threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
PY
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$work/relay.$1" ] && break; sleep 0.05; done
  printf -v "$1_relay" '%s' "$(head -1 "$work/relay.$1")"
}
relay depot "$depot_port"
relay s3 "$s3_port"
bytes_of() { cat "$work/$1.bytes" 2>/dev/null || echo 0; }

s3url="http://127.0.0.1:$s3_relay"
s3curl() { curl -gsf --aws-sigv4 "aws:amz:us-east-1:s3" -u S3RVER:S3RVER \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"; }
for name in "${names[@]}"; do
  file="$work/depothome/root/sets/$name"
  key=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$name")
  s3curl -T "$file" "http://127.0.0.1:$s3_port/backups/bench/$key" >/dev/null
  etag=$(s3curl -I "http://127.0.0.1:$s3_port/backups/bench/$key" | tr -d '\r' |
         sed -n 's/^[Ee][Tt][Aa][Gg]: //p')
  manifest "$file" "$etag" > "$work/m"
  s3curl -T "$work/m" "http://127.0.0.1:$s3_port/backups/bench/$key.sha256" >/dev/null
done

"$bin/agentjob" setting s3 accesskey S3RVER >/dev/null
printf 'S3RVER\n' | "$bin/agentjob" setting s3 secretkey - >/dev/null
define_jobs() {  # DEPOT_PORT S3_ENDPOINT: the two jobs, reaching the servers there
  "$bin/agentjob" setting s3 endpoint "$2" >/dev/null
  "$bin/agentjob" backup v_depot bench /sets/ --depot 127.0.0.1 "$1" backup \
      --storage-password-file "$work/depotpw" --codec zlib --compress 6 --keepdays 0 >/dev/null 2>&1
  "$bin/agentjob" backup v_s3 bench "s3://backups/bench/" --codec zlib --compress 6 \
      --keepdays 0 >/dev/null 2>&1
}

# run LABEL COMMAND...: the command's seconds into $t (its output must say every set is OK).
run() {
  local t0 t1
  t0=$(now)
  "${@:2}" > "$work/last.out" 2>&1 || { cat "$work/last.out" >&2; exit 1; }
  t1=$(now)
  [ "$1" = fetch ] || grep -q "^$sets set(s) checked: $sets OK" "$work/last.out" ||
      { cat "$work/last.out" >&2; exit 1; }
  t=$(printf "%.2f" "$(secs "$t0" "$t1")")
}
fetch_depot() {  # PORT
  for name in "${names[@]}"; do
    "$bin/depot_fetch" 127.0.0.1 "$1" backup "$work/depotpw" "/sets/$name" | sha256sum > /dev/null
  done
}
fetch_s3() {  # ENDPOINT
  for name in "${names[@]}"; do
    key=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$name")
    s3curl "$1/backups/bench/$key" | sha256sum > /dev/null
  done
}

# Times straight to the servers, each way twice (remote, fetch, read-data, read-data, fetch,
# remote); then the bytes of one run of each through the relays.
define_jobs "$depot_port" "http://127.0.0.1:$s3_port"
declare -A times bytes
echo "Sets: $sets x $((total / sets / 1048576)) MiB = $((total / 1048576)) MiB"
echo "Before: $(uptime | sed 's/.*load/load/')"
one_way() {  # PLACE WAY WHERE (the server's port or endpoint, for the fetch)
  case $2 in
    remote) run "$2" "$bin/agentjob" verify "v_$1" --remote ;;
    read-data) run "$2" "$bin/agentjob" verify "v_$1" --read-data ;;
    fetch) run "$2" "fetch_$1" "$3" ;;
  esac
}
for place in depot s3; do
  [ $place = depot ] && direct=$depot_port || direct="http://127.0.0.1:$s3_port"
  for way in remote fetch read-data read-data fetch remote; do
    one_way $place $way "$direct"
    times[$place.$way]="${times[$place.$way]:-} $t"
  done
done
echo "After:  $(uptime | sed 's/.*load/load/')"
define_jobs "$depot_relay" "$s3url"
for place in depot s3; do
  [ $place = depot ] && relayed=$depot_relay || relayed=$s3url
  for way in remote fetch read-data; do
    before=$(bytes_of $place)
    one_way $place $way "$relayed"
    sleep 0.3
    bytes[$place.$way]=$(( $(bytes_of $place) - before ))
  done
done
label() {
  case $1 in
    remote) echo "agentjob verify --remote" ;;
    fetch) [ "$2" = depot ] && echo "fetch (depot_fetch) + sha256sum" || echo "fetch (curl) + sha256sum" ;;
    read-data) echo "agentjob verify --read-data" ;;
  esac
}
printf '%-6s %-32s %16s %16s %10s\n' place way "seconds (1, 2)" "bytes moved" "of sets"
for place in depot s3; do
  for way in remote fetch read-data; do
    printf '%-6s %-32s %16s %16d %9.3f%%\n' $place "$(label $way $place)" "${times[$place.$way]# }" \
        "${bytes[$place.$way]}" "$(echo "100 * ${bytes[$place.$way]} / $total" | bc -l)"
  done
done
