#!/bin/sh
# Runs the given command in a network namespace of its own (loopback only)
# whose TCP send buffers are held to 4 KiB, so that an answer of a few
# kilobytes does not fit into the sending socket while its peer does not read.
set -e
exec unshare -n sh -c '
  set -e
  ip link set lo up
  echo "4096 4096 4096" > /proc/sys/net/ipv4/tcp_wmem
  exec "$@"' sh "$@"
