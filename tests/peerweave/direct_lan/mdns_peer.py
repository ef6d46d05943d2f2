"""The other device's mDNS, in its own network namespace: announces the
instance `tag` on `address`:`port` and writes every instance of the LAN
service type it resolves to `seen`, one full name a line, and "gone NAME" when
an instance says goodbye."""
import socket
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf

TYPE = "_vorn-pwv._tcp.local."


def main():
    tag, address, port, seen = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    info = ServiceInfo(TYPE, f"{tag}.{TYPE}", addresses=[socket.inet_aton(address)], port=port,
                       server=f"{tag}.local.")
    zc.register_service(info)

    class Listener:
        def add_service(self, zc, type_, name):
            resolved = zc.get_service_info(type_, name, timeout=3000)
            if resolved is not None and resolved.port:
                with open(seen, "a") as out:
                    out.write(name + "\n")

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
