"""Independent reader and writer of LiveKit-format encrypted frames.

Reads one JSON request from stdin, a list of operations, and writes the list of
answers to stdout. Everything is done with python3-cryptography, from the frame
format alone:

  clear header | AES-128-GCM ciphertext | tag (16) | IV (12) | 12 | key index

frame key = PBKDF2-HMAC-SHA-256(material, salt, 100000, 16 bytes);
ratchet   = PBKDF2-HMAC-SHA-256(material, salt, 100000, 32 bytes).
"""
import json
import os
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

_derived = {}


def pbkdf2(material, salt, length):
    key = (material, salt, length)
    if key not in _derived:
        kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=length, salt=salt, iterations=100000)
        _derived[key] = kdf.derive(material)
    return _derived[key]


def frame_key(material, salt):
    return pbkdf2(material, salt, 16)


def header_length(codec, frame):
    if codec == "opus":
        return 1
    if codec == "vp8":
        return 10 if frame[0] & 1 == 0 else 3
    if codec == "h264":
        i = 0
        while i + 3 < len(frame):
            if frame[i] == 0 and frame[i + 1] == 0 and frame[i + 2] == 1:
                nal_type = frame[i + 3] & 0x1F
                if nal_type in (1, 5):
                    return i + 3 + 2
                i += 3
                continue
            i += 1
        raise ValueError("no slice")
    raise ValueError("unknown codec " + codec)


def escape(data):
    out = bytearray()
    zeros = 0
    for b in data:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def unescape(data):
    out = bytearray()
    i = 0
    while i < len(data):
        if len(data) - i >= 3 and data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 3:
            out += b"\x00\x00"
            i += 3
        else:
            out.append(data[i])
            i += 1
    return bytes(out)


def decrypt(op):
    frame = bytes.fromhex(op["frame"])
    codec = op["codec"]
    header = header_length(codec, frame)
    clear, body = frame[:header], frame[header:]
    if codec == "h264":
        body = unescape(body)
    iv_length, key_index = body[-2], body[-1]
    if iv_length != 12:
        raise ValueError("iv length %d" % iv_length)
    iv = body[-2 - iv_length:-2]
    sealed = body[:-2 - iv_length]
    key = frame_key(bytes.fromhex(op["material"]), bytes.fromhex(op["salt"]))
    plain = AESGCM(key).decrypt(iv, sealed, clear)
    return {"plain": (clear + plain).hex(), "key_index": key_index, "iv": iv.hex()}


def encrypt(op):
    frame = bytes.fromhex(op["plain"])
    codec = op["codec"]
    header = header_length(codec, frame)
    clear, plain = frame[:header], frame[header:]
    key = frame_key(bytes.fromhex(op["material"]), bytes.fromhex(op["salt"]))
    aead = AESGCM(key)
    while True:
        iv = os.urandom(12)
        body = aead.encrypt(iv, plain, clear) + iv + bytes([12, op["key_index"]])
        if codec != "h264":
            return {"frame": (clear + body).hex()}
        escaped = escape(body)
        # On request, try IVs until escaping has something to do.
        if not op.get("needs_escaping") or len(escaped) != len(body):
            return {"frame": (clear + escaped).hex()}


def chain(op):
    material = bytes.fromhex(op["material"])
    salt = bytes.fromhex(op["salt"])
    materials, keys = [], []
    for _ in range(op["steps"] + 1):
        materials.append(material.hex())
        keys.append(frame_key(material, salt).hex())
        material = pbkdf2(material, salt, 32)
    return {"materials": materials, "frame_keys": keys}


OPERATIONS = {"decrypt": decrypt, "encrypt": encrypt, "chain": chain}


def main():
    answers = []
    for op in json.load(sys.stdin):
        try:
            answers.append(OPERATIONS[op["op"]](op))
        except Exception as error:  # reported to the test, which names the case
            answers.append({"error": "%s: %s" % (type(error).__name__, error)})
    json.dump(answers, sys.stdout)


if __name__ == "__main__":
    main()
