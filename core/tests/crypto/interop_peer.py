#!/usr/bin/python3
"""An independent peer for the vault key, sharing and attachment formats.

  interop_peer.py make DIR   writes peer.txt and peer_*.bin for the C++ side to open
  interop_peer.py open DIR   opens ours.txt and ours_*.bin that the C++ side wrote

Built only from the published formats with Python's `cryptography` and
`argon2` packages. Prints one line per check; exits 1 on the first mismatch.
"""
import base64
import hashlib
import hmac
import os
import struct
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

SHARING_LABEL = b"Pemberdax sharing X25519 private key v1"
WRAP_LABEL = b"quarn-share-v1"
MAGIC = b"QATT"


def b64(b):
    return base64.b64encode(b).decode()


def unb64(s):
    return base64.b64decode(s, validate=True)


def read_fields(path):
    fields = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line:
                k, _, v = line.partition("=")
                fields[k] = v
    return fields


def write_fields(path, fields):
    with open(path, "w", encoding="utf-8") as f:
        for k, v in fields.items():
            f.write(f"{k}={v}\n")


def kdf_input(email, password, secret_key):
    email = email.strip(" \t\r\n").lower()
    sk = "".join(c for c in secret_key if c != "-" and not c.isspace()).upper()
    return f"{email}:{password}:{sk}".encode()


def muk(fields):
    return hash_secret_raw(kdf_input(fields["email"], fields["password"], fields["secret_key"]),
                           unb64(fields["muk_salt"]), time_cost=int(fields["t_cost"]),
                           memory_cost=int(fields["m_cost"]), parallelism=int(fields["p_cost"]),
                           hash_len=32, type=Type.ID, version=19)


def clamp(k):
    k = bytearray(k)
    k[0] &= 0xF8
    k[31] &= 0x3F
    k[31] |= 0x40
    return bytes(k)


def raw_public(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def wrap_key(own_private, peer_public):
    shared = X25519PrivateKey.from_private_bytes(own_private).exchange(X25519PublicKey.from_public_bytes(peer_public))
    return hashlib.sha256(shared + WRAP_LABEL).digest()


def chunk_nonce(base, i):
    return base[:4] + bytes(a ^ b for a, b in zip(base[4:], struct.pack("<Q", i)))


def chunk_aad(i, count, length):
    return b"\x02" + struct.pack("<QQI", i, count, length)


def write_attachment(key, plain, chunk_size):
    base = os.urandom(12)
    count = -(-len(plain) // chunk_size)
    out = MAGIC + b"\x02" + struct.pack("<I", chunk_size) + base + struct.pack("<QQ", count, len(plain))
    for i in range(count):
        piece = plain[i * chunk_size:(i + 1) * chunk_size]
        ct = ChaCha20Poly1305(key).encrypt(chunk_nonce(base, i), piece, chunk_aad(i, count, len(piece)))
        out += struct.pack("<I", len(ct)) + ct
    return out, base


def read_attachment(key, blob):
    assert blob[:4] == MAGIC and blob[4] == 2, "header"
    chunk_size, = struct.unpack_from("<I", blob, 5)
    base = blob[9:21]
    count, length = struct.unpack_from("<QQ", blob, 21)
    assert count == -(-length // chunk_size), "chunk count"
    pos, out = 37, b""
    for i in range(count):
        n, = struct.unpack_from("<I", blob, pos)
        pos += 4
        expected = chunk_size if i + 1 < count else length - chunk_size * (count - 1)
        out += ChaCha20Poly1305(key).decrypt(chunk_nonce(base, i), blob[pos:pos + n], chunk_aad(i, count, expected))
        pos += n
    assert pos == len(blob), "trailing data"
    assert len(out) == length, "length"
    return out


def make(d):
    f = {"email": " Dana@Example.COM ", "password": "Pässword: with colon 1!",
         "secret_key": "abcde-fghjk lmnpq-rstuv-wxyz2-34567-89abc-defgh",
         "muk_salt": b64(os.urandom(16)), "m_cost": "64", "t_cost": "2", "p_cost": "2"}
    account_key = os.urandom(32)
    wrap_nonce = os.urandom(12)
    f["wrap_nonce"] = b64(wrap_nonce)
    f["wrapped_account_key"] = b64(ChaCha20Poly1305(muk(f)).encrypt(wrap_nonce, account_key, None))
    f["account_key"] = b64(account_key)
    vault = b'{"vaults":[],"entries":[]}'
    vn = os.urandom(12)
    f["vault_nonce"] = b64(vn)
    f["vault_ciphertext"] = b64(ChaCha20Poly1305(account_key).encrypt(vn, vault, None))
    f["vault_plaintext"] = b64(vault)

    derived = clamp(hmac.new(account_key, SHARING_LABEL, hashlib.sha256).digest())
    f["sharing_private"] = b64(derived)
    f["sharing_public"] = b64(raw_public(derived))

    # A share wrapped for the pair derived from the account key.
    share_key = os.urandom(32)
    eph = clamp(os.urandom(32))
    n = os.urandom(12)
    f["share_key"] = b64(share_key)
    f["ephemeral_pub"] = b64(raw_public(eph))
    f["wrapped_key"] = b64(ChaCha20Poly1305(wrap_key(eph, raw_public(derived))).encrypt(n, share_key, None))
    f["wrapped_key_nonce"] = b64(n)
    payload = b'{"name":"shared login"}'
    pn = os.urandom(12)
    f["payload_nonce"] = b64(pn)
    f["payload_ciphertext"] = b64(ChaCha20Poly1305(share_key).encrypt(pn, payload, None))
    f["payload_plaintext"] = b64(payload)

    akey = os.urandom(32)
    plain = os.urandom(2500)
    blob, base = write_attachment(akey, plain, 1000)
    f["attachment_key"] = b64(akey)
    f["attachment_nonce"] = b64(base)
    v1_nonce = os.urandom(12)
    f["v1_nonce"] = b64(v1_nonce)
    with open(os.path.join(d, "peer_blob.bin"), "wb") as out:
        out.write(blob)
    with open(os.path.join(d, "peer_v1.bin"), "wb") as out:
        out.write(ChaCha20Poly1305(akey).encrypt(v1_nonce, plain[:100], None))
    with open(os.path.join(d, "peer_plain.bin"), "wb") as out:
        out.write(plain)
    write_fields(os.path.join(d, "peer.txt"), f)
    print("made")


def check(what, ok):
    if not ok:
        print(f"MISMATCH {what}")
        sys.exit(1)
    print(f"ok {what}")


def open_ours(d):
    f = read_fields(os.path.join(d, "ours.txt"))
    account_key = ChaCha20Poly1305(muk(f)).decrypt(unb64(f["wrap_nonce"]), unb64(f["wrapped_account_key"]), None)
    check("account key", account_key == unb64(f["account_key"]))
    vault = ChaCha20Poly1305(account_key).decrypt(unb64(f["vault_nonce"]), unb64(f["vault_ciphertext"]), None)
    check("vault", vault == unb64(f["vault_plaintext"]))

    derived = clamp(hmac.new(account_key, SHARING_LABEL, hashlib.sha256).digest())
    check("sharing pair", b64(derived) == f["sharing_private"] and b64(raw_public(derived)) == f["sharing_public"])
    wk = wrap_key(unb64(f["recipient_private"]), unb64(f["ephemeral_pub"]))
    share_key = ChaCha20Poly1305(wk).decrypt(unb64(f["wrapped_key_nonce"]), unb64(f["wrapped_key"]), None)
    check("share key", share_key == unb64(f["share_key"]))
    payload = ChaCha20Poly1305(share_key).decrypt(unb64(f["payload_nonce"]), unb64(f["payload_ciphertext"]), None)
    check("share payload", payload == unb64(f["payload_plaintext"]))

    with open(os.path.join(d, "ours_blob.bin"), "rb") as b, open(os.path.join(d, "ours_plain.bin"), "rb") as p:
        blob, plain = b.read(), p.read()
    check("attachment nonce", blob[9:21] == unb64(f["attachment_nonce"]))
    check("attachment", read_attachment(unb64(f["attachment_key"]), blob) == plain)


if __name__ == "__main__":
    {"make": make, "open": open_ours}[sys.argv[1]](sys.argv[2])
