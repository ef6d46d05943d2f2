#!/usr/bin/env python3
# Serves the mini browser test pages (the folder given as the first argument)
# on 127.0.0.1 at a free port, which it prints first. It counts the requests
# for each address as sent (a path with its query, or as a proxy the absolute
# address, https ones as "https://<host><path>"), which GET /requests?<that>
# answers (not counted itself).
#
# Any path ending in /hop answers ?<address> with a 302 to the address, and
# /hop301 with a cacheable 301; /loop redirects to /loop of the other of
# loop-a.example and loop-b.example, in the same scheme, for ever; /held/<name>
# answers only once GET /release?<name> came (or after 20 s).
#
# As a web proxy it serves absolute addresses from the same folder, and opens
# a tunnel ("CONNECT <host>:<port>", counted as such) as the https server of
# every host, with a certificate made at start (the tests let their views
# take it); hosts whose name starts with "httponly" have no https and get 502.
import collections
import functools
import http.server
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import urllib.parse

counts = collections.Counter()
counts_lock = threading.Lock()
released = collections.defaultdict(threading.Event)
released_lock = threading.Lock()


def release_event(name):
    with released_lock:
        return released[name]


def tls_context():
    folder = tempfile.mkdtemp(prefix="vorn-page-server-")
    try:
        key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=vorn-test"],
                       check=True, capture_output=True)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        return context
    finally:
        shutil.rmtree(folder, ignore_errors=True)


TLS = tls_context()


class Handler(http.server.SimpleHTTPRequestHandler):
    # The host of the tunnel this handler serves as https, if it does.
    tunnel_host = None

    def log_message(self, *args):
        pass

    def redirect(self, status, location):
        self.send_response(status)
        self.send_header("Location", location)
        if status == 301:
            self.send_header("Cache-Control", "max-age=3600")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        if self.tunnel_host is not None:
            address = "https://" + self.tunnel_host + self.path
        else:
            address = self.path
        parts = urllib.parse.urlsplit(address)
        path, query = parts.path, parts.query
        scheme, host = parts.scheme or "http", parts.netloc
        if path == "/requests":
            with counts_lock:
                body = str(counts[urllib.parse.unquote(query)]).encode()
            self.answer(body)
            return
        if path == "/release":
            release_event(urllib.parse.unquote(query)).set()
            self.answer(b"released")
            return
        with counts_lock:
            counts[address] += 1
        if path.endswith("/hop"):
            self.redirect(302, urllib.parse.unquote(query))
            return
        if path.endswith("/hop301"):
            self.redirect(301, urllib.parse.unquote(query))
            return
        if path == "/loop":
            partner = "loop-b.example" if host == "loop-a.example" else "loop-a.example"
            self.redirect(302, scheme + "://" + partner + "/loop")
            return
        if path.startswith("/held/"):
            release_event(path[len("/held/"):]).wait(20)
            self.answer(b"<!doctype html><title>Held</title><p>held")
            return
        # Absolute (proxied) and tunnelled addresses are served from the folder too.
        self.path = path + ("?" + query if query else "")
        super().do_GET()

    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "text/html" if body.startswith(b"<") else "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_CONNECT(self):
        with counts_lock:
            counts["CONNECT " + self.path] += 1
        host = self.path.rsplit(":", 1)[0]
        if host.startswith("httponly"):
            self.send_response(502)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        try:
            tunnel = TLS.wrap_socket(self.connection, server_side=True)
        except (ssl.SSLError, OSError):
            self.close_connection = True
            return
        tunnelled = type("TunnelHandler", (Handler,), {"tunnel_host": host})
        tunnelled(tunnel, self.client_address, self.server, directory=self.directory)
        self.close_connection = True


handler = functools.partial(Handler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
server.daemon_threads = True
server.handle_error = lambda *args: None  # pages a test left half-loaded
print(server.server_address[1], flush=True)
server.serve_forever()
