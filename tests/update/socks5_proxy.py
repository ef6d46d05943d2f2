#!/usr/bin/env python3
"""A SOCKS5 proxy on 127.0.0.1 for the update tests: no authentication, and
every CONNECT, whatever address it names (IPv4, IPv6 or a host name), is sent
to 127.0.0.1:<argv[1]>. Prints its own port once it listens."""

import socket
import struct
import sys
import threading

UPSTREAM = int(sys.argv[1])


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            raise ConnectionError("closed")
        data += piece
    return data


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def serve(client):
    try:
        _, count = read_exact(client, 2)
        read_exact(client, count)
        client.sendall(b"\x05\x00")
        _, command, _, kind = read_exact(client, 4)
        if kind == 1:
            read_exact(client, 4)
        elif kind == 3:
            read_exact(client, read_exact(client, 1)[0])
        elif kind == 4:
            read_exact(client, 16)
        read_exact(client, 2)
        if command != 1:
            client.sendall(b"\x05\x07\x00\x01" + bytes(6))
            return
        upstream = socket.create_connection(("127.0.0.1", UPSTREAM))
        client.sendall(b"\x05\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", UPSTREAM))
        threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
        pipe(client, upstream)
    except (OSError, ConnectionError):
        client.close()


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client,), daemon=True).start()


main()
