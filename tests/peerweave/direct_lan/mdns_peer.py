"""The other device's mDNS, in its own network namespace: announces the
instance `tag` on `address`:`port` and writes every instance of the LAN
service type it resolves to `seen`, one full name a line, and "gone NAME" when
an instance says goodbye. With the address "v6" it speaks mDNS over IPv6 only
and announces the link-local address of its interface v1.

With a fifth argument "device" it is also the other device's LAN layer: it
accepts LAN frames on `address`:`port` and writes "frame TAG LENGTH HEX" for
each, and it sends one frame with the payload "hello lan" under its own tag
to every other instance it resolves."""
import socket
import sys
import threading
import time

from zeroconf import InterfaceChoice, IPVersion, ServiceBrowser, ServiceInfo, Zeroconf

TYPE = "_vorn-pwv._tcp.local."


def wait_link_local(interface):
    """The fe80:: address of `interface` once its duplicate detection is over."""
    for _ in range(100):
        with open("/proc/net/if_inet6") as table:
            for line in table:
                fields = line.split()
                # address, index, prefix, scope (0x20 link), flags (0x40 tentative), name
                if fields[5] == interface and fields[3] == "20" and not int(fields[4], 16) & 0x40:
                    return ":".join(fields[0][i:i + 4] for i in range(0, 32, 4))
        time.sleep(0.1)
    raise SystemExit("no link-local address on " + interface)


def record(seen, line):
    with open(seen, "a") as out:
        out.write(line + "\n")


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            return None
        data += part
    return data


def serve_frames(address, port, seen):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, port))
    server.listen(16)
    while True:
        conn, _ = server.accept()
        with conn:
            conn.settimeout(5)
            try:
                header = read_exact(conn, 24)
                if header is None or header[:4] != b"VPs1":
                    continue
                length = int.from_bytes(header[20:24], "big")
                payload = read_exact(conn, length)
                if payload is not None:
                    record(seen, f"frame {header[4:20].hex()} {length} {payload.hex()}")
            except OSError:
                pass


def send_frame(tag, host, port):
    payload = b"hello lan"
    frame = b"VPs1" + bytes.fromhex(tag) + len(payload).to_bytes(4, "big") + payload
    with socket.create_connection((host, port), timeout=5) as conn:
        conn.sendall(frame)


def main():
    tag, address, port, seen = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    device = len(sys.argv) > 5 and sys.argv[5] == "device"
    if device:
        threading.Thread(target=serve_frames, args=(address, port, seen), daemon=True).start()
    sent = set()
    if address == "v6":
        link_local = wait_link_local("v1")
        zc = Zeroconf(interfaces=InterfaceChoice.All, ip_version=IPVersion.V6Only)
        packed = socket.inet_pton(socket.AF_INET6, link_local)
    else:
        zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
        packed = socket.inet_aton(address)
    info = ServiceInfo(TYPE, f"{tag}.{TYPE}", addresses=[packed], port=port, server=f"{tag}.local.")
    zc.register_service(info)

    class Listener:
        def add_service(self, zc, type_, name):
            resolved = zc.get_service_info(type_, name, timeout=3000)
            if resolved is not None and resolved.port:
                record(seen, name)
                if device and name not in sent and not name.startswith(tag + "."):
                    for host in resolved.parsed_addresses():
                        try:
                            send_frame(tag, host, resolved.port)
                            sent.add(name)
                            record(seen, "sent " + name)
                            break
                        except OSError:
                            pass

        def update_service(self, zc, type_, name):
            self.add_service(zc, type_, name)

        def remove_service(self, zc, type_, name):
            with open(seen, "a") as out:
                out.write("gone " + name + "\n")

    ServiceBrowser(zc, TYPE, Listener())
    while True:
        time.sleep(1)


if __name__ == "__main__":
    main()
