#!/usr/bin/python3
"""Signs device records and computes onion addresses for the Peerweave wire
tests, independently of the host's own code (PyNaCl and hashlib).

Reads a JSON array of requests on stdin, writes a JSON array of answers:
  {"seed": hex, "proof": text, "mode": m} -> {"deviceKey": hex, "signature": hex}
  {"seed": hex, "mode": "onion"}           -> {"onion": address}
Modes: "sign" (plain Ed25519), "s_plus_l" (the same signature with L added to
its scalar), "small_order_key" (identity key, identity R, zero scalar: passes a
cofactorless check without strictness), "small_order_r" (a real key with R the
identity point).
"""
import base64
import hashlib
import json
import sys

from nacl.signing import SigningKey

L = 2**252 + 27742317777372353535851937790883648493
IDENTITY = bytes([1] + [0] * 31)


def onion_address(public_key):
    checksum = hashlib.sha3_256(b".onion checksum" + public_key + b"\x03").digest()[:2]
    return base64.b32encode(public_key + checksum + b"\x03").decode().lower() + ".onion"


def answer(request):
    seed = bytes.fromhex(request["seed"])
    key = SigningKey(seed)
    public_key = bytes(key.verify_key)
    mode = request["mode"]
    if mode == "onion":
        return {"onion": onion_address(public_key)}
    message = request["proof"].encode()
    if mode == "sign":
        signature = key.sign(message).signature
    elif mode == "s_plus_l":
        signature = key.sign(message).signature
        s = int.from_bytes(signature[32:], "little") + L
        signature = signature[:32] + s.to_bytes(32, "little")
    elif mode == "small_order_key":
        public_key = IDENTITY
        signature = IDENTITY + bytes(32)
    elif mode == "small_order_r":
        digest = hashlib.sha512(seed).digest()
        a = int.from_bytes(digest[:32], "little")
        a &= (1 << 254) - 8
        a |= 1 << 254
        k = int.from_bytes(hashlib.sha512(IDENTITY + public_key + message).digest(), "little") % L
        signature = IDENTITY + ((k * a) % L).to_bytes(32, "little")
    else:
        raise ValueError(mode)
    return {"deviceKey": public_key.hex(), "signature": signature.hex()}


json.dump([answer(r) for r in json.load(sys.stdin)], sys.stdout)
