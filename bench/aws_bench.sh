#!/usr/bin/env bash
# Peak memory and end-to-end records per second of one S3 pass: the real
# binary (in a private mount namespace, as root) reads from the local S3
# server at $KR_S3_ENDPOINT and forwards to a counting TCP receiver.
#
#   KR_S3_ENDPOINT=http://127.0.0.1:4568 bench/aws_bench.sh [build-dir] [object-MiB]
#
# Case "large": one object of CEF lines (256 MiB by default); its peak RSS
# is compared with 1.25 x object + 32 MiB. Case "many": 50 objects of 2000
# records each. Needs /usr/bin/time (Debian package "time"), python3,
# unshare and curl. The server must list past 1000 keys, which s3rver on
# Node 17+ does only with NODE_OPTIONS=--openssl-legacy-provider.
set -euo pipefail

build_dir=${1:-build}
object_mib=${2:-256}
endpoint=${KR_S3_ENDPOINT:?set KR_S3_ENDPOINT to the local S3 server}
binary=$(realpath "$build_dir/kestrel-relay")
[[ -x $binary ]] || { echo "no binary at $binary" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "install the Debian package 'time'" >&2; exit 1; }

work=$(mktemp -d /tmp/aws-bench.XXXXXX)
receiver_pid=
cleanup() {
  [[ -n $receiver_pid ]] && kill "$receiver_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A TCP receiver that counts line feeds and notes the first and last arrival.
cat >"$work/receiver.py" <<'PY'
import selectors, socket, sys, time, signal
sel = selectors.DefaultSelector()
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0)); srv.listen(512); srv.setblocking(False)
sel.register(srv, selectors.EVENT_READ)
out = sys.argv[1]
print(srv.getsockname()[1], flush=True)
lines = 0; first = last = None
def dump(*_):
    with open(out, "w") as f:
        f.write(f"{lines} {first or 0} {last or 0}\n")
    if _: sys.exit(0)
signal.signal(signal.SIGTERM, dump)
while True:
    for key, _ in sel.select(timeout=0.5):
        if key.fileobj is srv:
            c, _ = srv.accept(); c.setblocking(False); sel.register(c, selectors.EVENT_READ)
            continue
        data = key.fileobj.recv(1 << 20)
        if not data:
            sel.unregister(key.fileobj); key.fileobj.close(); continue
        n = data.count(b"\n")
        if n:
            now = time.monotonic(); first = first or now; last = now; lines += n
    dump()
PY

s3() { curl -sS --fail -o /dev/null "$@"; }

# Runs one pass over bucket $1; prints "peak_kib seconds records first last".
run_pass() {
  local bucket=$1 root=$work/root-$1
  mkdir -p "$root/config" "$root/logs"
  python3 -u "$work/receiver.py" "$work/count-$bucket" >"$work/port-$bucket" &
  receiver_pid=$!
  while [[ ! -s $work/port-$bucket ]]; do sleep 0.05; done
  cat >"$root/config/config.yaml" <<YAML
selected_cloud: aws
aws:
  bucket_name: $bucket
  region: us-east-1
  access_key_id: S3RVER
  secret_access_key: S3RVER
syslog:
  ip: 127.0.0.1
  port: $(cat "$work/port-$bucket")
  protocol: tcp
interval_minutes: "60"
initial_load_in_days: "1"
log_level: info
checkpoint_file: checkpoint.yaml
YAML
  local start end
  start=$(date +%s.%N)
  AWS_ENDPOINT_URL_S3=$endpoint unshare -m --propagation private sh -c \
    "mount --bind '$root' /opt/quillmarten && exec /usr/bin/time -v -o '$root/time.txt' '$binary'" &
  local wrapper=$!
  until [[ -f $root/checkpoint.yaml ]]; do
    sleep 0.05
    kill -0 "$wrapper" 2>/dev/null || { cat "$root/logs/"* >&2; exit 1; }
  done
  end=$(date +%s.%N)
  # unshare and sh exec into /usr/bin/time, whose one child is the daemon:
  # end it by its id, then time writes its report.
  local daemon_pid
  daemon_pid=$(pgrep -P "$wrapper" || true)
  [[ -n $daemon_pid ]] && kill -TERM "$daemon_pid"
  wait "$wrapper" || true
  kill -TERM "$receiver_pid"; wait "$receiver_pid" || true; receiver_pid=
  local peak
  peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$root/time.txt")
  read -r records first last <"$work/count-$bucket"
  echo "$peak $(echo "$end - $start" | bc) $records $first $last"
}

# Objects must settle two seconds by the server's clock before a pass takes them.
settle() { sleep 2.2; }

echo "== large: one ${object_mib} MiB object"
bucket=bench-large-$$
s3 -X PUT "$endpoint/$bucket"
python3 - "$work/large.log" "$object_mib" <<'PY'
import sys
path, mib = sys.argv[1], int(sys.argv[2])
line = (b"2024-03-05T14:07:09Z host CEF:1|Vendor|Product|1.0|100|Event|5|src=10.0.0.1 dst=10.0.0.2 "
        b"spt=1234 dpt=443 msg=" + b"x" * 120 + b"\n")
n = (mib << 20) // len(line)
with open(path, "wb") as f:
    for _ in range(n // 1024):
        f.write(line * 1024)
    f.write(line * (n % 1024))
PY
size=$(stat -c %s "$work/large.log")
s3 -T "$work/large.log" "$endpoint/$bucket/large.log"
rm -f "$work/large.log"
settle
read -r peak secs records first last < <(run_pass "$bucket")
limit=$(( (size * 5 / 4 + (32 << 20)) / 1024 ))
echo "object bytes:        $size"
echo "peak RSS (KiB):      $peak (limit $limit: $([[ $peak -lt $limit ]] && echo under || echo OVER))"
echo "records received:    $records"
echo "pass seconds:        $secs"
echo "records/s (pass):    $(echo "$records / $secs" | bc)"
echo "records/s (stream):  $(echo "$records / ($last - $first)" | bc)"

echo "== many: 50 objects x 2000 records"
bucket=bench-many-$$
s3 -X PUT "$endpoint/$bucket"
python3 - "$work/small.log" <<'PY'
import sys
line = b"CEF:1|Vendor|Product|1.0|100|Event|5|src=10.0.0.1 dst=10.0.0.2 msg=" + b"y" * 100 + b"\n"
open(sys.argv[1], "wb").write(line * 2000)
PY
for i in $(seq -w 1 50); do s3 -T "$work/small.log" "$endpoint/$bucket/logs/$i.log"; done
settle
read -r peak secs records first last < <(run_pass "$bucket")
echo "peak RSS (KiB):      $peak"
echo "records received:    $records"
echo "pass seconds:        $secs"
echo "records/s (pass):    $(echo "$records / $secs" | bc)"
