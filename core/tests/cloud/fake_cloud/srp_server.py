"""Server half of SRP-6a as the cloud service runs it, plus the password-input
derivations needed to seed accounts from a test.

Group: the 2048-bit group of RFC 5054 (Appendix A), g = 2, SHA-256.
  k  = H(N | PAD(g))
  x  = H(salt | H(I | ":" | P))            (inner hash kept at 32 bytes)
  v  = g^x mod N
  B  = (k*v + g^b) mod N, sent minimal big-endian
  u  = H(PAD(A) | PAD(B))
  S  = (A * v^u)^b mod N
  K  = H(S minimal big-endian)
  M1 = H((H(N) xor H(PAD(g))) | H(I) | salt | A | B | K)
  M2 = H(A | M1 | K)
A and B enter M1 and M2 with the bytes that travelled on the wire.
"""

import base64
import binascii
import hashlib
import hmac
import secrets

N_HEX = (
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050"
    "A37329CBB4A099ED8193E0757767A13DD52312AB4B03310DCD7F48A9DA04FD50"
    "E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
    "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773B"
    "CA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748"
    "544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
    "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB6"
    "94B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73"
)
N = int(N_HEX, 16)
G = 2
N_LEN = 256
N_BYTES = N.to_bytes(N_LEN, "big")

V2_DOMAIN = b"pemberdax/srp-auth/v2"

# Unicode White_Space; str.isspace() also counts U+001C..U+001F, which the
# client's identity rule does not strip.
UNICODE_WHITE_SPACE = frozenset(
    [chr(c) for c in range(0x09, 0x0E)]
    + ["\u0020", "\u0085", "\u00a0", "\u1680"]
    + [chr(c) for c in range(0x2000, 0x200B)]
    + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"]
)


class SrpError(ValueError):
    pass


def sha256(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(p)
    return h.digest()


def to_min_bytes(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def pad(b):
    if len(b) > N_LEN:
        raise SrpError("value longer than the group modulus")
    return b"\x00" * (N_LEN - len(b)) + b


def b64encode(b):
    return base64.b64encode(b).decode("ascii")


def b64decode_strict(text):
    """Standard alphabet, '=' padding required, zero trailing bits, no white space."""
    if not isinstance(text, str):
        raise SrpError("not a text")
    if len(text) % 4 != 0:
        raise SrpError("length is not a multiple of 4")
    try:
        raw = base64.b64decode(text.encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError) as e:
        raise SrpError("invalid base64: %s" % e)
    if base64.b64encode(raw).decode("ascii") != text:
        raise SrpError("non-canonical base64")
    return raw


def srp_identity(email):
    start, end = 0, len(email)
    while start < end and email[start] in UNICODE_WHITE_SPACE:
        start += 1
    while end > start and email[end - 1] in UNICODE_WHITE_SPACE:
        end -= 1
    return "".join(
        chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in email[start:end]
    )


def normalize_secret_key(secret_key):
    kept = [c for c in secret_key if c != "-" and c not in UNICODE_WHITE_SPACE]
    return "".join(chr(ord(c) - 32) if "a" <= c <= "z" else c for c in kept)


def derive_password_input(email, password, secret_key, salt, version):
    identity = srp_identity(email)
    sk = normalize_secret_key(secret_key)
    if version == 1:
        return "%s:%s:%s" % (identity, password, sk)
    if version == 2:
        # Imported here so the server runs without argon2 unless a test seeds v2.
        from argon2.low_level import Type, hash_secret_raw

        if len(salt) < 8:
            raise SrpError("SRP KDF failed: salt is too short")
        material = b"\x00".join(
            [V2_DOMAIN, identity.encode(), password.encode(), sk.encode()]
        )
        raw = hash_secret_raw(
            secret=material, salt=salt, time_cost=3, memory_cost=65536,
            parallelism=4, hash_len=32, type=Type.ID, version=19,
        )
        return raw.hex()
    raise SrpError("Unsupported SRP KDF version: %d" % version)


def compute_x(identity, password_input, salt):
    inner = sha256(identity.encode(), b":", password_input.encode())
    return int.from_bytes(sha256(salt, inner), "big")


def compute_verifier(email, password, secret_key, salt, version):
    """Verifier v as minimal big-endian bytes."""
    p = derive_password_input(email, password, secret_key, salt, version)
    x = compute_x(srp_identity(email), p, salt)
    return to_min_bytes(pow(G, x, N))


K_MULT = int.from_bytes(sha256(N_BYTES, pad(to_min_bytes(G))), "big")
HN_XOR_HG = bytes(a ^ b for a, b in zip(sha256(N_BYTES), sha256(pad(to_min_bytes(G)))))


def check_public_value(raw, what):
    """A group element as a peer must send it: minimal big-endian, 0 < X mod N."""
    if len(raw) == 0:
        raise SrpError("%s is empty" % what)
    if len(raw) > N_LEN:
        raise SrpError("%s is longer than 256 bytes" % what)
    if raw[0] == 0:
        raise SrpError("%s is not minimal big-endian (leading zero byte)" % what)
    if int.from_bytes(raw, "big") % N == 0:
        raise SrpError("%s is zero modulo N" % what)


def check_verifier(raw):
    if len(raw) == 0:
        raise SrpError("srp_verifier is empty")
    if raw[0] == 0:
        raise SrpError("srp_verifier is not minimal big-endian (leading zero byte)")
    v = int.from_bytes(raw, "big")
    if v >= N:
        raise SrpError("srp_verifier is not below N")


class ServerSession:
    """One SRP exchange on the server: built from the stored record, answers B,
    then checks M1 and yields M2."""

    def __init__(self, identity, salt, verifier_bytes, b_bytes=None):
        self.identity = identity
        self.salt = salt
        self.v = int.from_bytes(verifier_bytes, "big")
        self.b_bytes = b_bytes if b_bytes is not None else secrets.token_bytes(32)
        self.b = int.from_bytes(self.b_bytes, "big")
        B = (K_MULT * self.v + pow(G, self.b, N)) % N
        self.B_bytes = to_min_bytes(B)

    def expected_proofs(self, A_bytes):
        """(M1, M2, K) expected for the client's A as received."""
        A = int.from_bytes(A_bytes, "big")
        u = int.from_bytes(sha256(pad(A_bytes), pad(self.B_bytes)), "big")
        S = pow(A * pow(self.v, u, N), self.b, N)
        K = sha256(to_min_bytes(S))
        m1 = sha256(HN_XOR_HG, sha256(self.identity.encode()), self.salt,
                    A_bytes, self.B_bytes, K)
        m2 = sha256(A_bytes, m1, K)
        return m1, m2, K

    def verify(self, A_bytes, client_m1):
        """M2 when client_m1 is right, else None."""
        m1, m2, _ = self.expected_proofs(A_bytes)
        if len(client_m1) == 32 and hmac.compare_digest(m1, client_m1):
            return m2
        return None
