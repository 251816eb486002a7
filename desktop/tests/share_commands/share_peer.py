"""An independent peer for shares and share links, on Debian's
python3-cryptography. Run with /usr/bin/python3.

  open-share PRIVATE_KEY_B64       stdin: an inbox item (JSON) -> payload text
  open-link LINK_KEY               stdin: encrypted payload    -> payload text
  make-share RECIPIENT_PUB_B64     stdin: payload text -> JSON with encrypted_payload,
                                   wrapped_key, wrapped_key_nonce, ephemeral_pub
  make-link                        stdin: payload text -> JSON with encrypted_payload, link_key

A share key is wrapped under SHA-256(X25519(ephemeral, recipient) || label)
with ChaCha20-Poly1305; payloads are "nonce:ciphertext", both standard
base64, under the share key.
"""
import base64
import binascii
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

LABEL = b"quarn-share-v1"


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text, altchars=None):
    raw = base64.b64decode(text, altchars=altchars, validate=True)
    # Canonical only: re-encoding gives the same text.
    if base64.b64encode(raw, altchars=altchars).decode("ascii") != text:
        raise ValueError("non-canonical base64: %r" % text)
    return raw


def wrap_key(shared):
    if shared == bytes(32):
        raise ValueError("non-contributory public key")
    return hashlib.sha256(shared + LABEL).digest()


def open_payload(encrypted, key):
    nonce_text, sep, ct_text = encrypted.partition(":")
    if not sep:
        raise ValueError("no ':' in payload")
    nonce = unb64(nonce_text)
    if len(nonce) != 12:
        raise ValueError("nonce length")
    return ChaCha20Poly1305(key).decrypt(nonce, unb64(ct_text), None)


def seal(plain, key):
    nonce = os.urandom(12)
    return b64(nonce), b64(ChaCha20Poly1305(key).encrypt(nonce, plain, None))


def open_share(private_b64, item):
    own = X25519PrivateKey.from_private_bytes(unb64(private_b64))
    peer = X25519PublicKey.from_public_bytes(unb64(item["ephemeral_pub"]))
    wk = wrap_key(own.exchange(peer))
    nonce = unb64(item["wrapped_key_nonce"])
    share_key = ChaCha20Poly1305(wk).decrypt(nonce, unb64(item["wrapped_key"]), None)
    if len(share_key) != 32:
        raise ValueError("share key length")
    return open_payload(item["encrypted_payload"], share_key)


def make_share(recipient_b64, plain):
    recipient = X25519PublicKey.from_public_bytes(unb64(recipient_b64))
    eph = X25519PrivateKey.generate()
    share_key = os.urandom(32)
    nonce, ct = seal(plain, share_key)
    wk = wrap_key(eph.exchange(recipient))
    wnonce, wct = seal(share_key, wk)
    eph_pub = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return {"encrypted_payload": nonce + ":" + ct, "wrapped_key": wct, "wrapped_key_nonce": wnonce,
            "ephemeral_pub": b64(eph_pub)}


def main():
    cmd = sys.argv[1]
    data = sys.stdin.buffer.read()
    if cmd == "open-share":
        out = open_share(sys.argv[2], json.loads(data.decode("utf-8")))
    elif cmd == "open-link":
        key_text = sys.argv[2]
        if len(key_text) != 44 or "+" in key_text or "/" in key_text:
            raise ValueError("link key form: %r" % key_text)
        out = open_payload(data.decode("ascii").strip(), unb64(key_text, altchars=b"-_"))
    elif cmd == "make-share":
        out = json.dumps(make_share(sys.argv[2], data)).encode("utf-8")
    elif cmd == "make-link":
        key = os.urandom(32)
        nonce, ct = seal(data, key)
        out = json.dumps({"encrypted_payload": nonce + ":" + ct,
                          "link_key": base64.urlsafe_b64encode(key).decode("ascii")}).encode("utf-8")
    else:
        raise SystemExit("unknown command %r" % cmd)
    sys.stdout.buffer.write(out)


if __name__ == "__main__":
    try:
        main()
    except (ValueError, binascii.Error, KeyError) as e:
        sys.stderr.write("share_peer: %s\n" % e)
        sys.exit(1)
