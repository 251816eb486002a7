#!/usr/bin/python3
"""The server half of SRP-6a for the client tests, from python3-srp (RFC 5054
mode, SHA-256, 2048-bit group) and python3-argon2; nothing of the C++ code.

  srp_peer.py password-input V IDENTITY PASSWORD SECRET_KEY SALT_HEX
      prints P for version V (1 or 2)
  srp_peer.py verifier IDENTITY P SALT_HEX
      prints base64 of v = g^x
  srp_peer.py server IDENTITY P SALT_HEX A_B64 B_SECRET_HEX
      prints JSON {"B": ..., "M1": ..., "M2": ...} (base64)
  srp_peer.py modulus
      prints N in hex
"""
import base64
import hashlib
import json
import sys

import argon2.low_level as a2
import srp
import srp._pysrp as pysrp

srp.rfc5054_enable()
N, g = pysrp.get_ng(srp.NG_2048, None, None)


def b64(data):
    return base64.b64encode(data).decode()


def minimal(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def x_of(identity, p, salt):
    inner = hashlib.sha256(identity.encode() + b":" + p.encode()).digest()
    return int.from_bytes(hashlib.sha256(salt + inner).digest(), "big")


def main(argv):
    cmd = argv[1]
    if cmd == "password-input":
        version, identity, password, secret_key, salt = argv[2], argv[3], argv[4], argv[5], bytes.fromhex(argv[6])
        key = "".join(c for c in secret_key if not c.isspace() and c != "-").upper()
        if version == "1":
            print(identity + ":" + password + ":" + key, end="")
        else:
            material = b"pemberdax/srp-auth/v2\0" + identity.encode() + b"\0" + password.encode() + b"\0" + key.encode()
            raw = a2.hash_secret_raw(material, salt, time_cost=3, memory_cost=65536, parallelism=4, hash_len=32,
                                     type=a2.Type.ID, version=19)
            print(raw.hex(), end="")
    elif cmd == "verifier":
        identity, p, salt = argv[2], argv[3], bytes.fromhex(argv[4])
        print(b64(minimal(pow(g, x_of(identity, p, salt), N))), end="")
    elif cmd == "server":
        identity, p, salt = argv[2], argv[3], bytes.fromhex(argv[4])
        a_pub = base64.b64decode(argv[5])
        b_secret = bytes.fromhex(argv[6])
        v = minimal(pow(g, x_of(identity, p, salt), N))
        ver = srp.Verifier(identity, salt, v, a_pub, hash_alg=srp.SHA256, ng_type=srp.NG_2048, bytes_b=b_secret)
        _, b_pub = ver.get_challenge()
        ver._derive_H_AMK()
        print(json.dumps({"B": b64(b_pub), "M1": b64(ver.M), "M2": b64(ver.H_AMK)}), end="")
    elif cmd == "modulus":
        print(minimal(N).hex(), end="")
    else:
        sys.exit("unknown command")


if __name__ == "__main__":
    main(sys.argv)
