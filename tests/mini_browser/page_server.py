#!/usr/bin/env python3
# Serves the mini browser test pages (the folder given as the first argument)
# on 127.0.0.1 at a free port, which it prints first.
import functools
import http.server
import sys

handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
handler.func.log_message = lambda *args: None
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
server.handle_error = lambda *args: None  # pages a test left half-loaded
print(server.server_address[1], flush=True)
server.serve_forever()
