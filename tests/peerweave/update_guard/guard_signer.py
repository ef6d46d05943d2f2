#!/usr/bin/python3
"""Independent signer for the update-guard tests.

Reads one JSON request on standard input and writes one JSON answer. Keys are
derived from fixed seeds: SHA-256 of "vorn-guard-test/<generation>/<role>",
with roles maintenance, threshold0..2, carrier and stranger; Ed25519 through
python3-cryptography. The canonical text is
json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False).

Request: {"keys": [generation, ...],
          "canonical": [json text, ...],
          "sign": [{"doc": value, "label": text, "signers": [[generation, role], ...]}, ...],
          "minisign": {"dir": path, "docs": [value, ...], "legacy": bool}}
Answer:  {"keys": {generation: {role: public hex}},
          "canonical": [{"text": canonical, "sha256": hex}, ...],
          "sign": [{"doc": value with sigs, "digest": hex of the signing input}, ...],
          "minisign": {"pubkey": base64 of the key file, "sigs": [base64 of each signature file]}}
"""
import base64
import hashlib
import json
import os
import subprocess
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

ROLES = ["maintenance", "threshold0", "threshold1", "threshold2", "carrier", "stranger"]


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def private_key(generation, role):
    seed = hashlib.sha256(f"vorn-guard-test/{generation}/{role}".encode()).digest()
    return Ed25519PrivateKey.from_private_bytes(seed)


def public_hex(generation, role):
    raw = private_key(generation, role).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return raw.hex()


def signing_input(doc, label):
    body = dict(doc) if isinstance(doc, dict) else doc
    if isinstance(body, dict):
        body.pop("sigs", None)
    return canonical({"document": body, "domain": label}).encode()


def main():
    request = json.load(sys.stdin)
    answer = {}
    answer["keys"] = {str(g): {r: public_hex(g, r) for r in ROLES} for g in request.get("keys", [])}
    answer["canonical"] = []
    for text in request.get("canonical", []):
        c = canonical(json.loads(text))
        answer["canonical"].append({"text": c, "sha256": hashlib.sha256(c.encode()).hexdigest()})
    answer["sign"] = []
    for item in request.get("sign", []):
        doc = item["doc"]
        data = signing_input(doc, item["label"])
        sigs = [{"key": public_hex(g, r), "signature": private_key(g, r).sign(data).hex()}
                for g, r in item["signers"]]
        signed = dict(doc) if isinstance(doc, dict) else doc
        if sigs:
            signed["sigs"] = sigs
        answer["sign"].append({"doc": signed, "digest": hashlib.sha256(data).hexdigest()})
    ms = request.get("minisign")
    if ms:
        d = ms["dir"]
        pub, sec = os.path.join(d, "guard.pub"), os.path.join(d, "guard.key")
        if not os.path.exists(sec):
            subprocess.run(["minisign", "-G", "-W", "-f", "-p", pub, "-s", sec], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sigs = []
        for i, doc in enumerate(ms["docs"]):
            path = os.path.join(d, f"doc{i}.json")
            with open(path, "wb") as f:
                f.write(canonical(doc).encode())
            args = ["minisign", "-S", "-s", sec, "-m", path, "-x", path + ".minisig",
                    "-t", "guard test document"]
            if ms.get("legacy"):
                args.insert(2, "-l")
            subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # The CLI confirms its own signature before the test uses it.
            subprocess.run(["minisign", "-V", "-q", "-p", pub, "-m", path, "-x", path + ".minisig"], check=True)
            with open(path + ".minisig", "rb") as f:
                sigs.append(base64.b64encode(f.read()).decode())
        with open(pub, "rb") as f:
            answer["minisign"] = {"pubkey": base64.b64encode(f.read()).decode(), "sigs": sigs}
    json.dump(answer, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
