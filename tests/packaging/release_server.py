#!/usr/bin/env python3
"""The release server of the update loop tests, on 127.0.0.1.

Serves the files of the folder given as its argument: /latest.json (read anew
on every request, so a test may rewrite it between checks) and the packages
under /pkg/NAME, with a strong ETag and byte ranges. The first request of a
package whose NAME is listed in the folder's file "cut" is broken off after
half of the body, so that the download must resume. /short/NAME answers a
complete response that holds only the first half of the file. /count answers
the number of requests per path as JSON. Prints its port on the first line.
"""
import hashlib
import json
import os
import re
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = sys.argv[1]
COUNTS = {}
CUT_DONE = set()


def read(name):
    with open(os.path.join(ROOT, name), "rb") as f:
        return f.read()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?")[0]
        COUNTS[path] = COUNTS.get(path, 0) + 1
        if path == "/count":
            return self.answer(200, json.dumps(COUNTS).encode())
        if path == "/latest.json":
            return self.answer(200, read("latest.json"), [("Content-Type", "application/json")])
        m = re.fullmatch(r"/(pkg|short)/([A-Za-z0-9._+-]+)", path)
        if not m or not os.path.isfile(os.path.join(ROOT, m.group(2))):
            return self.answer(404, b"")
        body = read(m.group(2))
        if m.group(1) == "short":
            return self.answer(200, body[: len(body) // 2])
        etag = '"%s"' % hashlib.sha256(body).hexdigest()[:16]
        cut = os.path.isfile(os.path.join(ROOT, "cut")) and m.group(2) in read("cut").decode().split()
        rng = self.headers.get("Range")
        start = 0
        if rng and self.headers.get("If-Range") in (None, etag):
            start = int(re.fullmatch(r"bytes=(\d+)-", rng).group(1))
        if start:
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(body) - 1, len(body)))
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(len(body) - start))
        self.send_header("ETag", etag)
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        if cut and m.group(2) not in CUT_DONE and not start:
            CUT_DONE.add(m.group(2))
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body[start:])


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
