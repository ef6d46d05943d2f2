#!/usr/bin/env python3
"""A small ICY radio server on 127.0.0.1 for the title watch tests.

Usage: icy_server.py PORT_FILE LOG_FILE
Writes its port to PORT_FILE and one line per request path to LOG_FILE.
Paths: /titles (metaint 16000; titles Alpha, Alpha, Bob's song, then silence),
/closes (one title, then the connection closes), /nometa (no icy-metaint),
/redirect (302 to /titles), /shoutcast (the titles under an "ICY 200 OK"
status line), /icy-refused ("ICY 401 Unauthorized").
"""
import socket
import socketserver
import sys
import time

PORT_FILE, LOG_FILE = sys.argv[1], sys.argv[2]


def block(title):
    text = ("StreamTitle='%s';StreamUrl='';" % title).encode()
    units = (len(text) + 15) // 16
    return bytes([units]) + text + b"\0" * (units * 16 - len(text))


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline().decode("latin-1")
        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
            pass
        path = line.split(" ")[1] if " " in line else "/"
        with open(LOG_FILE, "a") as log:
            log.write(path + "\n")
        out = self.wfile
        try:
            if path == "/redirect":
                out.write(b"HTTP/1.0 302 Found\r\nLocation: /titles\r\nContent-Length: 0\r\n\r\n")
            elif path == "/nometa":
                out.write(b"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n")
                for _ in range(50):
                    out.write(b"\x55" * 1000)
                    out.flush()
                    time.sleep(0.1)
            elif path == "/closes":
                out.write(b"HTTP/1.0 200 OK\r\nicy-metaint: 100\r\n\r\n")
                out.write(b"\x55" * 100 + block("Gone"))
                out.flush()
            elif path == "/icy-refused":
                out.write(b"ICY 401 Unauthorized\r\n\r\n")
            elif path in ("/titles", "/shoutcast"):
                status = b"ICY 200 OK" if path == "/shoutcast" else b"HTTP/1.0 200 OK"
                out.write(status + b"\r\nContent-Type: audio/mpeg\r\nicy-metaint: 16000\r\n\r\n")
                for title in ["Alpha", "Alpha", "Bob's song"]:
                    meta = block(title)
                    # The length byte ends one write and the block is split over two more.
                    out.write(b"\x55" * 16000 + meta[:1])
                    out.flush()
                    time.sleep(0.05)
                    out.write(meta[1:8])
                    out.flush()
                    time.sleep(0.05)
                    out.write(meta[8:])
                    out.flush()
                for _ in range(600):
                    out.write(b"\x55" * 16000 + b"\0")
                    out.flush()
                    time.sleep(0.1)
            else:
                out.write(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


with Server(("127.0.0.1", 0), Handler) as server:
    with open(PORT_FILE + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.rename(PORT_FILE + ".tmp", PORT_FILE)
    server.serve_forever()
