#!/usr/bin/env bash
# A home network in three network namespaces for the real-router tests:
# client <-> router (miniupnpd's side) on 10.78.0.0/24, router <-> "internet"
# on 45.0.0.0/24. Nothing links to the host. The router's nftables tables are
# written here: Debian's nft_init.sh sources a file the package lacks.
#   router_netns.sh up TAG | down TAG
set -euo pipefail
tag=$2
R=vornpm-r-$tag W=vornpm-w-$tag C=vornpm-c-$tag
case $1 in
up)
  for n in $R $W $C; do ip netns add "$n"; ip -n "$n" link set lo up; done
  ip -n "$C" link add vc type veth peer name vr netns "$R"
  ip -n "$R" link add wr type veth peer name ww netns "$W"
  ip -n "$C" addr add 10.78.0.2/24 dev vc
  ip -n "$C" link set vc up
  ip -n "$C" route add default via 10.78.0.1
  ip -n "$R" addr add 10.78.0.1/24 dev vr
  ip -n "$R" link set vr up
  ip -n "$R" addr add 45.0.0.1/24 dev wr
  ip -n "$R" link set wr up
  ip -n "$R" route add default via 45.0.0.2
  ip -n "$W" addr add 45.0.0.2/24 dev ww
  ip -n "$W" link set ww up
  ip netns exec "$R" sysctl -qw net.ipv4.ip_forward=1
  ip netns exec "$R" nft -f - <<'NFT'
table inet filter {
  chain miniupnpd { }
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain input { type filter hook input priority 0; policy accept; }
}
table inet nat {
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
}
NFT
  ;;
down)
  # The test process itself lives in the client namespace: only the
  # router's and the internet's processes are stopped.
  for n in $R $W; do ip netns pids "$n" 2>/dev/null | xargs -r kill -9 || true; done
  for n in $R $W $C; do ip netns del "$n" 2>/dev/null || true; done
  ;;
esac
