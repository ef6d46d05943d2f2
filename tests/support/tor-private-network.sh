#!/usr/bin/env bash
# A private Tor network on 127.0.0.1 for tests: three directory authorities
# (keys made with tor-gencert) and two relays, with TestingTorNetwork and short
# voting intervals, so that a client bootstraps in about half a minute.
#
#   tor-private-network.sh start <dir> [exit]   start it; returns once a
#                                        consensus lists every relay
#   tor-private-network.sh stop <dir>    stop every daemon by its pid file
#
# With `exit` a sixth relay, exit1, carries streams to loopback addresses
# (its connections leave from 127.0.0.1, so nothing else is reachable) and
# resolves host names through a DNS responder
# of ours that reads <dir>/exit-hosts (lines as in /etc/hosts, read again for
# every query, so a test may add names while the network runs).
#
# <dir>/client-torrc holds the lines a client needs to use the network.
# Every daemon has a private data directory under <dir>; its notices go to
# <dir>/<node>/notice.log.
set -euo pipefail

command=${1:?usage: tor-private-network.sh start|stop <dir> [exit]}
base=${2:?usage: tor-private-network.sh start|stop <dir> [exit]}
with_exit=${3:-}
TOR=${TOR:-/usr/bin/tor}
GENCERT=${GENCERT:-/usr/bin/tor-gencert}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
nodes=(auth1 auth2 auth3 relay1 relay2)
if [[ "$with_exit" == exit || ( "$command" == stop && -d "$base/exit1" ) ]]; then
  nodes+=(exit1)
fi
ready_limit_seconds=240

stop_network() {
  local node pid
  local -a pids=()
  # Read every pid first: tor removes its pid file as it exits.
  for node in "${nodes[@]}"; do
    [[ -f "$base/$node/pid" ]] || continue
    pid=$(cat "$base/$node/pid" 2>/dev/null || true)
    [[ "$pid" =~ ^[0-9]+$ ]] && pids+=("$pid")
  done
  if [[ -f "$base/dns.pid" ]]; then
    pid=$(cat "$base/dns.pid" 2>/dev/null || true)
    [[ "$pid" =~ ^[0-9]+$ ]] && pids+=("$pid")
  fi
  # None of them is a child of this shell, and a pid from a file may name
  # another program by now: each is signalled only while its command line
  # names this network's directory. ShutdownWaitLength is 0, so relays leave at
  # once too; what is left after 5 s is killed.
  (( ${#pids[@]} )) && { /usr/bin/python3 "$here/stop-by-pid.py" "$base/" 5 "${pids[@]}" || true; }
  for node in "${nodes[@]}"; do
    rm -f "$base/$node/pid"
  done
  rm -f "$base/dns.pid"
}

if [[ "$command" == stop ]]; then
  stop_network
  exit 0
fi
[[ "$command" == start ]] || { echo "unknown command $command" >&2; exit 2; }

# The loopback ports are picked free, then bound by tor a moment later, so a
# network starting beside another can lose one; a daemon that cannot start
# makes the attempt fail, and a fresh attempt picks fresh ports.
if [[ -z "${VORN_TOR_NETWORK_ATTEMPT:-}" ]]; then
  for attempt in 1 2 3; do
    if VORN_TOR_NETWORK_ATTEMPT=$attempt bash "$0" start "$base" $with_exit; then exit 0; fi
    echo "tor-private-network: attempt $attempt failed" >&2
    stop_network
  done
  exit 1
fi

# A network left over from an interrupted run goes first.
[[ -d "$base" ]] && stop_network
rm -rf "$base"
mkdir -p "$base"
chmod 700 "$base"
: > "$base/empty"

# Free loopback ports, two per node (OR and directory).
read -r -a ports < <(/usr/bin/python3 - <<'PY'
import socket
socks = []
for _ in range(12):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
)

dir_authority_lines=""
for i in 0 1 2; do
  node=${nodes[$i]}
  orport=${ports[$((2 * i))]}
  dirport=${ports[$((2 * i + 1))]}
  mkdir -p "$base/$node/keys"
  chmod 700 "$base/$node"
  echo "" | "$GENCERT" --create-identity-key -m 12 -a "127.0.0.1:$dirport" \
    -i "$base/$node/keys/authority_identity_key" -s "$base/$node/keys/authority_signing_key" \
    -c "$base/$node/keys/authority_certificate" --passphrase-fd 0 >/dev/null 2>&1
  v3ident=$(awk '/^fingerprint /{print $2}' "$base/$node/keys/authority_certificate")
  "$TOR" --list-fingerprint --defaults-torrc "$base/empty" -f "$base/empty" --DataDirectory "$base/$node" \
    --ORPort "127.0.0.1:$orport" --Nickname "$node" \
    --DirAuthority "x 127.0.0.1:1 ffffffffffffffffffffffffffffffffffffffff" >/dev/null 2>&1
  fingerprint=$(awk '{print $2}' "$base/$node/fingerprint")
  dir_authority_lines+="DirAuthority $node orport=$orport no-v2 v3ident=$v3ident 127.0.0.1:$dirport $fingerprint"$'\n'
done

testing_lines="TestingTorNetwork 1
TestingV3AuthInitialVotingInterval 5
TestingV3AuthInitialVoteDelay 2
TestingV3AuthInitialDistDelay 2
V3AuthVotingInterval 10
V3AuthVoteDelay 2
V3AuthDistDelay 2
${dir_authority_lines}"
printf '%s' "$testing_lines" > "$base/client-torrc"

if [[ "$with_exit" == exit ]]; then
  : > "$base/exit-hosts"
  setsid /usr/bin/python3 "$here/dns-hosts-responder.py" "$base/exit-hosts" "$base/dns.port" \
    >"$base/dns.log" 2>&1 < /dev/null &
  echo $! > "$base/dns.pid"
  for _ in $(seq 100); do [[ -s "$base/dns.port" ]] && break; sleep 0.05; done
  [[ -s "$base/dns.port" ]] || { echo "the DNS responder did not start" >&2; stop_network; exit 1; }
  echo "nameserver 127.0.0.1:$(cat "$base/dns.port")" > "$base/exit-resolv.conf"
fi

for i in "${!nodes[@]}"; do
  node=${nodes[$i]}
  orport=${ports[$((2 * i))]}
  dirport=${ports[$((2 * i + 1))]}
  mkdir -p "$base/$node"
  chmod 700 "$base/$node"
  {
    printf '%s' "$testing_lines"
    echo "DataDirectory $base/$node"
    echo "PidFile $base/$node/pid"
    echo "RunAsDaemon 1"
    echo "Log notice file $base/$node/notice.log"
    echo "Nickname $node"
    echo "ContactInfo vorn-test"
    echo "Address 127.0.0.1"
    echo "SocksPort 0"
    echo "ORPort 127.0.0.1:$orport"
    echo "DirPort 127.0.0.1:$dirport"
    if [[ "$node" == exit1 ]]; then
      echo "ExitRelay 1"
      echo "ExitPolicyRejectPrivate 0"
      echo "ExitPolicyRejectLocalInterfaces 0"
      # Clients choose exits by a policy summary that leaves out private
      # addresses, so the exit accepts every port; its connections leave
      # from 127.0.0.1, which reaches loopback addresses and nothing else.
      echo "ExitPolicy accept 127.0.0.0/8:*"
      echo "ExitPolicy accept *:*"
      echo "OutboundBindAddressExit 127.0.0.1"
      echo "ServerDNSResolvConfFile $base/exit-resolv.conf"
      echo "ServerDNSDetectHijacking 0"
      echo "ServerDNSAllowBrokenConfig 1"
    else
      echo "ExitPolicy reject *:*"
    fi
    echo "ShutdownWaitLength 0"
    # Publish without the reachability self-test: it needs circuits, and a
    # just-formed network may not serve the microdescriptors they need yet.
    echo "AssumeReachable 1"
    echo "TestingDirAuthVoteGuard *"
    echo "TestingDirAuthVoteHSDir *"
    if (( i < 3 )); then
      echo "AuthoritativeDirectory 1"
      echo "V3AuthoritativeDirectory 1"
      if [[ "$with_exit" == exit ]]; then echo "TestingDirAuthVoteExit exit1"; fi
    fi
  } > "$base/$node/torrc"
  "$TOR" -f "$base/$node/torrc" --defaults-torrc "$base/empty" >/dev/null
done

# Ready once an authority's consensus lists all five relays.
for _ in $(seq $((ready_limit_seconds * 2))); do
  consensus="$base/auth1/cached-consensus"
  if [[ -f "$consensus" ]] && (( $(grep -c '^r ' "$consensus") >= ${#nodes[@]} )); then
    exit 0
  fi
  sleep 0.5
done
echo "the private Tor network reached no consensus with every relay" >&2
stop_network
exit 1
