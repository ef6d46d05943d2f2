#!/usr/bin/env python3
# Serves the mini browser test pages (the folder given as the first argument)
# on 127.0.0.1 at a free port, which it prints first. It counts the requests
# for each path with its query, which GET /requests?<path with query> answers
# (not counted itself), and answers /hop?<address> with a 302 to the address.
# As a web proxy it counts absolute addresses the same way and tunnels (as
# "CONNECT <host>:<port>") without opening any.
import collections
import functools
import http.server
import sys
import threading
import urllib.parse

counts = collections.Counter()
counts_lock = threading.Lock()


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path == "/requests":
            with counts_lock:
                body = str(counts[urllib.parse.unquote(query)]).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            return
        with counts_lock:
            counts[self.path] += 1
        if path == "/hop":
            self.send_response(302)
            self.send_header("Location", urllib.parse.unquote(query))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()

    def do_CONNECT(self):
        with counts_lock:
            counts["CONNECT " + self.path] += 1
        self.send_response(502)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()


handler = functools.partial(Handler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
server.handle_error = lambda *args: None  # pages a test left half-loaded
print(server.server_address[1], flush=True)
server.serve_forever()
