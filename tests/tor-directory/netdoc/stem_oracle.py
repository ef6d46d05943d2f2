#!/usr/bin/python3
"""Independent reading of a microdescriptor consensus with stem, printed one
fact a line for the document tests to compare with their own parser:
  lifetime <valid-after> <fresh-until> <valid-until>   (Unix seconds)
  relays <count>
  md <hex digest>                                      (one per relay, in order)
  signatures valid|invalid
usage: stem_oracle.py <consensus> <certificates>"""
import base64
import calendar
import hashlib
import sys

import stem.descriptor
from stem.descriptor.networkstatus import NetworkStatusDocumentV3


def seconds(t):
    return calendar.timegm(t.utctimetuple())


def hex_digest(d):
    if len(d) == 64:
        return d.lower()
    return base64.b64decode(d + "=" * (-len(d) % 4)).hex()


with open(sys.argv[1], "rb") as f:
    consensus = NetworkStatusDocumentV3(f.read(), validate=False)  # empty version lines of a test network upset its strict mode
certs = list(stem.descriptor.parse_file(sys.argv[2], "dir-key-certificate-3 1.0", validate=True))
print("lifetime", seconds(consensus.valid_after), seconds(consensus.fresh_until), seconds(consensus.valid_until))
print("relays", len(consensus.routers))
for entry in consensus.routers.values():
    print("md", hex_digest(entry.microdescriptor_digest))
# stem's validate_signatures compares every signature with a SHA-1 digest,
# which fails the SHA-256 signatures of microdescriptor consensuses; the same
# check is made here with stem's own pieces and the signature's algorithm.
signed = consensus._content_range("network-status-version", "directory-signature ")
keys = {cert.fingerprint: cert.signing_key for cert in certs}
good = set()
for sig in consensus.signatures:
    if sig.identity not in keys:
        continue
    algorithm = hashlib.sha256 if sig.method == "sha256" else hashlib.sha1
    if consensus._digest_for_signature(keys[sig.identity], sig.signature) == algorithm(signed).hexdigest().upper():
        good.add(sig.identity)
print("signatures", "valid" if len(good) > len(consensus.signatures) / 2 else "invalid")
