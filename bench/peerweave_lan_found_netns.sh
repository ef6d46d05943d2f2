#!/bin/sh
# Runs the given command in a new network namespace whose veth end v0 has
# 10.77.0.1/24; the other end v1 (10.77.0.20/24) lives in a second namespace,
# held by a sleeping process whose pid is passed as VORN_LAN_PEER_NS so the
# command can start the other device there (nsenter -t PID -n). Nothing leaves
# the two namespaces; both go when the command ends.
set -e
exec unshare -n sh -c '
  set -e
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
  status=0
  VORN_LAN_PEER_NS=$holder "$@" || status=$?
  kill $holder 2>/dev/null || true
  exit $status' sh "$@"
