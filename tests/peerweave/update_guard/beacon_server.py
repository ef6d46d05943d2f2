#!/usr/bin/python3
"""A local HTTPS server for the beacon fetch tests.

Usage: beacon_server.py CERT KEY. Listens on 127.0.0.1 on a free port, prints
the port on its first line, and serves fixed answers by path until killed.
"""
import http.server
import ssl
import sys

BIG = b"a" * 65536


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=(), length=None, date=True):
        self.send_response_only(status)
        if date:
            self.send_header("Date", self.date_time_string())
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.send_header("X-Accept-Seen", self.headers.get("Accept", ""))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def route(self):
        path = self.path
        if path == "/redirect":
            return self.answer(302, b"", [("Location", "/beacons/latest.json")])
        if path == "/beacons/stated-too-large.json":
            return self.answer(200, b"", length=65537)
        if path == "/beacons/exact.json":
            return self.answer(200, BIG)
        if path == "/beacons/date129.json":
            return self.answer(200, b"{}", [("Date", "x" * 129)], date=False)
        if path == "/beacons/date-high.json":
            return self.answer(200, b"{}", [("Date", "Fri, 18 Dec 2026 07:00:00 GMT\xe9")], date=False)
        if path == "/beacons/unstated-too-large.json":
            # No length: the body runs until the connection closes.
            self.send_response_only(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(BIG + b"a")
            self.close_connection = True
            return None
        if path == "/beacons/latin1.json":
            return self.answer(200, b"\xff\xfe")
        if path == "/beacons/missing.json":
            return self.answer(404, b"no")
        accept = self.headers.get("Accept", "")
        return self.answer(200, ('{"path":"%s","accept":"%s"}' % (path, accept)).encode())

    def do_GET(self):
        self.route()

    def do_HEAD(self):
        self.route()


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
