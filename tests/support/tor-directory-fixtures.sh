#!/usr/bin/env bash
# Saves a set of real directory documents from the private Tor network as test
# fixtures, so the directory document tests run without starting it:
#   consensus-1.txt, consensus-2.txt  two successive microdescriptor consensuses
#   diff-1-2.txt                      the consensus diff an authority serves from 1 to 2
#   authority-certs.txt               the three authorities' key certificates
#   microdescs.txt                    every microdescriptor the first authority holds
#   router-descs.txt                  the relays' router descriptors as that authority keeps them
#   keys/authN.{cert,signing}         certificate and signing key of test authority N
#                                     (1-3 from the network, 4-9 made here), for
#                                     tests that sign consensuses of their own
#
#   tor-directory-fixtures.sh <output dir>
set -euo pipefail
out=${1:?usage: tor-directory-fixtures.sh <output dir>}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PY=/usr/bin/python3
GENCERT=${GENCERT:-/usr/bin/tor-gencert}
net=$(mktemp -d)
trap '"$here/tor-private-network.sh" stop "$net"; rm -rf "$net"' EXIT
"$here/tor-private-network.sh" start "$net"
mkdir -p "$out/keys"

signed_sha3() {
  "$PY" - "$1" <<'PY'
import hashlib, sys
text = open(sys.argv[1], "rb").read()
end = text.index(b"\ndirectory-signature ") + len(b"\ndirectory-signature ")
print(hashlib.sha3_256(text[:end]).hexdigest())
PY
}
valid_after() { awk '/^valid-after /{print $2" "$3}' "$1"; }

# Wait for a microdescriptor consensus listing every relay, then for its successor.
wait_for_consensus() {
  local not="$1"
  for _ in $(seq 240); do
    local c="$net/auth1/cached-microdesc-consensus"
    if [[ -f "$c" ]] && (( $(grep -c '^r ' "$c") >= 5 )) && [[ "$(valid_after "$c")" != "$not" ]]; then
      cp "$c" "$2"; return 0
    fi
    sleep 0.5
  done
  echo "no new microdescriptor consensus" >&2; exit 1
}
wait_for_consensus "" "$out/consensus-1.txt"
wait_for_consensus "$(valid_after "$out/consensus-1.txt")" "$out/consensus-2.txt"
cat "$net/auth1/cached-microdescs" "$net/auth1/cached-microdescs.new" 2>/dev/null > "$out/microdescs.txt" || true
cat "$net/auth1/cached-descriptors" "$net/auth1/cached-descriptors.new" 2>/dev/null > "$out/router-descs.txt" || true

dirport=$(awk '/^DirPort/{split($2,a,":"); print a[2]}' "$net/auth1/torrc")
from=$(signed_sha3 "$out/consensus-1.txt")
for _ in $(seq 60); do
  curl -s -H "X-Or-Diff-From-Consensus: $from" \
    "http://127.0.0.1:$dirport/tor/status-vote/current/consensus-microdesc" -o "$out/diff-1-2.txt" || true
  if head -1 "$out/diff-1-2.txt" | grep -q '^network-status-diff-version'; then
    # The authority may have moved on: keep the consensus the diff leads to.
    cp "$net/auth1/cached-microdesc-consensus" "$out/consensus-2.txt"
    break
  fi
  sleep 1
done
head -1 "$out/diff-1-2.txt" | grep -q '^network-status-diff-version' || { echo "no consensus diff served" >&2; exit 1; }

: > "$out/authority-certs.txt"
for n in 1 2 3; do
  cat "$net/auth$n/keys/authority_certificate" >> "$out/authority-certs.txt"
  cp "$net/auth$n/keys/authority_certificate" "$out/keys/auth$n.cert"
  cp "$net/auth$n/keys/authority_signing_key" "$out/keys/auth$n.signing"
done
for n in 4 5 6 7 8 9; do
  k=$(mktemp -d)
  echo "" | "$GENCERT" --create-identity-key -m 24 -a "127.0.0.1:$((9000 + n))" \
    -i "$k/id" -s "$k/sk" -c "$k/cert" --passphrase-fd 0 >/dev/null 2>&1
  cp "$k/cert" "$out/keys/auth$n.cert"; cp "$k/sk" "$out/keys/auth$n.signing"; rm -rf "$k"
done
echo "fixtures saved in $out"
