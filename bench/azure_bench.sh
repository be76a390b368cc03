#!/bin/bash
# Azure pass benchmark: peak memory while forwarding one large blob, and
# records per second from the storage emulator to a counting TCP receiver.
#
#   BUILD=build-release bench/azure_bench.sh [BLOB_MIB] [RECORDS]
#
# RECORD_EVERY=n (default 1000) makes every n-th line of the large blob a CEF
# record (1: every line).
#
# Needs: the storage emulator on 127.0.0.1:10000 (KR_AZURITE_BLOB), GNU time
# (/usr/bin/time), python3, unshare and mount (root), and a built
# kestrel-relay and kestrel-azure-put in $BUILD. The daemon runs in a private
# mount namespace with a temporary folder over /opt/quillmarten.
set -euo pipefail

BUILD=${BUILD:-build}
BLOB_MIB=${1:-256}
RECORDS=${2:-20000}
ENDPOINT=${KR_AZURITE_BLOB:-http://127.0.0.1:10000}
RELAY=$(realpath "$BUILD/kestrel-relay")
PUT=$(realpath "$BUILD/kestrel-azure-put")
[ -x /usr/bin/time ] || { echo "GNU time is missing: apt-get install time" >&2; exit 1; }
curl -s -o /dev/null "$ENDPOINT" || { echo "no storage emulator at $ENDPOINT" >&2; exit 1; }

WORK=$(mktemp -d /tmp/azure-bench.XXXXXX)
RECEIVER_PID=
DAEMON_PID=
cleanup() {
  [ -n "$DAEMON_PID" ] && kill "$DAEMON_PID" 2>/dev/null || true
  [ -n "$RECEIVER_PID" ] && kill "$RECEIVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# A counting receiver: every connection is read to its end; the status file
# holds "lines first_arrival last_arrival".
cat > "$WORK/receiver.py" <<'PY'
import socket, sys, threading, time
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0)); srv.listen(1024)
open(sys.argv[1], "w").write(str(srv.getsockname()[1]))
count, first, last = 0, None, None
lock = threading.Lock()
def serve(c):
    global count, first, last
    n = 0
    while True:
        b = c.recv(1 << 16)
        if not b: break
        n += b.count(b"\n")
    c.close()
    with lock:
        now = time.time()
        if n and first is None: first = now
        if n: last = now
        count += n
        open(sys.argv[2] + ".tmp", "w").write(f"{count} {first} {last}\n")
        import os; os.replace(sys.argv[2] + ".tmp", sys.argv[2])
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
python3 "$WORK/receiver.py" "$WORK/port" "$WORK/count" &
RECEIVER_PID=$!
for _ in $(seq 50); do [ -s "$WORK/port" ] && break; sleep 0.1; done
PORT=$(cat "$WORK/port")

# run_pass CONTAINER BLOB_NAME: runs the daemon until the checkpoint names the
# blob's time, then stops it; leaves GNU time's report in $WORK/root/time.txt.
run_pass() {
  local container=$1
  rm -rf "$WORK/root" && mkdir -p "$WORK/root/config" "$WORK/root/logs"
  printf 'last_read_time: 2000-01-01T00:00:00Z\ncheckpoint_file: ""\n' > "$WORK/root/checkpoint.yaml"
  cat > "$WORK/root/config/config.yaml" <<YAML
selected_cloud: azure
azure:
  account_name: devstoreaccount1
  account_key: "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
  container: $container
syslog:
  ip: 127.0.0.1
  port: $PORT
  protocol: tcp
initial_load_in_days: "1"
interval_minutes: "60"
log_level: info
checkpoint_file: checkpoint.yaml
YAML
  ROOT="$WORK/root" RELAY="$RELAY" unshare -m --propagation private sh -c '
    set -e
    if [ ! -d /opt/quillmarten ]; then mkdir -p /opt; mount -t tmpfs bench-opt /opt; mkdir /opt/quillmarten; fi
    mount --bind "$ROOT" /opt/quillmarten
    exec /usr/bin/time -v -o "$ROOT/time.txt" "$RELAY"' &
  DAEMON_PID=$!
  START=$(date +%s.%N)
  until ! grep -q '2000-01-01' "$WORK/root/checkpoint.yaml" 2>/dev/null; do
    sleep 0.2
    kill -0 "$DAEMON_PID" 2>/dev/null || { echo "daemon ended early" >&2; cat "$WORK/root/logs/kestrel-relay.log" >&2; exit 1; }
  done
  END=$(date +%s.%N)
  kill "$(pgrep -P "$DAEMON_PID" -x kestrel-relay)" 2>/dev/null || true
  wait "$DAEMON_PID" 2>/dev/null || true
  DAEMON_PID=
}

# 1. Peak memory: one blob of BLOB_MIB MiB, mostly lines without records.
python3 - "$WORK/big.log" "$BLOB_MIB" "${RECORD_EVERY:-1000}" <<'PY'
import sys
size = int(sys.argv[2]) << 20
every = int(sys.argv[3])
noise = b"2024-03-05T13:07:09Z host app: " + b"x" * 160 + b"\n"
rec = b"2024-03-05T13:07:09Z host CEF:1|Acme|Gateway|2.0|100|Login|5|src=192.0.2.7 " + b"y" * 100 + b"\n"
with open(sys.argv[1], "wb") as f:
    written, i = 0, 0
    while written + len(noise) <= size:
        line = rec if i % every == 0 else noise
        f.write(line); written += len(line); i += 1
    f.write(b"z" * (size - written))
PY
BLOB_BYTES=$(stat -c %s "$WORK/big.log")
CONTAINER="bench-mem-$$"
KR_AZURITE_BLOB=$ENDPOINT "$PUT" "$CONTAINER" "$WORK/big.log" > /dev/null
rm -f "$WORK/big.log"
sleep 3  # past the two-second hold-back of the newest blob
run_pass "$CONTAINER"
PEAK_KB=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/root/time.txt")
LIMIT_KB=$(( (BLOB_BYTES * 5 / 4 + 32 * 1024 * 1024) / 1024 ))
echo "blob: $BLOB_BYTES bytes"
echo "peak RSS: $PEAK_KB kB (limit 1.25 x blob + 32 MB = $LIMIT_KB kB) $([ "$PEAK_KB" -lt "$LIMIT_KB" ] && echo OK || echo OVER)"
echo "pass time for the large blob: $(echo "$END - $START" | bc) s"

# 2. Records per second: RECORDS records over 10 blobs.
python3 - "$WORK" "$RECORDS" <<'PY'
import sys
for b in range(10):
    with open(f"{sys.argv[1]}/rec-{b}.log", "wb") as f:
        for i in range(int(sys.argv[2]) // 10):
            f.write(b"<34>host CEF:1|Acme|Gateway|2.0|100|Login|5|src=192.0.2.7 n=%d\n" % i)
PY
CONTAINER="bench-rate-$$"
KR_AZURITE_BLOB=$ENDPOINT "$PUT" "$CONTAINER" "$WORK"/rec-*.log > /dev/null
sleep 3
BEFORE=$(cut -d' ' -f1 "$WORK/count")
run_pass "$CONTAINER"
for _ in $(seq 100); do  # the receiver may still be reading the last connections
  read -r COUNT FIRST LAST < "$WORK/count"
  [ $((COUNT - BEFORE)) -ge "$RECORDS" ] && break
  sleep 0.1
done
SENT=$((COUNT - BEFORE))
echo "records forwarded: $SENT of $RECORDS"
echo "records/s (daemon start to last record received): $(echo "scale=0; $SENT / ($LAST - $START)" | bc)"
