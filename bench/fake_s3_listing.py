""
    "A fake S3 bucket (or, with --azure, an Azure container) that generates a
    listing of TOTAL objects,
    NEW of them new.

        python3 bench /
        fake_s3_listing.py PORT_FILE TOTAL NEW
            RECORDS_PER_OBJECT[--azure][--layout flat | spread | dated][--days D][--repeat]

        Answers the listing in pages of 1,
    000 names made on the fly(nothing is held but the page being written),
    honouring the service's prefix parameter, and the download of any name with a small body of CEF
        records.Layouts :

    flat logs
        / % 08d.log; the last NEW were modified a minute ago, the others
          in 2001, so a first pass with a one-day initial load takes exactly
          the NEW ones.
  spread  as flat, but every object is new: the times are spread over the
          last 23 hours in an order unlike the names' (a first start selects
          all TOTAL).
  dated   logs/YYYY/MM/DD/%08d.log over D days ending today (UTC), the same
          number each day, stamped one second apart from their day's start;
          the last NEW (under today) a minute ago.

--repeat makes every page list the same 1,000 names under a new marker, for
ever: a listing that goes backwards. GET /__stats answers {"list_requests":
n}. Signatures are not checked. Writes the port it listens on to PORT_FILE.
"""
import argparse
import bisect
import email.utils
import http.server
import json
import os
import threading
import time
import urllib.parse

parser = argparse.ArgumentParser()
parser.add_argument("port_file")
parser.add_argument("total", type=int)
parser.add_argument("new", type=int)
parser.add_argument("per_object", type=int)
parser.add_argument("--azure", action="store_true")
parser.add_argument("--layout", default="flat", choices=["flat", "spread", "dated"])
parser.add_argument("--days", type=int, default=1000)
parser.add_argument("--repeat", action="store_true")
args = parser.parse_args()

total, new = args.total, args.new
PAGE = 1000
NOW = time.time()
OLD = 978307200.0  # 2001-01-01T00:00:00Z
RECENT = NOW - 60
TODAY = int(NOW // 86400) * 86400
PER_DAY = max(1, total // args.days)
BODY = b"".join(
    b"2024-03-05T14:07:09Z host CEF:1|Vendor|Product|1.0|100|Event|5|n=%d\n" % i
    for i in range(args.per_object))
#A stride coprime with TOTAL : the spread layout's times run in another
#order than the names.
STRIDE = 7919 if total % 7919 else 7907
stats = {"list_requests": 0}
stats_lock = threading.Lock()


def key(i):
    if args.layout == "dated":
        day = TODAY - (args.days - 1 - min(i // PER_DAY, args.days - 1)) * 86400
        return time.strftime("logs/%Y/%m/%d/", time.gmtime(day)) + "%08d.log" % i
    return "logs/%08d.log" % i


def modified(i):
    if i >= total - new:
        return RECENT
    if args.layout == "spread":
        return NOW - 23 * 3600 + ((i * STRIDE) % total) * (22 * 3600.0 / total)
    if args.layout == "dated":
#In the first minutes of their day, and never later than two hours
#ago : even today's lie well before a checkpoint of a few minutes ago
#and the hour a pass looks back from it, at any time of day.
        day = TODAY - (args.days - 1 - min(i // PER_DAY, args.days - 1)) * 86400
        return min(day + (i % PER_DAY), NOW - 7200 - PER_DAY + (i % PER_DAY))
    return OLD


class Keys:
    """The names in order, for bisect, without holding them."""

    def __len__(self):
        return total

    def __getitem__(self, i):
        return key(i)


def first_at_or_after(name):
    return bisect.bisect_left(Keys(), name)


def s3_time(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(t))


def http_time(t):
    return email.utils.formatdate(t, usegmt=True)


def listing(bucket, start, prefix):
    """One page from the index `start` on, under `prefix`; the next start or None."""
    if args.repeat:
        indices = range(0, min(PAGE, total))
        following = start + PAGE
    else:
        begin = max(start, first_at_or_after(prefix)) if prefix else start
        indices = []
        i = begin
        while i < total and len(indices) < PAGE and key(i).startswith(prefix):
            indices.append(i)
            i += 1
        more = i < total and key(i).startswith(prefix)
        following = i if more else None
    if args.azure:
        rows = "".join(
            "<Blob><Name>%s</Name><Properties><Last-Modified>%s</Last-Modified>"
            "<Etag>0x%016X</Etag><Content-Length>%d</Content-Length></Properties></Blob>"
            % (key(i), http_time(modified(i)), i, len(BODY)) for i in indices)
        xml = ('<?xml version="1.0" encoding="utf-8"?><EnumerationResults ContainerName="%s">'
               "<Prefix>%s</Prefix><Blobs>%s</Blobs><NextMarker>%s</NextMarker>"
               "</EnumerationResults>"
               % (bucket, prefix, rows, "" if following is None else following))
        return xml
    rows = "".join(
        "<Contents><Key>%s</Key><LastModified>%s</LastModified>"
        "<ETag>&quot;%032x&quot;</ETag><Size>%d</Size>"
        "<StorageClass>STANDARD</StorageClass></Contents>"
        % (key(i), s3_time(modified(i)), i, len(BODY)) for i in indices)
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
            "<Name>%s</Name><Prefix>%s</Prefix><KeyCount>%d</KeyCount><MaxKeys>%d</MaxKeys>"
            "<IsTruncated>%s</IsTruncated>%s%s</ListBucketResult>"
            % (bucket, prefix, len(indices), PAGE, "false" if following is None else "true",
               "" if following is None
               else "<NextContinuationToken>%d</NextContinuationToken>" % following,
               rows))


class Store(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *_):
        pass

    def _answer(self, body, content_type, extra=()):
        self.send_response(200)
        self.send_header("Date", email.utils.formatdate(usegmt=True))
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/__stats":
            with stats_lock:
                self._answer(json.dumps(stats).encode(), "application/json")
            return
        parts = url.path.lstrip("/").split("/")
        if args.azure:
            parts = parts[1:]  # the account
        if len(parts) >= 2 and parts[1]:
            index = int(parts[-1].split(".")[0] or 0)
            etag = ('"0x%016X"' % index) if args.azure else ('"%032x"' % index)
            self._answer(BODY, "text/plain", [("ETag", etag)])
            return
        with stats_lock:
            stats["list_requests"] += 1
        marker = query.get("marker" if args.azure else "continuation-token", ["0"])[0]
        prefix = query.get("prefix", [""])[0]
        self._answer(listing(parts[0], int(marker or 0), prefix).encode(), "application/xml")


class Server(http.server.ThreadingHTTPServer):
#The default backlog of 5 drops the connections of a client that opens
#more at once, and each dropped one costs a second of SYN retransmission.
    request_queue_size = 128


server = Server(("127.0.0.1", 0), Store)
server.daemon_threads = True
with open(args.port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(args.port_file + ".tmp", args.port_file)
server.serve_forever()
