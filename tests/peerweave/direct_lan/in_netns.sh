#!/bin/sh
# Runs the given command in a new network namespace holding one veth pair:
# v0 10.77.0.1/24 and v1 10.77.0.20/24 (plus 192.168.99.2/24, a subnet no test
# service lists, and 10.77.0.30/24, another host of the link). Nothing the
# command sends leaves the namespace.
set -e
exec unshare -n sh -c '
  set -e
  ip link set lo up
  ip link add v0 type veth peer name v1
  ip addr add 10.77.0.1/24 dev v0
  ip addr add 10.77.0.20/24 dev v1
  ip addr add 192.168.99.2/24 dev v1
  for host in 30 31 32 33 34 35 36 37; do ip addr add 10.77.0.$host/24 dev v0; done
  ip link set v0 up
  ip link set v1 up
  exec "$@"' sh "$@"
