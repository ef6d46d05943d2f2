#!/usr/bin/env bash
# Runs a test command in network and mount namespaces of its own, where
# lifeline relays have public-looking addresses on the loopback device and
# names from a hosts file of their own (bound over /etc/hosts inside only):
#
#   life-relay.vorn-test.example    45.76.0.10
#   mixed-relay.vorn-test.example   45.76.0.10 and 10.250.0.7 (one private)
#
#   lifeline-namespace.sh <command> [arguments]
set -euo pipefail

if [[ "${1:-}" != --inside ]]; then
  exec unshare --mount --net --propagation private -- "$0" --inside "$@"
fi
shift
ip link set lo up
ip addr add 45.76.0.10/32 dev lo
ip addr add 10.250.0.7/32 dev lo
hosts=$(mktemp /tmp/vorn-lifeline-hosts.XXXXXX)
trap 'rm -f "$hosts"' EXIT
cat > "$hosts" <<'HOSTS'
127.0.0.1 localhost
45.76.0.10 life-relay.vorn-test.example
45.76.0.10 mixed-relay.vorn-test.example
10.250.0.7 mixed-relay.vorn-test.example
HOSTS
chmod 644 "$hosts"
mount --bind "$hosts" /etc/hosts
export VORN_LIFELINE_ADDRESS=45.76.0.10
"$@"
