"""A fake S3 bucket that generates a listing of TOTAL objects, NEW of them new.

    python3 bench/fake_s3_listing.py PORT_FILE TOTAL NEW RECORDS_PER_OBJECT

Answers ListObjectsV2 in pages of 1,000 keys made on the fly (nothing is held
but the page being written), and GetObject of any key with a small body of
CEF records. The last NEW keys were modified a minute ago, the others in
2001, so a first pass with a one-day initial load takes exactly the NEW ones.
Signatures are not checked. Writes the port it listens on to PORT_FILE.
"""
import email.utils
import http.server
import os
import sys
import time
import urllib.parse

port_file = sys.argv[1]
total, new, per_object = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
PAGE = 1000
OLD = "2001-01-01T00:00:00.000Z"
RECENT = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(time.time() - 60))
BODY = b"".join(
    b"2024-03-05T14:07:09Z host CEF:1|Vendor|Product|1.0|100|Event|5|n=%d\n" % i
    for i in range(per_object))


def key(i):
    return "logs/%08d.log" % i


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
        parts = url.path.lstrip("/").split("/", 1)
        if len(parts) == 2 and parts[1]:
            index = int(parts[1].rsplit("/", 1)[-1].split(".")[0] or 0)
            self._answer(BODY, "text/plain", [("ETag", '"%032x"' % index)])
            return
        start = int(query.get("continuation-token", ["0"])[0])
        end = min(start + PAGE, total)
        rows = []
        for i in range(start, end):
            modified = RECENT if i >= total - new else OLD
            rows.append("<Contents><Key>%s</Key><LastModified>%s</LastModified>"
                        "<ETag>&quot;%032x&quot;</ETag><Size>%d</Size>"
                        "<StorageClass>STANDARD</StorageClass></Contents>"
                        % (key(i), modified, i, len(BODY)))
        truncated = end < total
        xml = ('<?xml version="1.0" encoding="UTF-8"?>'
               '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
               "<Name>%s</Name><KeyCount>%d</KeyCount><MaxKeys>%d</MaxKeys>"
               "<IsTruncated>%s</IsTruncated>%s%s</ListBucketResult>"
               % (parts[0], end - start, PAGE, "true" if truncated else "false",
                  "<NextContinuationToken>%d</NextContinuationToken>" % end if truncated else "",
                  "".join(rows)))
        self._answer(xml.encode(), "application/xml")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Store)
server.daemon_threads = True
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(port_file + ".tmp", port_file)
server.serve_forever()
