#!/bin/sh
# Runs the given command in a new network namespace whose veth end v0 has
# 10.77.0.1/24; the other end v1 (10.77.0.20/24) lives in a second namespace
# where python3-zeroconf (mdns_peer.py) announces the instance "bbbb…" (32 b) and
# records what it resolves in $VORN_LAN_PEER_SEEN; a second zeroconf there
# speaks IPv6 only, announces "cccc…" on its link-local address and records
# into $VORN_LAN_PEER_SEEN6. With VORN_LAN_PEER_MODE=device the first peer
# also receives and sends LAN frames (mdns_peer.py). Everything stays inside
# the two namespaces; a command needing a display starts its own in there.
set -e
# The system python, where Debian installs python3-zeroconf.
here=$(cd "$(dirname "$0")" && pwd)
seen=$(mktemp)
seen6=$(mktemp)
export VORN_LAN_PEER_SEEN="$seen" VORN_LAN_PEER_SEEN6="$seen6"
exec unshare -n sh -c '
  here=$1; shift
  ip link set lo up
  ip link add v0 type veth peer name v1
  ip addr add 10.77.0.1/24 dev v0
  ip link set v0 up
  unshare -n sleep 600 >/dev/null 2>&1 &
  holder=$!
  sleep 0.3
  ip link set v1 netns $holder
  nsenter -t $holder -n sh -c "ip link set lo up; ip addr add 10.77.0.20/24 dev v1; ip link set v1 up"
  sleep 1
  nsenter -t $holder -n /usr/bin/python3 "$here/mdns_peer.py" bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb 10.77.0.20 4555 "$VORN_LAN_PEER_SEEN" $VORN_LAN_PEER_MODE >/dev/null 2>&1 &
  peer=$!
  nsenter -t $holder -n /usr/bin/python3 "$here/mdns_peer.py" cccccccccccccccccccccccccccccccc v6 4556 "$VORN_LAN_PEER_SEEN6" >/dev/null 2>&1 &
  peer6=$!
  status=0
  "$@" || status=$?
  kill $peer $peer6 2>/dev/null || true
  kill $holder 2>/dev/null || true
  rm -f "$VORN_LAN_PEER_SEEN" "$VORN_LAN_PEER_SEEN6"
  exit $status' sh "$here" "$@"
