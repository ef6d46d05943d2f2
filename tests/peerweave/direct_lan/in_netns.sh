#!/bin/sh
# Runs the given command in a new network namespace holding one veth pair:
# v0 10.77.0.1/16 and v1 10.77.0.20/16 (plus 192.168.99.2/24, a subnet no test
# service lists, and on v0 other hosts of the link: 10.77.0.30 to .37; with
# VORN_NETNS_MANY_HOSTS=1 also .40 to .139 and thirty addresses over 10.77.1.0
# to 10.77.4.255, for the tests of many holders, which other peers would
# otherwise gather as candidates too). Nothing the command sends leaves the
# namespace.
set -e
exec unshare -n sh -c '
  set -e
  ip link set lo up
  ip link add v0 type veth peer name v1
  ip addr add 10.77.0.1/24 dev v0
  ip addr add 10.77.0.20/24 dev v1
  ip addr add 192.168.99.2/24 dev v1
  for host in 30 31 32 33 34 35 36 37; do ip addr add 10.77.0.$host/24 dev v0; done
  if [ "${VORN_NETNS_MANY_HOSTS:-0}" = 1 ]; then
    for host in $(seq 40 139); do ip addr add 10.77.0.$host/24 dev v0; done
    for i in $(seq 0 29); do ip addr add 10.77.$((1 + i % 4)).$((5 + i))/16 dev v0; done
  fi
  ip link set v0 up
  ip link set v1 up
  exec "$@"' sh "$@"
