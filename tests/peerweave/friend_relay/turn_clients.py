#!/usr/bin/python3
"""Real TURN clients (aioice) against the friend relay.

    turn_clients.py endpoints|ice URL0 TOKEN0 URL1 TOKEN1 [LANE]

endpoints: two TURN endpoints allocate with the side-0 and side-1 credentials
of one lane, send to each other's relayed address until each has heard the
other, and print "exchanged". ice: two ICE agents with relay-only candidates
connect through the relay and exchange one datagram each; prints "connected".
Exits non-zero on failure or after 30 s. VORN_TURN_SERVER=host:port replaces
the URL's address (a relay whose advertised mapping is only described).
"""
import asyncio
import json
import os
import sys

import aioice
from aioice import turn


def server_of(url):
    # A relay behind a described mapping is reached at its local address.
    override = os.environ.get("VORN_TURN_SERVER")
    if override:
        host, port = override.rsplit(":", 1)
        return host, int(port)
    host_port = url[len("turn:"):].split("?")[0]
    host, port = host_port.rsplit(":", 1)
    return host.strip("[]"), int(port)


def credentials(token, lane):
    record = json.loads(token)
    if lane != "main":
        record = record["media"][lane]
    return record["username"], record["credential"]


class Inbox(asyncio.DatagramProtocol):
    def __init__(self):
        self.heard = asyncio.get_event_loop().create_future()

    def datagram_received(self, data, addr):
        if not self.heard.done():
            self.heard.set_result((data, addr))


async def endpoints(sides, lane):
    ends = []
    for url, token in sides:
        username, password = credentials(token, lane)
        transport, protocol = await turn.create_turn_endpoint(
            Inbox, server_addr=server_of(url), username=username, password=password)
        ends.append((transport, protocol))
    relayed = [t.get_extra_info("sockname") for t, _ in ends]
    for _ in range(100):
        for i, (t, p) in enumerate(ends):
            t.sendto(b"hello from side %d" % i, relayed[1 - i])
        await asyncio.sleep(0.1)
        if all(p.heard.done() for _, p in ends):
            break
    for i, (t, p) in enumerate(ends):
        data, addr = p.heard.result()
        assert data == b"hello from side %d" % (1 - i), data
        assert tuple(addr[:2]) == tuple(relayed[1 - i][:2]), (addr, relayed)
    for t, _ in ends:
        t.close()
    print("exchanged", relayed[0][1], relayed[1][1])


async def ice(sides, lane):
    agents = []
    for i, (url, token) in enumerate(sides):
        username, password = credentials(token, lane)
        agents.append(aioice.Connection(
            ice_controlling=(i == 0), components=1, use_ipv4=True, use_ipv6=False,
            turn_server=server_of(url), turn_username=username, turn_password=password,
            transport_policy=aioice.TransportPolicy.RELAY))
    for a in agents:
        await a.gather_candidates()
    for a, b in ((agents[0], agents[1]), (agents[1], agents[0])):
        assert all(c.type == "relay" for c in b.local_candidates), b.local_candidates
        for c in b.local_candidates:
            await a.add_remote_candidate(c)
        await a.add_remote_candidate(None)
        a.remote_username = b.local_username
        a.remote_password = b.local_password
    await asyncio.gather(*(a.connect() for a in agents))
    await agents[0].sendto(b"over the relay", 1)
    data, _ = await agents[1].recvfrom()
    assert data == b"over the relay", data
    await agents[1].sendto(b"and back", 1)
    data, _ = await agents[0].recvfrom()
    assert data == b"and back", data
    for a in agents:
        await a.close()
    print("connected")


def main():
    mode, url0, token0, url1, token1 = sys.argv[1:6]
    lane = sys.argv[6] if len(sys.argv) > 6 else "main"
    sides = [(url0, token0), (url1, token1)]
    run = endpoints if mode == "endpoints" else ice
    asyncio.run(asyncio.wait_for(run(sides, lane), 30))


if __name__ == "__main__":
    main()
