#!/usr/bin/python3
"""Checks the fake's SRP-6a server half against Debian's python3-srp and
against a small client written here from the client's formulas.

python3-srp agrees with our forms (RFC 5054 padding mode, SHA-256, 2048-bit
group) except in two places where it turns byte strings into numbers and
back, dropping leading zero bytes:
  - the salt: it enters x and M1 without its leading zero bytes;
  - the inner hash H(I ":" P): it enters x without its leading zero bytes.
Inputs that avoid those cases are cross-checked with python3-srp; the cases
themselves are checked against the client below.
"""

import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import srp._pysrp as pysrp  # noqa: E402
from argon2.low_level import Type, hash_secret_raw  # noqa: E402

import srp_server  # noqa: E402

pysrp.rfc5054_enable(True)
N, G = pysrp.get_ng(pysrp.NG_2048, None, None)


# --- client computations, written from the client's description ------------

def H(*parts):
    return hashlib.sha256(b"".join(parts)).digest()


def minimal(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def pad256(b):
    return bytes(256 - len(b)) + b


def identity_of(email):
    return email.strip(" \t\n\r\x0b\x0c\u00a0\u3000").translate(
        {c: c + 32 for c in range(ord("A"), ord("Z") + 1)})


def secret_key_of(sk):
    return "".join(c for c in sk if c not in " -\t\u00a0").upper()


def password_input(email, password, secret_key, salt, version):
    ident, sk = identity_of(email), secret_key_of(secret_key)
    if version == 1:
        return ident + ":" + password + ":" + sk
    message = (b"pemberdax/srp-auth/v2" + b"\x00" + ident.encode() + b"\x00" + password.encode()
               + b"\x00" + sk.encode())
    return hash_secret_raw(secret=message, salt=salt, time_cost=3, memory_cost=65536,
                           parallelism=4, hash_len=32, type=Type.ID, version=19).hex()


def client_x(ident, p, salt):
    return int.from_bytes(H(salt, H(ident.encode() + b":" + p.encode())), "big")


def client_verifier(email, password, secret_key, salt, version):
    p = password_input(email, password, secret_key, salt, version)
    return minimal(pow(G, client_x(identity_of(email), p, salt), N))


class Client:
    """One login as the client runs it: 48-byte secret a, A minimal big-endian."""

    def __init__(self, a_bytes=None):
        self.a = int.from_bytes(a_bytes or os.urandom(48), "big")
        self.A_bytes = minimal(pow(G, self.a, N))

    def proofs(self, email, password, secret_key, salt, version, B_bytes):
        ident = identity_of(email)
        x = client_x(ident, password_input(email, password, secret_key, salt, version), salt)
        B = int.from_bytes(B_bytes, "big")
        u = int.from_bytes(H(pad256(self.A_bytes), pad256(B_bytes)), "big")
        k = int.from_bytes(H(minimal(N), pad256(minimal(G))), "big")
        S = pow((B - k * pow(G, x, N)) % N, self.a + u * x, N)
        self.S = S
        K = H(minimal(S))
        hn_hg = bytes(p ^ q for p, q in zip(H(minimal(N)), H(pad256(minimal(G)))))
        m1 = H(hn_hg, H(ident.encode()), salt, self.A_bytes, B_bytes, K)
        return m1, H(self.A_bytes, m1, K)


# --- tests -----------------------------------------------------------------

EMAIL, PASSWORD, SECRET = "Alice@Example.TEST", "correct horse battery", "A3-BCDEF-GHJKL"


def salt_without_leading_zero(seed):
    salt = hashlib.sha256(seed).digest()[:16]
    return b"\x01" + salt[1:] if salt[0] == 0 else salt


class GroupAndConstants(unittest.TestCase):
    def test_group_matches_rfc5054_2048_of_python3_srp(self):
        self.assertEqual(srp_server.N, N)
        self.assertEqual(srp_server.G, G)
        self.assertEqual(srp_server.N.bit_length(), 2048)

    def test_multiplier_k_matches_python3_srp(self):
        ver = pysrp.Verifier("i", b"s", b"\x05", b"\x07", hash_alg=pysrp.SHA256, ng_type=pysrp.NG_2048)
        self.assertEqual(srp_server.K_MULT, ver.k)

    def test_identity_and_secret_key_normalisation(self):
        cases = [("  Alice@Example.TEST\t", "alice@example.test"),
                 ("\u00a0ÉLAN@X.y\u3000", "Élan@x.y"),
                 ("bob", "bob")]
        for raw, want in cases:
            with self.subTest(raw=raw):
                self.assertEqual(srp_server.srp_identity(raw), want)
        self.assertEqual(srp_server.normalize_secret_key("a3-bcdef ghjkl\u3000"), "A3BCDEFGHJKL")


class VerifierCrossCheck(unittest.TestCase):
    def test_version1_verifier_matches_python3_srp_and_client(self):
        salt = salt_without_leading_zero(b"v1")
        ident = identity_of(EMAIL)
        p = password_input(EMAIL, PASSWORD, SECRET, salt, 1)
        self.assertNotEqual(H((ident + ":" + p).encode())[0], 0)
        theirs = minimal(pow(G, pysrp.gen_x(hashlib.sha256, salt, ident, p), N))
        ours = srp_server.compute_verifier(EMAIL, PASSWORD, SECRET, salt, 1)
        self.assertEqual(ours, theirs)
        self.assertEqual(ours, client_verifier(EMAIL, PASSWORD, SECRET, salt, 1))

    def test_version2_verifier_matches_client(self):
        salt = salt_without_leading_zero(b"v2")
        self.assertEqual(srp_server.compute_verifier(EMAIL, PASSWORD, SECRET, salt, 2),
                         client_verifier(EMAIL, PASSWORD, SECRET, salt, 2))

    def test_version2_input_is_64_hex_digits_and_depends_on_salt(self):
        a = srp_server.derive_password_input(EMAIL, PASSWORD, SECRET, b"\x01" * 16, 2)
        b = srp_server.derive_password_input(EMAIL, PASSWORD, SECRET, b"\x02" * 16, 2)
        self.assertRegex(a, r"^[0-9a-f]{64}$")
        self.assertNotEqual(a, b)

    def test_bad_versions_and_short_v2_salt(self):
        for version in (0, 3):
            with self.assertRaisesRegex(srp_server.SrpError, "Unsupported SRP KDF version: %d" % version):
                srp_server.derive_password_input(EMAIL, PASSWORD, SECRET, b"s" * 16, version)
        with self.assertRaisesRegex(srp_server.SrpError, "salt is too short"):
            srp_server.derive_password_input(EMAIL, PASSWORD, SECRET, b"s" * 7, 2)


class ExchangeCrossCheck(unittest.TestCase):
    def setUp(self):
        self.salt = salt_without_leading_zero(b"exchange")
        self.ident = identity_of(EMAIL)
        self.p = password_input(EMAIL, PASSWORD, SECRET, self.salt, 1)
        self.v = srp_server.compute_verifier(EMAIL, PASSWORD, SECRET, self.salt, 1)

    def test_python3_srp_client_logs_in_to_our_server(self):
        user = pysrp.User(self.ident, self.p, hash_alg=pysrp.SHA256, ng_type=pysrp.NG_2048)
        _, A = user.start_authentication()
        server = srp_server.ServerSession(self.ident, self.salt, self.v)
        m1 = user.process_challenge(self.salt, server.B_bytes)
        m2 = server.verify(A, m1)
        self.assertIsNotNone(m2)
        user.verify_session(m2)
        self.assertTrue(user.authenticated())

    def test_our_server_answers_like_python3_srp_verifier_for_the_same_b(self):
        b = os.urandom(31) + b"\x01"
        client = Client()
        ours = srp_server.ServerSession(self.ident, self.salt, self.v, b_bytes=b)
        theirs = pysrp.Verifier(self.ident, self.salt, self.v, client.A_bytes, hash_alg=pysrp.SHA256,
                                ng_type=pysrp.NG_2048, bytes_b=b)
        s, B = theirs.get_challenge()
        self.assertEqual(B, ours.B_bytes)
        m1, expected_m2 = client.proofs(EMAIL, PASSWORD, SECRET, self.salt, 1, B)
        self.assertEqual(theirs.verify_session(m1), expected_m2)
        self.assertEqual(ours.verify(client.A_bytes, m1), expected_m2)

    def test_wrong_password_or_truncated_proof_is_refused(self):
        client = Client()
        server = srp_server.ServerSession(self.ident, self.salt, self.v)
        m1, _ = client.proofs(EMAIL, PASSWORD + "!", SECRET, self.salt, 1, server.B_bytes)
        self.assertIsNone(server.verify(client.A_bytes, m1))
        good, _ = client.proofs(EMAIL, PASSWORD, SECRET, self.salt, 1, server.B_bytes)
        self.assertIsNone(server.verify(client.A_bytes, good[:31]))
        self.assertIsNotNone(server.verify(client.A_bytes, good))


def seeded(tag, i, n):
    return hashlib.sha512(b"%s-%d" % (tag, i)).digest()[:n]


class ShortValues(unittest.TestCase):
    """A, B or S below 2^2040 have a shorter minimal form than their padded
    one; the seeds were picked so that each case occurs."""

    def setUp(self):
        self.salt = salt_without_leading_zero(b"short")
        self.v = srp_server.compute_verifier(EMAIL, PASSWORD, SECRET, self.salt, 1)
        self.ident = identity_of(EMAIL)

    def login(self, client, b_bytes):
        server = srp_server.ServerSession(self.ident, self.salt, self.v, b_bytes=b_bytes)
        m1, m2 = client.proofs(EMAIL, PASSWORD, SECRET, self.salt, 1, server.B_bytes)
        self.assertEqual(server.verify(client.A_bytes, m1), m2)
        return server

    def test_client_public_value_with_zero_top_byte(self):
        client = Client(seeded(b"a", 519, 48))
        self.assertLess(len(client.A_bytes), 256)
        self.login(client, seeded(b"b", 0, 32))

    def test_server_public_value_with_zero_top_byte(self):
        server = self.login(Client(seeded(b"a", 0, 48)), seeded(b"b", 161, 32))
        self.assertLess(len(server.B_bytes), 256)

    def test_premaster_secret_with_zero_top_byte(self):
        client = Client(seeded(b"a", 0, 48))
        self.login(client, seeded(b"b", 15, 32))
        self.assertLess(len(minimal(client.S)), 256)


class WhereTheFormsDiffer(unittest.TestCase):
    """Leading zero bytes: our server follows the client, not python3-srp."""

    def exchange(self, email, password, salt):
        p = password_input(email, password, SECRET, salt, 1)
        v = srp_server.compute_verifier(email, password, SECRET, salt, 1)
        server = srp_server.ServerSession(identity_of(email), salt, v)
        client = Client()
        m1, m2 = client.proofs(email, password, SECRET, salt, 1, server.B_bytes)
        self.assertEqual(server.verify(client.A_bytes, m1), m2)
        user = pysrp.User(identity_of(email), p, hash_alg=pysrp.SHA256, ng_type=pysrp.NG_2048)
        _, A = user.start_authentication()
        server2 = srp_server.ServerSession(identity_of(email), salt, v)
        return server2.verify(A, user.process_challenge(salt, server2.B_bytes))

    def test_salt_with_leading_zero_byte(self):
        salt = b"\x00" + salt_without_leading_zero(b"zero")[1:]
        self.assertIsNone(self.exchange(EMAIL, PASSWORD, salt))

    def test_inner_hash_with_leading_zero_byte(self):
        salt = salt_without_leading_zero(b"inner")
        ident = identity_of(EMAIL)
        for i in range(100000):
            password = "pw%d" % i
            p = password_input(EMAIL, password, SECRET, salt, 1)
            if H((ident + ":" + p).encode())[0] == 0:
                break
        else:
            self.fail("no password with a zero-led inner hash found")
        self.assertIsNone(self.exchange(EMAIL, password, salt))


class PublicValueChecks(unittest.TestCase):
    def test_refused_public_values(self):
        cases = {
            "empty": b"",
            "zero": b"\x00",
            "leading zero": b"\x00\x05",
            "N": minimal(N),
            "2N": minimal(2 * N),
            "too long": b"\x01" + bytes(256),
        }
        for name, raw in cases.items():
            with self.subTest(name):
                with self.assertRaises(srp_server.SrpError):
                    srp_server.check_public_value(raw, "A")
        srp_server.check_public_value(minimal(N - 1), "A")

    def test_strict_base64(self):
        self.assertEqual(srp_server.b64decode_strict("AAE="), b"\x00\x01")
        for bad in ("AAE", "AAF=", "AA E=", "AA==AA==", "-_8=", "AAE=\n"):
            with self.subTest(bad=bad):
                with self.assertRaises(srp_server.SrpError):
                    srp_server.b64decode_strict(bad)


if __name__ == "__main__":
    unittest.main()
