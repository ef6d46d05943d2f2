#!/usr/bin/env python3
"""A small HTTP server that misbehaves on purpose, for the updater's tests.

Prints its port on the first line of standard output. Every request is
recorded (path and headers) and served back as JSON on /log.
"""
import json
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BODY = bytes((i * 7) % 251 for i in range(3000))
NEW_BODY = bytes((i * 11) % 241 for i in range(3000))
LOG = []
DATE = "Wed, 21 Oct 2015 07:28:00 GMT"
# /revalidate/NAME: the validators of the first answer and of the resume.
REVALIDATE = {
    "etag-then-date": ([("ETag", '"v1"'), ("Last-Modified", DATE)], [("Last-Modified", DATE)]),
    "etag-then-weak": ([("ETag", '"v1"'), ("Last-Modified", DATE)], [("ETag", 'W/"v1"'), ("Last-Modified", DATE)]),
    "etag-then-added-date": ([("ETag", '"v1"')], [("ETag", '"v1"'), ("Last-Modified", DATE)]),
    "date-then-etag": ([("ETag", 'W/"w"'), ("Last-Modified", DATE)], [("ETag", '"v1"'), ("Last-Modified", DATE)]),
    "date-then-other-date": ([("Last-Modified", DATE)], [("Last-Modified", "Thu, 22 Oct 2015 07:28:00 GMT")]),
    "etag-then-other-etag": ([("ETag", '"v1"')], [("ETag", '"v2"'), ("Last-Modified", DATE)]),
}
COUNTS = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, headers, body=b"", close=True):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if close:
            self.send_header("Connection", "close")
        self.end_headers()
        if body:
            self.wfile.write(body)
            self.wfile.flush()
        self.close_connection = True

    def send_cut(self, validators):
        """A 200 announcing the whole body that breaks off after its first 1000 bytes."""
        self.send_response(200)
        self.send_header("Content-Length", str(len(BODY)))
        for k, v in validators:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(BODY[:1000])
        self.wfile.flush()
        self.close_connection = True

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/log":
            data = json.dumps(LOG).encode()
            return self.send(200, [("Content-Length", str(len(data)))], data)
        LOG.append({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}})
        n = COUNTS.get(path, 0)
        COUNTS[path] = n + 1
        rng = self.headers.get("Range")
        if path.startswith("/files/"):
            # Files of the test's directory, sent in pieces of 1000 bytes.
            import os
            name = os.path.join(os.environ.get("FAULT_FILES", "/nonexistent"), path[len("/files/"):])
            if not os.path.isfile(name):
                return self.send(404, [("Content-Length", "0")])
            data = open(name, "rb").read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            for i in range(0, len(data), 1000):
                self.wfile.write(data[i:i + 1000])
                self.wfile.flush()
                time.sleep(0.7 if "slow=1" in self.path else 0.02)
            self.close_connection = True
            return
        if path == "/cut":
            # Breaks after 1000 bytes the first time, serves ranges afterwards.
            if rng and rng.startswith("bytes="):
                start = int(rng[6:].split("-")[0])
                rest = BODY[start:]
                return self.send(206, [("Content-Range", f"bytes {start}-{len(BODY)-1}/{len(BODY)}"),
                                       ("Content-Length", str(len(rest))), ("ETag", '"v1"')], rest)
            return self.send_cut([("ETag", '"v1"')])
        if path == "/cut-then-200":
            if n == 0:
                return self.send_cut([("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"), ("ETag", 'W/"weak"')])
            return self.send(200, [("Content-Length", str(len(BODY)))], BODY)
        if path == "/cut-no-validator":
            if n == 0:
                return self.send_cut([])
            return self.send(200, [("Content-Length", str(len(BODY)))], BODY)
        if path == "/bad-range":
            if n == 0:
                return self.send_cut([("ETag", '"v1"')])
            if n == 1:
                return self.send(206, [("Content-Range", "bytes 999-2999/3000"), ("Content-Length", "2001")],
                                 BODY[999:])
            return self.send(200, [("Content-Length", str(len(BODY)))], BODY)
        if path.startswith("/short-total/") or path.startswith("/resume-range/"):
            # A body of unstated length, cut after 1000 bytes; the resume is
            # answered with a total of the path's number, at or below its
            # start, or with /resume-range/'s rest (quoted) after "bytes ".
            if n == 0:
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.send_header("ETag", '"v1"')
                self.end_headers()
                self.wfile.write(b"3e8\r\n" + BODY[:1000] + b"\r\n")
                self.wfile.flush()
                self.close_connection = True
                return
            if n == 1 and rng:
                if path.startswith("/resume-range/"):
                    answer = urllib.parse.unquote(path[len("/resume-range/"):])
                else:
                    answer = "1000-1999/" + path[len("/short-total/"):]
                return self.send(206, [("Content-Range", "bytes " + answer), ("Content-Length", "0")])
            return self.send(200, [("Content-Length", str(len(BODY)))], BODY)
        if path.startswith("/cut-every/"):
            # /cut-every/K[/N]: every answer, the first and each resume,
            # breaks off after K bytes of what it announced, of the first N
            # bytes of the body (all of it without N).
            k, _, size = path[len("/cut-every/"):].partition("/")
            k = int(k)
            body = BODY[:int(size)] if size else BODY
            start = int(rng[6:].split("-")[0]) if rng and rng.startswith("bytes=") else 0
            rest = body[start:]
            self.send_response(206 if start else 200)
            if start:
                self.send_header("Content-Range", f"bytes {start}-{len(body)-1}/{len(body)}")
            self.send_header("Content-Length", str(len(rest)))
            self.send_header("ETag", '"v1"')
            self.end_headers()
            self.wfile.write(rest[:k])
            self.wfile.flush()
            self.close_connection = True
            return
        if path.startswith("/unstated/"):
            # /unstated/N: N bytes whose length is never stated. With a
            # trailing "-cut", the first answer breaks off after half of them
            # and the resume is a 206 whose total is "*".
            spec = path[len("/unstated/"):]
            cut = spec.endswith("-cut")
            n = int(spec[:-4] if cut else spec)
            data = bytes(i % 251 for i in range(n))
            start = int(rng[6:].split("-")[0]) if rng and rng.startswith("bytes=") else 0
            self.send_response(206 if start else 200)
            if start:
                self.send_header("Content-Range", f"bytes {start}-{n-1}/*")
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("ETag", '"v1"')
            self.end_headers()
            piece = data[start:n // 2] if cut and not start else data[start:]
            if piece:
                self.wfile.write(f"{len(piece):x}\r\n".encode() + piece + b"\r\n")
            if not (cut and not start):
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            self.close_connection = True
            return
        if path.startswith("/revalidate/"):
            # The first answer breaks off after 1000 bytes; the resume of the
            # same file comes with other headers beside the one compared.
            first, resumed = REVALIDATE[path[len("/revalidate/"):]]
            if n == 0:
                return self.send_cut(first)
            if n == 1 and rng:
                return self.send(206, [("Content-Range", "bytes 1000-2999/3000"), ("Content-Length", "2000")] + resumed,
                                 BODY[1000:])
            return self.send(200, [("Content-Length", str(len(BODY)))] + first, BODY)
        if path == "/replaced-206":
            # The file is replaced after the cut, and the resume ignores
            # If-Range: the rest of the new file comes back as a 206.
            if n == 0:
                return self.send_cut([("ETag", '"v1"')])
            if n == 1 and rng:
                return self.send(206, [("Content-Range", f"bytes 1000-2999/3000"), ("Content-Length", "2000"),
                                       ("ETag", '"v2"')], NEW_BODY[1000:])
            return self.send(200, [("Content-Length", str(len(NEW_BODY))), ("ETag", '"v2"')], NEW_BODY)
        if path == "/partial-to-get":
            return self.send(206, [("Content-Range", "bytes 0-2999/3000"), ("Content-Length", "3000")], BODY)
        if path == "/503":
            return self.send(503, [("Content-Length", "0")])
        if path == "/404":
            return self.send(404, [("Content-Length", "0")])
        if path == "/redirect":
            return self.send(302, [("Location", "/cut"), ("Content-Length", "0")])
        if path == "/huge":
            self.send_response(200)
            self.send_header("Content-Length", self.headers.get("X-Length", "1073741824"))
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(0.5)
            self.close_connection = True
            return
        if path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(5)
            self.close_connection = True
            return
        if path == "/no-content":
            return self.send(204, [])
        if path == "/html":
            body = b"<html><body>hello</body></html>"
            return self.send(200, [("Content-Type", "text/html"), ("Content-Length", str(len(body)))], body)
        if path == "/not-release":
            body = b'{"hello": "world"}'
            return self.send(200, [("Content-Length", str(len(body)))], body)
        if path == "/500":
            return self.send(500, [("Content-Length", "0")])
        if path.startswith("/deep/") or path.startswith("/padded/") or path == "/stated-huge":
            # A release document nested /deep/N levels in an extra member, or
            # padded to exactly /padded/N bytes and sent without a stated
            # length, or one that states a length of 1 GiB.
            port = self.server.server_address[1]
            head = json.dumps({"version": "2.0.0", "url": f"http://127.0.0.1:{port}/cut", "signature": "c2ln"})
            if path == "/stated-huge":
                self.send_response(200)
                self.send_header("Content-Length", str(1 << 30))
                self.end_headers()
                self.wfile.write(head.encode())
                self.wfile.flush()
                self.close_connection = True
                return
            n = int(path.rsplit("/", 1)[1])
            if path.startswith("/deep/"):
                body = (head[:-1] + ', "extra": ' + "[" * n + "]" * n + "}").encode()
            else:
                fill = n - len(head) - len(', "notes": ""')
                body = (head[:-1] + ', "notes": "' + "x" * fill + '"}').encode()
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(body), 1 << 20):
                piece = body[i:i + (1 << 20)]
                self.wfile.write(f"{len(piece):x}\r\n".encode() + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            self.close_connection = True
            return
        if path.startswith("/release"):
            port = self.server.server_address[1]
            body = json.dumps({"version": "2.0.0", "notes": "n", "pub_date": "2024-01-02T03:04:05Z",
                               "url": f"http://127.0.0.1:{port}/cut", "signature": "c2ln"}).encode()
            return self.send(200, [("Content-Length", str(len(body)))], body)
        return self.send(404, [("Content-Length", "0")])


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
