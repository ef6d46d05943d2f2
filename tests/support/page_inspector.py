#!/usr/bin/python3
"""Invokes a command from the page of a running host through WebKit's remote
inspector, as the page itself would, with no hook in the product: the host
runs with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT and its developer tools
allowed (the `enable-devtools` marker in its data folder).

page_inspector.py PORT COMMAND [ARGS_JSON]

Prints the page's answer as one JSON line: {"ok": value} or {"error": text}.
Exits 2 when no page of the host answers within 20 s.
"""

import base64
import http.client
import json
import os
import re
import socket
import struct
import sys
import time

GUARD_SECONDS = 20


def page_sockets(port):
    """The WebSocket paths of the inspectable pages, from the server's index."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    connection.request("GET", "/")
    index = connection.getresponse().read().decode(errors="replace")
    connection.close()
    return re.findall(r"(/socket/\d+/\d+/WebPage)", index)


class WebSocket:
    """The least of RFC 6455 a client needs: text frames, masked, no extensions."""

    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=GUARD_SECONDS)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise ConnectionError("closed during the handshake")
            head += chunk
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise ConnectionError(head.decode(errors="replace"))

    def send(self, text):
        data = text.encode()
        header = bytes([0x81])
        if len(data) < 126:
            header += bytes([0x80 | len(data)])
        elif len(data) < 65536:
            header += bytes([0x80 | 126]) + struct.pack("!H", len(data))
        else:
            header += bytes([0x80 | 127]) + struct.pack("!Q", len(data))
        mask = os.urandom(4)
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _exactly(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise ConnectionError("closed")
            out += chunk
        return out

    def receive(self):
        message = b""
        while True:
            first, second = self._exactly(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack("!H", self._exactly(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self._exactly(8))[0]
            if second & 0x80:
                mask = self._exactly(4)
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self._exactly(length)))
            else:
                payload = self._exactly(length)
            opcode = first & 0x0F
            if opcode == 0x8:
                raise ConnectionError("closed by the inspector")
            if opcode in (0x9, 0xA):
                continue
            message += payload
            if first & 0x80:
                return message.decode()


class Page:
    """One inspector connection to a page; evaluates in its main context,
    through the page's own target when the inspector speaks in targets."""

    def __init__(self, port, path):
        self.ws = WebSocket(port, path)
        self.target = None
        self.next_id = 10
        self.ws.send(json.dumps({"id": 1, "method": "Target.setPauseOnStart", "params": {"pauseOnStart": False}}))
        deadline = time.monotonic() + 2
        # A page target announces itself at once; without one the page answers directly.
        while time.monotonic() < deadline and self.target is None:
            message = json.loads(self.ws.receive())
            if message.get("method") == "Target.targetCreated":
                info = message["params"]["targetInfo"]
                if info.get("type") == "page":
                    self.target = info["targetId"]
            elif message.get("id") == 1:
                break

    def value(self, expression):
        """The expression's value (returned by value), or None."""
        self.next_id += 1
        call = {"id": self.next_id, "method": "Runtime.evaluate",
                "params": {"expression": expression, "returnByValue": True}}
        if self.target is None:
            self.ws.send(json.dumps(call))
        else:
            self.ws.send(json.dumps({"id": self.next_id + 100000, "method": "Target.sendMessageToTarget",
                                     "params": {"targetId": self.target, "message": json.dumps(call)}}))
        deadline = time.monotonic() + GUARD_SECONDS
        while time.monotonic() < deadline:
            message = json.loads(self.ws.receive())
            if message.get("method") == "Target.dispatchMessageFromTarget":
                message = json.loads(message["params"]["message"])
            if message.get("id") == self.next_id:
                return ((message.get("result") or {}).get("result") or {}).get("value")
        return None


def main():
    port = int(sys.argv[1])
    command = sys.argv[2]
    args = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {}
    slot = "__vornInspected" + str(os.getpid())
    # The invoke answers later: the page keeps its answer, as text, where the
    # next evaluation can read it.
    start = ("window." + slot + " = null; (async () => { try { return { ok: await window.__VORN__.core.invoke(" +
             json.dumps(command) + ", " + json.dumps(args) + ") }; } catch (e) { return { error: String(e) }; } })()"
             ".then(v => { window." + slot + " = JSON.stringify(v); }); true")
    deadline = time.monotonic() + GUARD_SECONDS
    while time.monotonic() < deadline:
        try:
            for path in page_sockets(port):
                page = Page(port, path)
                if page.value(start) is not True:
                    continue
                while time.monotonic() < deadline:
                    answer = page.value("window." + slot)
                    if isinstance(answer, str):
                        print(answer, flush=True)
                        return 0
                    time.sleep(0.05)
        except (OSError, ConnectionError, ValueError, KeyError):
            pass
        time.sleep(0.2)
    return 2


sys.exit(main())
