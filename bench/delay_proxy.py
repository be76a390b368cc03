"""A loopback HTTP proxy that waits a fixed time before each answer.

    python3 bench/delay_proxy.py PORT_FILE UPSTREAM_URL DELAY_MS

Stands in for a distant store: every request is passed on unchanged (headers
included, so a signature made for the proxy's address still verifies at the
upstream) and its answer is held for DELAY_MS before it goes back. Keeps
connections alive, one upstream connection per client connection. Writes
the port it listens on to PORT_FILE.
"""
import http.client
import http.server
import sys
import time
import urllib.parse

port_file, upstream, delay_ms = sys.argv[1], sys.argv[2], int(sys.argv[3])
target = urllib.parse.urlsplit(upstream)
HOP = {"connection", "keep-alive", "transfer-encoding", "proxy-connection"}


class Proxy(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *_):
        pass

    def _relay(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        if not hasattr(self, "upstream"):
            self.upstream = http.client.HTTPConnection(target.hostname, target.port, timeout=60)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP}
        try:
            self.upstream.request(self.command, self.path, body=body, headers=headers)
            answer = self.upstream.getresponse()
            data = answer.read()
        except (OSError, http.client.HTTPException):
            self.upstream.close()
            del self.upstream
            self.send_error(502)
            return
        time.sleep(delay_ms / 1000)
        self.send_response(answer.status, answer.reason)
        for k, v in answer.getheaders():
            if k.lower() not in HOP and k.lower() != "content-length":
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_PUT = do_POST = do_HEAD = do_DELETE = _relay


class Server(http.server.ThreadingHTTPServer):
    # The default backlog of 5 drops the connections of a client that opens
    # more at once, and each dropped one costs a second of SYN retransmission.
    request_queue_size = 128


server = Server(("127.0.0.1", 0), Proxy)
server.daemon_threads = True
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os  # noqa: E402

os.replace(port_file + ".tmp", port_file)
server.serve_forever()
