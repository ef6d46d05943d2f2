#!/usr/bin/python3
"""Plays the peer device for the direct-signal tests, independently of the
host's own code: builds the signed bytes of descriptions, candidate batches,
single candidates and endpoint proofs from the published layout, signs them
with PyNaCl and checks signatures the host made.

Reads a JSON array of requests on stdin, writes a JSON array of answers:
  {"op": "description", "seed", "identity", "kind", "sdp"}
      -> {"message", "fingerprint", "signature", "public"}
  {"op": "batch", "seed", "identity", "candidates"}  -> {"message", "signature", "public"}
  {"op": "candidate", "seed", "identity", "first", "second", "candidate"}
      -> {"message", "signature", "public"}
  {"op": "proof", "seed", "proof"}                    -> {"message", "signature", "public"}
  {"op": "verify", "public", "message", "signature"}  -> {"ok": bool}
  {"op": "s_plus_l", "seed", "message"}               -> {"public", "signature"}
  {"op": "small_order_r", "seed", "message"}          -> {"public", "signature"}
An identity names the sender and the receiver:
  {"route", "session", "sender_account", "sender_device", "receiver_account", "receiver_device"}.
"""
import hashlib
import json
import sys

from nacl.exceptions import BadSignatureError
from nacl.signing import SigningKey, VerifyKey

L = 2**252 + 27742317777372353535851937790883648493
IDENTITY = bytes([1] + [0] * 31)
LABEL = "vorn-peerweave-direct-signal-v1"
PROOF_DOMAIN = "vorn-peerweave-endpoint-fingerprint-v1"
SHORT = {0x22: b'\\"', 0x5C: b"\\\\", 0x08: b"\\b", 0x09: b"\\t", 0x0A: b"\\n", 0x0C: b"\\f", 0x0D: b"\\r"}


def string(text):
    out = bytearray(b'"')
    for byte in text.encode("utf-8"):
        if byte in SHORT:
            out += SHORT[byte]
        elif byte < 0x20:
            out += b"\\u%04x" % byte
        else:
            out.append(byte)
    out += b'"'
    return bytes(out)


def head(identity, kind, second):
    parts = [LABEL, identity["route"], identity["session"], identity["sender_account"],
             identity["sender_device"], identity["receiver_account"], identity["receiver_device"], kind, second]
    return b"[" + b",".join(string(p) for p in parts) + b","


def fingerprint(sdp):
    for line in sdp.replace("\r\n", "\n").split("\n"):
        if line.startswith("a=fingerprint:sha-256 "):
            return line[len("a=fingerprint:sha-256 "):].replace(":", "").lower()
    raise ValueError("no fingerprint")


def candidate_object(c):
    return (b'{"sdp":' + string(c["sdp"]) + b',"sdpMid":' + string(c["sdpMid"]) +
            b',"sdpMLineIndex":' + str(c["sdpMLineIndex"]).encode() + b"}")


def signed(seed, message, extra=None):
    key = SigningKey(bytes.fromhex(seed))
    answer = {"message": message.decode("utf-8"), "signature": key.sign(message).signature.hex(),
              "public": bytes(key.verify_key).hex()}
    answer.update(extra or {})
    return answer


def answer(r):
    op = r["op"]
    if op == "description":
        fp = fingerprint(r["sdp"])
        message = head(r["identity"], r["kind"], fp) + string(r["sdp"]) + b"]"
        return signed(r["seed"], message, {"fingerprint": fp})
    if op == "batch":
        items = [b"[" + string(c["sdp"]) + b"," + string(c["sdpMid"]) + b"," +
                 str(c["sdpMLineIndex"]).encode() + b"]" for c in r["candidates"]]
        message = head(r["identity"], "candidates", "") + b"[" + b",".join(items) + b"]]"
        return signed(r["seed"], message)
    if op == "candidate":
        message = head(r["identity"], r["first"], r["second"]) + candidate_object(r["candidate"]) + b"]"
        return signed(r["seed"], message)
    if op == "proof":
        proof = r["proof"]
        members = []
        for key in sorted(proof):
            value = proof[key]
            members.append(string(key) + b":" + (str(value).encode() if isinstance(value, int) else string(value)))
        message = b'{"domain":' + string(PROOF_DOMAIN) + b',"proof":{' + b",".join(members) + b"}}"
        return signed(r["seed"], message)
    if op == "verify":
        try:
            VerifyKey(bytes.fromhex(r["public"])).verify(r["message"].encode("utf-8"), bytes.fromhex(r["signature"]))
            return {"ok": True}
        except BadSignatureError:
            return {"ok": False}
    if op in ("s_plus_l", "small_order_r"):
        seed = bytes.fromhex(r["seed"])
        key = SigningKey(seed)
        public = bytes(key.verify_key)
        message = r["message"].encode("utf-8")
        if op == "s_plus_l":
            signature = key.sign(message).signature
            s = int.from_bytes(signature[32:], "little") + L
            signature = signature[:32] + s.to_bytes(32, "little")
        else:
            digest = hashlib.sha512(seed).digest()
            a = int.from_bytes(digest[:32], "little")
            a &= (1 << 254) - 8
            a |= 1 << 254
            k = int.from_bytes(hashlib.sha512(IDENTITY + public + message).digest(), "little") % L
            signature = IDENTITY + ((k * a) % L).to_bytes(32, "little")
        return {"public": public.hex(), "signature": signature.hex()}
    raise ValueError(op)


json.dump([answer(r) for r in json.load(sys.stdin)], sys.stdout)
