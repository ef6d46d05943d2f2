#!/usr/bin/env python3
"""A tiny DNS responder for tests: answers A queries from a hosts file.

    dns-hosts-responder.py <hosts file> <port file>

Listens on UDP 127.0.0.1 (a free port, written to <port file> once bound).
The hosts file ("address name ..." lines, as /etc/hosts) is read again for
every query, so a test may add names while the responder runs. A known name
gets its IPv4 addresses; any other gets NXDOMAIN; AAAA and other types of a
known name get an empty answer. Runs until killed.
"""
import socket
import struct
import sys


def read_hosts(path):
    names = {}
    try:
        with open(path, encoding="utf-8") as hosts:
            for line in hosts:
                fields = line.split("#", 1)[0].split()
                if len(fields) < 2:
                    continue
                try:
                    packed = socket.inet_aton(fields[0])
                except OSError:
                    continue
                for name in fields[1:]:
                    names.setdefault(name.lower().rstrip("."), []).append(packed)
    except OSError:
        pass
    return names


def parse_question(data):
    """The query name (lowercase), its type and the end of the question."""
    offset = 12
    labels = []
    while True:
        if offset >= len(data):
            return None
        length = data[offset]
        offset += 1
        if length == 0:
            break
        if length & 0xC0 or offset + length > len(data):
            return None
        labels.append(data[offset:offset + length].decode("ascii", "replace"))
        offset += length
    if offset + 4 > len(data):
        return None
    qtype, _qclass = struct.unpack("!HH", data[offset:offset + 4])
    return ".".join(labels).lower(), qtype, offset + 4


def answer(data, hosts_path):
    if len(data) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", data[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    question = parse_question(data)
    if question is None:
        return None
    name, qtype, end = question
    addresses = read_hosts(hosts_path).get(name)
    rcode = 0 if addresses is not None else 3
    records = addresses if (addresses and qtype == 1) else []
    # Response, recursion desired copied, recursion available.
    out_flags = 0x8000 | (flags & 0x0100) | 0x0080 | rcode
    header = struct.pack("!HHHHHH", ident, out_flags, 1, len(records), 0, 0)
    body = data[12:end]
    for packed in records:
        body += struct.pack("!HHHIH", 0xC00C, 1, 1, 5, 4) + packed
    return header + body


def main():
    hosts_path, port_path = sys.argv[1], sys.argv[2]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    with open(port_path + ".tmp", "w", encoding="ascii") as out:
        out.write(str(sock.getsockname()[1]))
    import os
    os.replace(port_path + ".tmp", port_path)
    while True:
        data, peer = sock.recvfrom(4096)
        reply = answer(data, hosts_path)
        if reply is not None:
            sock.sendto(reply, peer)


if __name__ == "__main__":
    main()
