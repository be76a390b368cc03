"""End-to-end benchmarks of the real binary against the local stores.

    python3 bench/e2e_bench.py BUILD_DIR
        [--cases rate,files,download,memory,longrecord,readahead,listing,bounded,
                 metrics]
        [--heavy] [--runs N]

Every case runs kestrel-relay (in a private mount namespace with a temporary
folder over /opt/quillmarten, so root is needed) until a counting TCP
receiver has every record the store holds, then reads the daemon's peak RSS
(VmHWM) and stops it. Cases:

  rate       100 objects x 3,000 records of ~300 bytes in s3rver and in
             Azurite: the daemon's records/s (median of N runs) and its own
             CPU time per record (user and system, from /proc) next to the
             official-SDK Node script bench/sdk_forward.mjs, one download at a
             time and 8 in flight (best of N runs each).
  memory     peak RSS forwarding one plain 256 MiB object from s3rver; with
             --heavy also a plain 2 GiB one and a gzip object that expands to
             2 GiB. Data is generated while it is uploaded and deleted after.
  longrecord peak RSS forwarding one object from s3rver that holds a record
             of 20 MiB between 1,000 short ones: over TCP it goes whole, in
             pieces, never held whole.
  files      1,000 objects x 300 records in both stores: the daemon next to
             the SDK script's best, and the store's download-only time (8
             kept-alive clients), the bound of that ratio; then the
             same through bench/delay_tcp_proxy.py in front of the receiver
             (10 ms on every chunk and every end of stream, each way), for
             both.
  download   100 objects of 1 MB in s3rver: the store's download-only time
             (4 GETs in flight) against the daemon's end to end.
  readahead  1,000 small objects behind bench/delay_proxy.py (50 ms before
             each answer): pass time one file at a time with nothing read
             ahead, with files in flight alone, and as the daemon ships.
  listing    bench/fake_s3_listing.py generating 1,000,000 keys, 10 new: peak
             RSS of the pass.
  bounded    bench/fake_s3_listing.py as S3 and as Azure: a first start that
             selects 2,000,000 objects (peak RSS of its first pass, which
             holds the bound of 100,000 and forwards those); a listing that
             repeats its names under new markers (peak RSS, error lines);
             1,000,000 objects over 1,000 days with 10 new today, with and
             without a dated prefix (list requests, pass time).
  metrics    the rate case's 100 x 3,000 records in s3rver with the metrics
             endpoint off, and on with a scrape of /metrics every 100 ms (runs
             alternate; median of N each).

Prints one tab-separated row per figure: "ROW<TAB>what<TAB>figure<TAB>goal".
Needs $KR_S3_ENDPOINT and $KR_AZURITE_BLOB (tests/harness/services.sh env),
node with the packages of package.json installed, unshare and mount.
"""
import argparse
import base64
import email.utils
import hashlib
import hmac
import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
S3 = os.environ.get("KR_S3_ENDPOINT", "http://127.0.0.1:4568")
AZURITE = os.environ.get("KR_AZURITE_BLOB", "http://127.0.0.1:10000")
AZURITE_KEY = ("Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/"
               "K1SZFPTOtr/KBHBeksoGMGw==")
SETTLE_S = 2.5  # the daemon holds back objects younger than two seconds
TAG = "bench-%d" % os.getpid()


def row(what, figure, goal=""):
    print("ROW\t%s\t%s\t%s" % (what, figure, goal), flush=True)


def record(i, width=300):
    head = b"2024-03-05T14:07:09Z host CEF:1|Vendor|Product|1.0|100|Event|5|src=10.0.0.1 " \
           b"dst=10.0.0.2 spt=1234 dpt=443 n=%08d msg=" % i
    return head + b"x" * (width - 1 - len(head)) + b"\n"


# ---------------------------------------------------------------------------
# A receiver that counts line feeds over every connection it is given.

class Receiver:
    def __init__(self):
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(256)
        self.port = self.server.getsockname()[1]
        self.lock = threading.Lock()
        self.reset()
        threading.Thread(target=self._accept, daemon=True).start()

    def reset(self):
        with self.lock:
            self.lines = 0
            self.last = None
            self.connections = 0

    def _accept(self):
        while True:
            conn, _ = self.server.accept()
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        with conn:
            while True:
                data = conn.recv(1 << 20)
                if not data:
                    return
                n = data.count(b"\n")
                if n:
                    with self.lock:
                        self.lines += n
                        self.last = time.monotonic()

    def state(self):
        with self.lock:
            return self.lines, self.last


# ---------------------------------------------------------------------------
# The stores.

def s3_request(method, path, body=None, length=None, endpoint=S3):
    url = urllib.parse.urlsplit(endpoint)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=600)
    headers = {}
    if length is not None:
        headers["Content-Length"] = str(length)
    conn.request(method, path, body=body, headers=headers)
    answer = conn.getresponse()
    data = answer.read()
    conn.close()
    if answer.status >= 300 and not (method == "DELETE" and answer.status == 404):
        raise RuntimeError("%s %s: %d %s" % (method, path, answer.status, data[:200]))
    return data


def s3_bucket(name):
    s3_request("PUT", "/" + name)
    return name


def s3_delete_bucket(name):
    while True:
        listing = s3_request("GET", "/%s?list-type=2" % name).decode()
        keys = [part.split("</Key>")[0] for part in listing.split("<Key>")[1:]]
        for key in keys:
            s3_request("DELETE", "/%s/%s" % (name, urllib.parse.quote(key)))
        if not keys:
            break
    s3_request("DELETE", "/" + name)


def azure_upload(build, container, folder):
    files = sorted(os.path.join(folder, f) for f in os.listdir(folder))
    subprocess.run([os.path.join(build, "kestrel-azure-put"), container] + files, check=True,
                   stdout=subprocess.DEVNULL)


def azure_delete_container(container):
    # The SDK is installed for the comparison script anyway.
    subprocess.run(["node", "-e",
                    "require('@azure/storage-blob').BlobServiceClient"
                    ".fromConnectionString('UseDevelopmentStorage=true')"
                    ".getContainerClient(process.argv[1]).deleteIfExists()"
                    ".catch(e => { console.error(e.message); process.exit(1); })",
                    container], cwd=REPO, check=False)


# ---------------------------------------------------------------------------
# The daemon.

def config_yaml(store, name, port, extra="", top_extra=""):
    """`extra` adds keys to the store's section, `top_extra` sections of its own."""
    if store == "s3":
        cloud = ("selected_cloud: aws\naws:\n  bucket_name: %s\n  region: us-east-1\n"
                 "  access_key_id: S3RVER\n  secret_access_key: S3RVER\n%s" % (name, extra))
    else:
        cloud = ("selected_cloud: azure\nazure:\n  account_name: devstoreaccount1\n"
                 "  account_key: \"%s\"\n  container: %s\n%s" % (AZURITE_KEY, name, extra))
    return cloud + ("syslog:\n  ip: 127.0.0.1\n  port: %d\n  protocol: tcp\n"
                    "interval_minutes: \"60\"\ninitial_load_in_days: \"1\"\n"
                    "log_level: info\ncheckpoint_file: checkpoint.yaml\n" % port) + top_extra


def run_daemon(build, receiver, store, name, expected, env=None, timeout=900, extra="",
               log_done=None, log_lines=None, checkpoint=None, top_extra="", syslog_port=None,
               cpu_out=None):
    """Runs one pass; returns (seconds from start to the last record, peak KiB).

    With `log_done`, the pass is over once the daemon's log holds that text
    (and `expected` records arrived); `log_lines`, a list, gets the log;
    `checkpoint` (a time in RFC 3339) is the checkpoint the daemon finds.
    `syslog_port` sends to another port than the receiver's (a proxy in front
    of it); `cpu_out`, a list, gets the daemon's own CPU seconds (user and
    system, all its threads) once every record arrived."""
    root = tempfile.mkdtemp(prefix="kr-bench-")
    try:
        os.makedirs(os.path.join(root, "config"))
        os.makedirs(os.path.join(root, "logs"))
        with open(os.path.join(root, "config", "config.yaml"), "w") as f:
            f.write(config_yaml(store, name, syslog_port or receiver.port, extra, top_extra))
        if checkpoint:
            with open(os.path.join(root, "checkpoint.yaml"), "w") as f:
                f.write("last_read_time: %s\ncheckpoint_file: \"\"\n" % checkpoint)
        receiver.reset()
        script = ('set -e; if [ ! -d /opt/quillmarten ]; then mkdir -p /opt; '
                  'mount -t tmpfs kr-bench /opt; mkdir /opt/quillmarten; fi; '
                  'mount --bind "$KR_ROOT" /opt/quillmarten; exec "$KR_RELAY"')
        full_env = dict(os.environ, KR_ROOT=root,
                        KR_RELAY=os.path.abspath(os.path.join(build, "kestrel-relay")))
        if store == "s3":
            full_env["AWS_ENDPOINT_URL_S3"] = S3
        full_env.update(env or {})
        start = time.monotonic()
        # unshare and sh exec into the daemon: this pid is the daemon's.
        daemon = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                                  env=full_env)
        peak = 0
        log = os.path.join(root, "logs", "kestrel-relay.log")
        polls = 0
        try:
            while True:
                lines, last = receiver.state()
                try:
                    with open("/proc/%d/status" % daemon.pid) as f:
                        for line in f:
                            if line.startswith("VmHWM:"):
                                peak = max(peak, int(line.split()[1]))
                except OSError:
                    pass
                text = open(log).read() if log_done and os.path.exists(log) else ""
                if lines >= expected and (not log_done or log_done in text):
                    done = time.monotonic()
                    break
                polls += 1
                failed = not log_done and polls % 25 == 0 and os.path.exists(log) and \
                    "level=error" in open(log).read()
                if failed or daemon.poll() is not None or time.monotonic() - start > timeout:
                    sys.stderr.write(open(log).read() if os.path.exists(log) else "")
                    raise RuntimeError("pass over %s ended with %d of %d records" %
                                       (name, lines, expected))
                time.sleep(0.02)
            if cpu_out is not None:
                cpu_out.append(process_cpu_seconds(daemon.pid))
        finally:
            daemon.send_signal(signal.SIGTERM)
            try:
                daemon.wait(10)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
        # Cut short by `log_done`, the pass may have sent more meanwhile.
        if lines != expected and not (log_done and lines > expected):
            raise RuntimeError("%s: %d records arrived, %d expected" % (name, lines, expected))
        if log_lines is not None and os.path.exists(log):
            log_lines.extend(open(log).read().splitlines())
        return (last if last is not None and not log_done else done) - start, peak
    finally:
        shutil.rmtree(root, ignore_errors=True)


def process_cpu_seconds(pid):
    """User and system CPU of a process, its ended threads included."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_sdk(store, name, port, in_flight, receiver, expected):
    """Runs the SDK script; returns (seconds, peak KiB, the script's own seconds).

    Timed like the daemon, from the start of the process to the receiver
    having the last record: starting Node and loading the SDKs is part of the
    job as a user runs it, as the daemon's start-up is part of its figure. The
    script's own figure (from its first line of work) is returned beside it.
    """
    receiver.reset()
    start = time.monotonic()
    out = subprocess.run(["node", os.path.join(HERE, "sdk_forward.mjs"), store, name, str(port),
                          str(in_flight)], cwd=REPO, check=True, capture_output=True, text=True)
    result = json.loads(out.stdout.strip().splitlines()[-1])
    lines, last = receiver.state()
    if result["records"] != expected or lines != expected:
        raise RuntimeError("SDK script sent %d of %d records (%d arrived)" %
                           (result["records"], expected, lines))
    return last - start, result["peak_kib"], result["seconds"]


# ---------------------------------------------------------------------------
# Cases.

# Objects the daemon downloads ahead of the one it sends (kReadAheadObjects).
READ_AHEAD = 8


def case_rate(args, receiver):
    objects, per_object = 100, 3000
    expected = objects * per_object
    folder = tempfile.mkdtemp(prefix="kr-bench-data-")
    bucket = container = TAG + "-rate"
    try:
        for o in range(objects):
            with open(os.path.join(folder, "log-%03d.log" % o), "wb") as f:
                f.write(b"".join(record(o * per_object + i) for i in range(per_object)))
        s3_bucket(bucket)
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                s3_request("PUT", "/%s/%s" % (bucket, name), body=f.read())
        azure_upload(args.build, container, folder)
        time.sleep(SETTLE_S)
        for store, label in (("azure", "Azurite"), ("s3", "s3rver")):
            cpu = []
            daemon = [run_daemon(args.build, receiver, store, bucket, expected, cpu_out=cpu)
                      for _ in range(args.runs)]
            sdk1 = [run_sdk(store, bucket, receiver.port, 1, receiver, expected)
                    for _ in range(args.runs)]
            sdk8 = [run_sdk(store, bucket, receiver.port, 8, receiver, expected)
                    for _ in range(args.runs)]
            d_rate = expected / statistics.median(s for s, _ in daemon)
            s1_rate = expected / min(s for s, _, _ in sdk1)
            s8_rate = expected / min(s for s, _, _ in sdk8)
            s1_inner = expected / min(s for _, _, s in sdk1)
            s8_inner = expected / min(s for _, _, s in sdk8)
            best = max(s1_rate, s8_rate)
            row("%s, 100 x 3,000 records: kestrel-relay" % label,
                "%s records/s, peak %d MB" % (f"{d_rate:,.0f}",
                                               max(p for _, p in daemon) / 1024), "")
            row("%s: SDK script, one download at a time" % label,
                "%s records/s (%s from its first line of work), peak %d MB" %
                (f"{s1_rate:,.0f}", f"{s1_inner:,.0f}", max(p for _, p, _ in sdk1) / 1024))
            row("%s: SDK script, 8 downloads in flight" % label,
                "%s records/s (%s from its first line of work), peak %d MB" %
                (f"{s8_rate:,.0f}", f"{s8_inner:,.0f}", max(p for _, p, _ in sdk8) / 1024))
            row("%s: kestrel-relay / SDK script's best" % label, "%.1f x" % (d_rate / best),
                ">= 3 x")
            row("%s: daemon CPU per record (user + system, median of runs)" % label,
                "%.2f us" % (statistics.median(cpu) / expected * 1e6), "<= 0.5 us")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        s3_delete_bucket(bucket)
        azure_delete_container(container)


def azure_get_headers(container, name):
    """A Shared Key signed GET of one blob of the emulator's account."""
    account = "devstoreaccount1"
    path = "/%s/%s/%s" % (account, container, name)
    date = email.utils.formatdate(usegmt=True)
    signed = ("GET\n" + "\n" * 11 + "x-ms-date:%s\nx-ms-version:2018-03-28\n/%s%s"
              % (date, account, path))
    mac = hmac.new(base64.b64decode(AZURITE_KEY), signed.encode(), hashlib.sha256)
    return path, {"x-ms-date": date, "x-ms-version": "2018-03-28",
                  "Authorization": "SharedKey %s:%s" % (account,
                                                        base64.b64encode(mac.digest()).decode())}


def download_only(store, bucket, names, in_flight):
    """Seconds the store takes to serve every object to `in_flight` clients
    with kept-alive connections: a bound no forwarder can beat."""
    url = urllib.parse.urlsplit(S3 if store == "s3" else AZURITE)
    pending = list(names)
    lock = threading.Lock()

    def worker():
        conn = http.client.HTTPConnection(url.hostname, url.port, timeout=600)
        while True:
            with lock:
                if not pending:
                    break
                name = pending.pop()
            if store == "s3":
                path, headers = "/%s/%s" % (bucket, name), {}
            else:
                path, headers = azure_get_headers(bucket, name)
            conn.request("GET", path, headers=headers)
            answer = conn.getresponse()
            answer.read()
            if answer.status != 200:
                raise RuntimeError("GET %s: %d" % (name, answer.status))
        conn.close()

    start = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(in_flight)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - start


def case_files(args, receiver):
    """1,000 files x 300 records, plain and behind a receiver 10 ms away."""
    objects, per_object = 1000, 300
    expected = objects * per_object
    folder = tempfile.mkdtemp(prefix="kr-bench-data-")
    bucket = container = TAG + "-files"
    proxy = None
    try:
        for o in range(objects):
            with open(os.path.join(folder, "log-%04d.log" % o), "wb") as f:
                f.write(b"".join(record(o * per_object + i) for i in range(per_object)))
        s3_bucket(bucket)
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                s3_request("PUT", "/%s/%s" % (bucket, name), body=f.read())
        azure_upload(args.build, container, folder)
        time.sleep(SETTLE_S)
        proxy, proxy_port = start_helper("delay_tcp_proxy.py", receiver.port, 10)
        for store, label in (("azure", "Azurite"), ("s3", "s3rver")):
            plain, connections = [], []
            for _ in range(args.runs):
                plain.append(run_daemon(args.build, receiver, store, bucket, expected)[0])
                connections.append(receiver.connections)
            sdk = [run_sdk(store, bucket, receiver.port, n, receiver, expected)[0]
                   for n in (1, 8) for _ in range(args.runs)]
            d_rate = expected / statistics.median(plain)
            best = expected / min(sdk)
            row("%s, 1,000 x 300 records: kestrel-relay" % label, "%s records/s (%.2f s)" %
                (f"{d_rate:,.0f}", statistics.median(plain)))
            row("%s, 1,000 x 300 records: SDK script's best (1 or 8 downloads in flight)" % label,
                "%s records/s (%.2f s)" % (f"{best:,.0f}", min(sdk)))
            row("%s, 1,000 x 300 records: kestrel-relay / SDK script's best" % label,
                "%.1f x" % (d_rate / best), ">= 4 x")
            fetch = min(download_only(store, bucket, sorted(os.listdir(folder)), 8)
                        for _ in range(args.runs))
            row("%s, 1,000 x 300 records: download only, 8 in flight (best)" % label,
                "%.2f s: no forwarder beats the SDK script by more than %.1f x" %
                (fetch, min(sdk) / fetch))
            row("%s, 1,000 x 300 records: kestrel-relay / download only" % label,
                "%.2f x" % (statistics.median(plain) / fetch), "<= 1.3 x")
            row("%s, 1,000 files: receiver connections in one pass (probe included)" % label,
                "%d (max of runs)" % max(connections), "<= 11")
            delayed = [run_daemon(args.build, receiver, store, bucket, expected,
                                  syslog_port=proxy_port)[0] for _ in range(args.runs)]
            sdk_delayed = [run_sdk(store, bucket, proxy_port, 8, receiver, expected)[0]
                           for _ in range(args.runs)]
            sdk_plain8 = min(sdk[args.runs:])
            row("%s, 1,000 files, receiver 10 ms away each way: kestrel-relay" % label,
                "%.2f s against %.2f s: %.1f x" %
                (statistics.median(delayed), statistics.median(plain),
                 statistics.median(delayed) / statistics.median(plain)), "<= 1.3 x")
            row("%s, 1,000 files, receiver 10 ms away each way: SDK script, 8 in flight" % label,
                "%.2f s against %.2f s: %.1f x" %
                (min(sdk_delayed), sdk_plain8, min(sdk_delayed) / sdk_plain8))
    finally:
        if proxy is not None:
            proxy.terminate()
            proxy.wait()
        shutil.rmtree(folder, ignore_errors=True)
        s3_delete_bucket(bucket)
        azure_delete_container(container)


def case_download(args, receiver):
    """100 x 1 MB: end to end against the store's download-only time."""
    objects, size = 100, 1 << 20
    per_object = size // 300
    expected = objects * per_object
    bucket = s3_bucket(TAG + "-download")
    try:
        names = ["big-%03d.log" % o for o in range(objects)]
        for o, name in enumerate(names):
            s3_request("PUT", "/%s/%s" % (bucket, name),
                       body=b"".join(record(o * per_object + i) for i in range(per_object)))
        time.sleep(SETTLE_S)

        fetch = min(download_only("s3", bucket, names, 4) for _ in range(args.runs))
        daemon = statistics.median(run_daemon(args.build, receiver, "s3", bucket, expected)[0]
                                   for _ in range(args.runs))
        row("s3rver, 100 x 1 MB: download only, 4 kept-alive clients (best)", "%.2f s" % fetch)
        row("s3rver, 100 x 1 MB: kestrel-relay end to end (median)", "%.2f s" % daemon)
        row("s3rver, 100 x 1 MB: download-only time / end to end", "%.2f" % (fetch / daemon))
    finally:
        s3_delete_bucket(bucket)


def generated(lines, line_of, gzip_level=None):
    """Yields the object in 1 MiB pieces without holding it: plain or gzip."""
    batch = 1 << 20
    compressor = zlib.compressobj(gzip_level, zlib.DEFLATED, 31) if gzip_level else None
    i = 0
    while i < lines:
        n = min(batch // 300, lines - i)
        piece = b"".join(line_of(i + k) for k in range(n))
        i += n
        if compressor:
            piece = compressor.compress(piece)
        if piece:
            yield piece
    if compressor:
        yield compressor.flush()


def case_memory(args, receiver):
    cases = [("one plain 256 MiB object", 256 << 20, False)]
    if args.heavy:
        cases += [("one plain 2 GiB object", 2 << 30, False),
                  ("one gzip object expanding to 2 GiB", 2 << 30, True)]
    for label, size, gz in cases:
        bucket = s3_bucket("%s-mem-%d" % (TAG, len(label)))
        try:
            lines = size // 300
            if gz:
                # The same record over and over compresses to a few MB.
                same = record(0)
                body = b"".join(generated(lines, lambda i: same, gzip_level=6))
                s3_request("PUT", "/%s/big.log.gz" % bucket, body=body)
                stored = len(body)
                del body
            else:
                stored = lines * 300
                s3_request("PUT", "/%s/big.log" % bucket, body=generated(lines, record),
                           length=stored)
            time.sleep(SETTLE_S)
            seconds, peak = run_daemon(args.build, receiver, "s3", bucket, lines)
            row("Peak RSS, %s (s3rver)" % label,
                "%d MB (%s records in %.1f s; %d MB stored)" %
                (peak / 1024, f"{lines:,}", seconds, stored >> 20), "<= 64 MB")
        finally:
            s3_delete_bucket(bucket)


def case_longrecord(args, receiver):
    """One record of 20 MiB among short ones: it is never held whole."""
    size = 20 << 20
    bucket = s3_bucket(TAG + "-long")
    try:
        def body():
            yield b"".join(record(i) for i in range(500))
            head = b"2024-03-05T14:07:09Z host CEF:1|Vendor|Product|1.0|100|Long|5|msg="
            yield head
            piece = bytes(range(ord("a"), ord("z") + 1)) * 40330  # about 1 MiB
            left = size - len(head)
            while left > 0:
                yield piece[:left]
                left -= len(piece)
            yield b"\n" + b"".join(record(i) for i in range(500, 1000))
        stored = 1000 * 300 + size + 1
        s3_request("PUT", "/%s/long.log" % bucket, body=body(), length=stored)
        time.sleep(SETTLE_S)
        seconds, peak = run_daemon(args.build, receiver, "s3", bucket, 1001)
        row("Peak RSS, one record of 20 MiB among 1,000 short ones over TCP (s3rver)",
            "%d MB (%.1f s; %d MB stored)" % (peak / 1024, seconds, stored >> 20), "<= 64 MB")
    finally:
        s3_delete_bucket(bucket)


def start_helper(script, *argv):
    folder = tempfile.mkdtemp(prefix="kr-bench-helper-")
    port_file = os.path.join(folder, "port")
    process = subprocess.Popen([sys.executable, os.path.join(HERE, script), port_file] +
                               [str(a) for a in argv])
    for _ in range(200):
        if os.path.exists(port_file):
            break
        if process.poll() is not None:
            raise RuntimeError(script + " did not start")
        time.sleep(0.05)
    port = int(open(port_file).read())
    shutil.rmtree(folder, ignore_errors=True)
    return process, port


def case_readahead(args, receiver):
    objects, per_object = 1000, 10
    bucket = s3_bucket(TAG + "-ahead")
    proxy = None
    try:
        for o in range(objects):
            s3_request("PUT", "/%s/logs/%04d.log" % (bucket, o),
                       body=b"".join(record(o * per_object + i) for i in range(per_object)))
        time.sleep(SETTLE_S)
        proxy, port = start_helper("delay_proxy.py", S3, 50)
        env = {"AWS_ENDPOINT_URL_S3": "http://127.0.0.1:%d" % port}
        times = {}
        # "off" is one file after another with nothing read ahead; "on" is
        # the daemon as it ships, downloads read ahead and sent in order.
        for label, settings in (("off", {"KESTREL_TEST_ONLY_READ_AHEAD": "0"}), ("on", {})):
            run_env = dict(env, **settings)
            times[label] = min(run_daemon(args.build, receiver, "s3", bucket,
                                          objects * per_object, env=run_env)[0]
                               for _ in range(args.ahead_runs))
        row("Pass over 1,000 objects, 50 ms per answer: no read-ahead",
            "%.1f s" % times["off"])
        row("Pass over 1,000 objects, 50 ms per answer: read-ahead (%d)" % READ_AHEAD,
            "%.1f s = %.2f x off" % (times["on"], times["on"] / times["off"]), "<= 0.35 x off")
    finally:
        if proxy:
            proxy.terminate()
            proxy.wait()
        s3_delete_bucket(bucket)


def case_listing(args, receiver):
    total, new, per_object = 1000000, 10, 100
    store, port = start_helper("fake_s3_listing.py", total, new, per_object)
    try:
        seconds, peak = run_daemon(args.build, receiver, "s3", "huge", new * per_object,
                                   env={"AWS_ENDPOINT_URL_S3": "http://127.0.0.1:%d" % port})
        row("Peak RSS, S3 listing of 1,000,000 objects (1,000 pages), 10 new",
            "%d MB (pass %.1f s)" % (peak / 1024, seconds), "<= 64 MB")
    finally:
        store.terminate()
        store.wait()


def fake_stats(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request("GET", "/__stats")
    stats = json.loads(conn.getresponse().read())
    conn.close()
    return stats


def fake_store_env(store, port):
    """The daemon's settings that point it at a fake store on `port`."""
    if store == "s3":
        return {"AWS_ENDPOINT_URL_S3": "http://127.0.0.1:%d" % port}, ""
    return {}, "  endpoint: http://127.0.0.1:%d/devstoreaccount1\n" % port


def case_bounded(args, receiver):
    per_object = 1
    bound = 100000
    for store in ("s3", "azure"):
        label = "S3" if store == "s3" else "Azure"
        flag = () if store == "s3" else ("--azure",)
        # A first start that selects 2,000,000 objects: its first pass lists
        # them all, holds the oldest 100,000 and forwards those; the peak is
        # reached once the listing is read and the forwarding under way.
        helper, port = start_helper("fake_s3_listing.py", 2000000, 0, per_object,
                                    "--layout", "spread", *flag)
        try:
            env, extra = fake_store_env(store, port)
            forwarded = 2000
            seconds, peak = run_daemon(args.build, receiver, store, "huge", forwarded * per_object,
                                       env=env, extra=extra, timeout=3600,
                                       log_done="2000 pages")
            row("%s first start selecting 2,000,000 objects (holds %d): peak RSS" % (label, bound),
                "%d MB (listed in %.0f s; stopped after %d forwarded)"
                % (peak / 1024, seconds, forwarded), "<= 64 MB")
        finally:
            helper.terminate()
            helper.wait()
        # A listing that repeats its names under new markers.
        helper, port = start_helper("fake_s3_listing.py", 1000000, 0, per_object, "--repeat",
                                    *flag)
        try:
            env, extra = fake_store_env(store, port)
            lines = []
            seconds, peak = run_daemon(args.build, receiver, store, "repeat", 0, env=env,
                                       extra=extra, log_done="went backwards", log_lines=lines)
            errors = [line for line in lines if "level=error" in line]
            row("%s listing that repeats its names under new markers" % label,
                "%d MB, %d error line(s), %d list requests"
                % (peak / 1024, len(errors),
                   fake_stats(port)["list_requests"] - 1),
                "<= 64 MB, 1 line")
        finally:
            helper.terminate()
            helper.wait()
        # 1,000,000 objects over 1,000 days, 10 new today.
        for dated in (False, True):
            helper, port = start_helper("fake_s3_listing.py", 1000000, 10, per_object,
                                        "--layout", "dated", "--days", "1000", *flag)
            try:
                env, extra = fake_store_env(store, port)
                if dated:
                    extra += "  prefix: \"logs/{yyyy}/{mm}/{dd}/\"\n"
                # The last pass saved ten minutes ago.
                saved = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 600))
                seconds, peak = run_daemon(args.build, receiver, store, "dated", 10 * per_object,
                                           env=env, extra=extra, checkpoint=saved)
                # The start-up proof is one listing request of its own.
                requests = fake_stats(port)["list_requests"] - 1
                row("%s: 1,000,000 objects over 1,000 days, 10 new, %s" %
                    (label, "dated prefix" if dated else "no prefix"),
                    "%d list requests, %.2f s from start to last record, peak %d MB"
                    % (requests, seconds, peak / 1024),
                    "<= 3 requests, <= 1 s" if dated else "")
            finally:
                helper.terminate()
                helper.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Scraper:
    """GETs /metrics on a port every `period` seconds until stopped."""

    def __init__(self, port, period):
        self.port, self.period = port, period
        self.scrapes = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped.wait(self.period):
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                conn.request("GET", "/metrics")
                answer = conn.getresponse()
                answer.read()
                conn.close()
                if answer.status == 200:
                    self.scrapes += 1
            except OSError:
                pass  # not listening yet, or already gone

    def stop(self):
        self.stopped.set()
        self.thread.join()
        return self.scrapes


def case_metrics(args, receiver):
    objects, per_object = 100, 3000
    expected = objects * per_object
    bucket = s3_bucket(TAG + "-metrics")
    try:
        for o in range(objects):
            s3_request("PUT", "/%s/log-%03d.log" % (bucket, o),
                       body=b"".join(record(o * per_object + i) for i in range(per_object)))
        time.sleep(SETTLE_S)
        seconds = {"off": [], "on": []}
        scrapes = []
        for _ in range(args.runs):
            seconds["off"].append(run_daemon(args.build, receiver, "s3", bucket, expected)[0])
            port = free_port()
            scraper = Scraper(port, 0.1)
            try:
                seconds["on"].append(run_daemon(
                    args.build, receiver, "s3", bucket, expected,
                    top_extra="metrics:\n  listen: 127.0.0.1:%d\n" % port)[0])
            finally:
                scrapes.append(scraper.stop())
        off = expected / statistics.median(seconds["off"])
        on = expected / statistics.median(seconds["on"])
        row("s3rver, 100 x 3,000 records: metrics endpoint off", "%s records/s" % f"{off:,.0f}")
        row("s3rver, 100 x 3,000 records: metrics endpoint on, scraped every 100 ms",
            "%s records/s (%d scrapes in a run, median)" % (f"{on:,.0f}", statistics.median(scrapes)))
        row("Metrics on / off", "%.2f" % (on / off), ">= 0.95")
    finally:
        s3_delete_bucket(bucket)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--cases",
                        default="rate,files,download,memory,longrecord,readahead,listing,"
                                "bounded,metrics")
    parser.add_argument("--heavy", action="store_true", help="also the 2 GiB objects")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--ahead-runs", type=int, default=1)
    args = parser.parse_args()
    receiver = Receiver()
    cases = {"rate": case_rate, "files": case_files, "download": case_download,
             "memory": case_memory, "longrecord": case_longrecord,
             "readahead": case_readahead,
             "listing": case_listing, "bounded": case_bounded, "metrics": case_metrics}
    for name in args.cases.split(","):
        cases[name](args, receiver)


if __name__ == "__main__":
    main()
