#!/usr/bin/python3
"""Tests of the fake cloud service over HTTP, with the SRP client of
test_srp_server standing in for the real client."""

import base64
import http.client
import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import fake_cloud  # noqa: E402
from test_srp_server import Client, client_verifier  # noqa: E402

EMAIL, PASSWORD, SECRET = "  Carol@Example.TEST ", "hunter2 but longer", "A3-BCDEF-GHJKL-MNPQR"


def b64(b):
    return base64.b64encode(b).decode()


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


class Http:
    def __init__(self, port):
        self.port = port

    def call(self, method, path, body=None, token=None, headers=None, raw=None, timeout=5, chunked=False):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        hdrs = dict(headers or {})
        data = raw
        if body is not None:
            data = compact(body).encode()
            hdrs.setdefault("Content-Type", "application/json")
        if token is not None:
            hdrs["Authorization"] = "Bearer " + token
        try:
            conn.request(method, path, body=data, headers=hdrs, encode_chunked=chunked)
            resp = conn.getresponse()
            payload = resp.read()
        finally:
            conn.close()
        try:
            parsed = json.loads(payload) if payload else None
        except ValueError:
            parsed = payload
        return resp.status, parsed

    def control(self, method, name, body=None):
        status, reply = self.call(method, "/__control/" + name, body)
        if status != 200:
            raise AssertionError("control %s %s: %s %s" % (method, name, status, reply))
        return reply


class FakeCloudCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = fake_cloud.FakeCloudServer()
        cls.thread = threading.Thread(target=cls.server.serve_forever, kwargs={"poll_interval": 0.05},
                                      daemon=True)
        cls.thread.start()
        cls.http = Http(cls.server.port)

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def setUp(self):
        self.http.control("POST", "reset")

    def call(self, *args, **kwargs):
        return self.http.call(*args, **kwargs)

    # -- flows built from client steps --------------------------------------
    def register(self, email=EMAIL, password=PASSWORD, device_id="dev-1"):
        salt = os.urandom(16)
        body = {"email": email, "account_id": str(uuid.uuid4()), "muk_salt": b64(os.urandom(16)),
                "kdf_params": {"m_cost": 65536, "t_cost": 3, "p_cost": 4}, "srp_salt": b64(salt),
                "srp_verifier": b64(client_verifier(email, password, SECRET, salt, 2)),
                "srp_version": 2, "wrapped_account_key": b64(os.urandom(48)),
                "wrap_nonce": b64(os.urandom(12)), "device_id": device_id, "device_name": "Laptop \"one\""}
        return self.call("POST", "/api/auth/register", body), body

    def login(self, email=EMAIL, password=PASSWORD, upgrade_salt=None, device_id="dev-1"):
        client = Client()
        status, start = self.call("POST", "/api/auth/login/start", {
            "email": email, "client_public_a": b64(client.A_bytes), "device_id": device_id,
            "device_name": "Laptop", "client_srp_versions": [2, 1]})
        self.assertEqual(status, 200, start)
        salt = base64.b64decode(start["srp_salt"])
        m1, m2 = client.proofs(email, password, SECRET, salt, start["srp_version"],
                               base64.b64decode(start["server_public_b"]))
        upgrade = None
        if upgrade_salt is not None:
            upgrade = {"srp_salt": b64(upgrade_salt),
                       "srp_verifier": b64(client_verifier(email, password, SECRET, upgrade_salt, 2)),
                       "srp_version": 2}
        status, finish = self.call("POST", "/api/auth/login/finish", {
            "session_id": start["session_id"], "client_proof_m1": b64(m1), "srp_upgrade": upgrade})
        return status, start, finish, m2

    def tokens(self, email=EMAIL, **extra):
        if not any(a["identity"] == email.strip().lower() for a in self.http.control("GET", "state")["accounts"]):
            self.http.control("POST", "accounts", {"email": email, "srp_salt": b64(b"s" * 16),
                                                   "srp_verifier": b64(b"\x05")})
        return self.http.control("POST", "tokens", dict({"email": email}, **extra))

    def upload(self, token, expected, ciphertext=b"vault", public_key=None):
        body = {"nonce": b64(os.urandom(12)), "ciphertext": b64(ciphertext),
                "wrapped_account_key": b64(b"k" * 48), "wrap_nonce": b64(b"w" * 12),
                "expected_revision": expected}
        if public_key is not None:
            body["public_key"] = public_key
        return self.call("PUT", "/api/vault", body, token=token)

    def fault(self, **fault_def):
        return self.http.control("POST", "faults", fault_def)

    def requests(self, route):
        return self.http.control("GET", "requests?route=" + route.replace(" ", "%20"))["requests"]


class AuthFlows(FakeCloudCase):
    def test_register_then_login_with_srp_version_2(self):
        status, caps = self.call("GET", "/api/auth/capabilities")
        self.assertEqual((status, caps), (200, {"srp_versions": [1, 2]}))
        (status, _), reg = self.register()
        self.assertEqual(status, 201)

        status, start, finish, m2 = self.login()
        self.assertEqual(status, 200, finish)
        self.assertEqual(list(start), ["session_id", "server_public_b", "srp_salt", "account_id", "muk_salt",
                                       "kdf_params", "wrapped_account_key", "wrap_nonce", "srp_version"])
        for name in ("account_id", "muk_salt", "kdf_params", "wrapped_account_key", "wrap_nonce"):
            self.assertEqual(start[name], reg[name])
        self.assertEqual(start["srp_version"], 2)
        self.assertEqual(list(finish), ["token", "refresh_token", "server_proof_m2", "vault_provisioned",
                                        "srp_version"])
        self.assertEqual(base64.b64decode(finish["server_proof_m2"]), m2)
        self.assertFalse(finish["vault_provisioned"])
        status, devices = self.call("GET", "/api/devices", token=finish["token"])
        self.assertEqual(status, 200)
        self.assertEqual([d["id"] for d in devices], ["dev-1"])
        self.assertIsNone(devices[0]["revoked_at"])

    def test_registration_refusals(self):
        self.register()
        (status, reply), _ = self.register(email="carol@example.test")
        self.assertEqual(status, 409)
        self.assertIn("already exists", reply["error"])
        self.http.control("POST", "config", {"srp_versions": [1]})
        self.assertEqual(self.call("GET", "/api/auth/capabilities")[1], {"srp_versions": [1]})

    def test_wrong_password_and_replayed_session_are_refused(self):
        self.register()
        status, _, finish, _ = self.login(password="wrong")
        self.assertEqual(status, 401)
        self.assertEqual(finish, {"error": "invalid credentials"})
        client = Client()
        _, start = self.call("POST", "/api/auth/login/start", {
            "email": EMAIL, "client_public_a": b64(client.A_bytes), "device_id": "d",
            "device_name": "n", "client_srp_versions": [2, 1]})
        m1, _ = client.proofs(EMAIL, PASSWORD, SECRET, base64.b64decode(start["srp_salt"]), 2,
                              base64.b64decode(start["server_public_b"]))
        finish_body = {"session_id": start["session_id"], "client_proof_m1": b64(m1), "srp_upgrade": None}
        self.assertEqual(self.call("POST", "/api/auth/login/finish", finish_body)[0], 200)
        self.assertEqual(self.call("POST", "/api/auth/login/finish", finish_body)[0], 401)

    def test_unknown_email_gives_404(self):
        status, reply = self.call("POST", "/api/auth/login/start", {
            "email": "nobody@x", "client_public_a": b64(Client().A_bytes), "device_id": "d",
            "device_name": "n", "client_srp_versions": [2, 1]})
        self.assertEqual(status, 404)

    def test_version1_account_is_upgraded_at_login(self):
        self.http.control("POST", "accounts", {"email": EMAIL, "password": PASSWORD, "secret_key": SECRET,
                                               "srp_version": 1})
        status, start, finish, m2 = self.login(upgrade_salt=os.urandom(16))
        self.assertEqual(start["srp_version"], 1)
        self.assertEqual(status, 200, finish)
        self.assertEqual(finish["srp_version"], 2)
        self.assertEqual(base64.b64decode(finish["server_proof_m2"]), m2)
        status, start, finish, _ = self.login()
        self.assertEqual((status, start["srp_version"]), (200, 2))
        # An upgrade for an account already on version 2 is a client fault.
        status, _, finish, _ = self.login(upgrade_salt=os.urandom(16))
        self.assertEqual(status, 400)

    def test_version1_login_without_upgrade_keeps_version_1(self):
        self.http.control("POST", "accounts", {"email": EMAIL, "password": PASSWORD, "secret_key": SECRET,
                                               "srp_version": 1})
        status, _, finish, _ = self.login()
        self.assertEqual((status, finish["srp_version"]), (200, 1))

    def test_refresh_rotates_tokens(self):
        t = self.tokens()
        status, reply = self.call("POST", "/api/auth/refresh", {"refresh_token": t["refresh_token"]})
        self.assertEqual(status, 200)
        self.assertEqual(list(reply), ["token", "refresh_token"])
        self.assertEqual(self.call("GET", "/api/vault/revision", token=reply["token"]), (200, {"revision": 0}))
        self.assertEqual(self.call("POST", "/api/auth/refresh", {"refresh_token": t["refresh_token"]})[0], 401)
        # A bearer header on an unauthenticated call is a client fault.
        status, _ = self.call("POST", "/api/auth/refresh", {"refresh_token": reply["refresh_token"]},
                              token=reply["token"])
        self.assertEqual(status, 400)

    def test_expired_access_token_gives_401_invalid_token(self):
        t = self.tokens()
        self.http.control("POST", "expire-tokens", {"email": EMAIL})
        self.assertEqual(self.call("GET", "/api/vault", token=t["token"]), (401, {"error": "invalid token"}))
        self.assertEqual(self.call("GET", "/api/vault")[0], 401)

    def test_password_change_with_step_up(self):
        self.register()
        _, _, finish, _ = self.login()
        token = finish["token"]

        def step_up(password=PASSWORD):
            client = Client()
            status, start = self.call("POST", "/api/auth/password/step-up/start",
                                      {"client_public_a": b64(client.A_bytes)}, token=token)
            self.assertEqual(status, 200, start)
            self.assertEqual(list(start), ["session_id", "server_public_b", "srp_salt", "srp_version"])
            m1, m2 = client.proofs(EMAIL, password, SECRET, base64.b64decode(start["srp_salt"]),
                                   start["srp_version"], base64.b64decode(start["server_public_b"]))
            return m2, self.call("POST", "/api/auth/password/step-up/finish",
                                 {"session_id": start["session_id"], "client_proof_m1": b64(m1)}, token=token)

        self.assertEqual(step_up("wrong")[1][0], 403)
        m2, (status, fin) = step_up()
        self.assertEqual(status, 200)
        self.assertEqual(list(fin), ["step_up_proof", "expires_at", "server_proof_m2"])
        self.assertEqual(base64.b64decode(fin["server_proof_m2"]), m2)

        new_salt = os.urandom(16)
        update = {"step_up_proof": fin["step_up_proof"], "srp_salt": b64(new_salt),
                  "srp_verifier": b64(client_verifier(EMAIL, "new password!", SECRET, new_salt, 2)),
                  "srp_version": 2, "nonce": b64(b"n" * 12), "ciphertext": b64(b"reencrypted"),
                  "wrapped_account_key": b64(b"K" * 48), "wrap_nonce": b64(b"W" * 12),
                  "expected_revision": 7}
        status, reply = self.call("PUT", "/api/auth/password", update, token=token)
        self.assertEqual((status, reply), (409, {"current_revision": 0, "message": "Vault revision conflict"}))
        # The proof was spent by the refused attempt.
        update["expected_revision"] = 0
        self.assertEqual(self.call("PUT", "/api/auth/password", update, token=token)[0], 403)
        _, (_, fin) = step_up()
        update["step_up_proof"] = fin["step_up_proof"]
        status, reply = self.call("PUT", "/api/auth/password", update, token=token)
        self.assertEqual(status, 200, reply)
        self.assertEqual(list(reply), ["revision", "access_token", "refresh_token"])
        self.assertEqual(reply["revision"], 1)
        # Old token still reads the vault (a client whose reply was lost revalidates with it).
        status, vault = self.call("GET", "/api/vault", token=token)
        self.assertEqual((vault["ciphertext"], vault["wrapped_account_key"]), (b64(b"reencrypted"), b64(b"K" * 48)))
        self.assertEqual(self.login()[0], 401)
        self.assertEqual(self.login(password="new password!")[0], 200)


class Vault(FakeCloudCase):
    def test_upload_download_and_conflict(self):
        t = self.tokens()["token"]
        status, vault = self.call("GET", "/api/vault", token=t)
        self.assertEqual(status, 200)
        self.assertEqual(list(vault), ["account_id", "muk_salt", "nonce", "ciphertext", "kdf_params",
                                       "wrapped_account_key", "wrap_nonce", "revision"])
        self.assertEqual((vault["ciphertext"], vault["revision"]), ("", 0))

        self.assertEqual(self.upload(t, 0, b"first"), (200, {"revision": 1}))
        status, reply = self.upload(t, 0, b"stale")
        self.assertEqual((status, reply), (409, {"current_revision": 1, "message": "Vault revision conflict"}))
        self.assertEqual(self.call("GET", "/api/vault/revision", token=t), (200, {"revision": 1}))
        self.assertEqual(self.call("GET", "/api/vault", token=t)[1]["ciphertext"], b64(b"first"))
        self.assertEqual(self.upload(t, 1, b"second"), (200, {"revision": 2}))

    def test_upload_with_public_key_publishes_the_sharing_key(self):
        t = self.tokens()["token"]
        key = b64(os.urandom(32))
        self.assertEqual(self.upload(t, 0, public_key=key)[0], 200)
        status, found = self.call("GET", "/api/share/key/carol%40example.test", token=t)
        self.assertEqual(status, 200)
        self.assertEqual(found["public_key"], key)
        self.assertEqual(self.upload(t, 1, public_key="")[0], 400)

    def test_another_device_moves_the_revision(self):
        t = self.tokens()["token"]
        self.http.control("POST", "vault", {"email": EMAIL, "ciphertext": b64(b"other"), "nonce": b64(b"n" * 12)})
        self.assertEqual(self.upload(t, 0)[1]["current_revision"], 1)


class Strictness(FakeCloudCase):
    def test_bad_request_bodies_get_400_with_a_reason(self):
        t = self.tokens()["token"]
        good = '{"nonce":"%s","ciphertext":"Yw==","wrapped_account_key":"aw==","wrap_nonce":"%s",' \
               '"expected_revision":0}' % (b64(b"n" * 12), b64(b"w" * 12))
        cases = {
            "missing member": (good.replace(',"expected_revision":0', ''), "missing member `expected_revision`"),
            "out of order": ('{"ciphertext":"Yw==",' + good[1:].replace(',"ciphertext":"Yw=="', ''),
                             "out of order"),
            "spaces": (good.replace(",", ", "), "compact"),
            "unexpected member": (good[:-1] + ',"account_id":"x"}', "unexpected member `account_id`"),
            "public_key null": (good[:-1] + ',"public_key":null}', "must be a string"),
            "revision as float": (good.replace(":0}", ":0.0}"), "unsigned 64-bit"),
            "negative revision": (good.replace(":0}", ":-1}"), "unsigned 64-bit"),
            "duplicate": (good[:-1] + ',"nonce":"x"}', "duplicate member `nonce`"),
            "not base64": (good.replace('"Yw=="', '"Yw="'), "base64"),
            "not json": ("{", "not valid JSON"),
        }
        for name, (raw, reason) in cases.items():
            with self.subTest(name):
                status, reply = self.call("PUT", "/api/vault", raw=raw.encode(), token=t,
                                          headers={"Content-Type": "application/json"})
                self.assertEqual(status, 400, reply)
                self.assertIn(reason, reply["error"])
        status, reply = self.call("PUT", "/api/vault", raw=good.encode(), token=t,
                                  headers={"Content-Type": "text/plain"})
        self.assertEqual(status, 400)
        self.assertEqual(self.call("PUT", "/api/vault", raw=good.encode(), token=t,
                                   headers={"Content-Type": "application/json"})[0], 200)

    def test_client_escapes_are_accepted_and_others_refused(self):
        body = '{"device_name":"tab\\there \\"q\\" \\\\ \\u0001 é /"}'
        t = self.tokens()["token"]
        ok = self.call("POST", "/api/devices/pair/create", raw=body.encode(), token=t,
                       headers={"Content-Type": "application/json"})
        self.assertEqual(ok[0], 200, ok)
        for bad in ('{"device_name":"\\u00e9"}', '{"device_name":"\\/"}', '{"device_name":"\\u001F"}'):
            with self.subTest(bad):
                status, _ = self.call("POST", "/api/devices/pair/create", raw=bad.encode(), token=t,
                                      headers={"Content-Type": "application/json"})
                self.assertEqual(status, 400)

    def test_unknown_route_and_wrong_method(self):
        self.assertEqual(self.call("GET", "//api/auth/capabilities")[0], 404)
        self.assertEqual(self.call("DELETE", "/api/vault")[0], 405)
        self.assertEqual(self.requests("GET /api/auth/capabilities"), [])
        log = self.http.control("GET", "requests")["requests"]
        self.assertEqual([(r["path"], r["route"]) for r in log], [("//api/auth/capabilities", None),
                                                                  ("/api/vault", None)])

    def test_lenient_mode_accepts_other_member_order(self):
        self.http.control("POST", "config", {"strict": False})
        t = self.tokens()["token"]
        raw = '{ "device_id" : "x" }'
        status, _ = self.call("POST", "/api/devices/revoke", raw=raw.encode(), token=t,
                              headers={"Content-Type": "application/json"})
        self.assertEqual(status, 404)  # well-formed, but no such device


class Faults(FakeCloudCase):
    def test_injected_status_and_body_then_normal_service(self):
        t = self.tokens()["token"]
        self.fault(route="GET /api/vault/revision", status=503, body="down for maintenance", times=2)
        self.assertEqual(self.call("GET", "/api/vault/revision", token=t), (503, b"down for maintenance"))
        self.assertEqual(self.call("GET", "/api/vault/revision", token=t)[0], 503)
        self.assertEqual(self.call("GET", "/api/vault/revision", token=t), (200, {"revision": 0}))
        log = self.requests("GET /api/vault/revision")
        self.assertEqual([(r["status"], r["fault"]) for r in log], [(503, True), (503, True), (200, False)])

    def test_malformed_and_invalid_utf8_bodies(self):
        self.fault(route="GET /api/auth/capabilities", status=200, body="<html>", content_type="text/html")
        self.fault(route="GET /api/auth/capabilities", status=200, body_b64=b64(b"\xff\xfe"))
        self.assertEqual(self.call("GET", "/api/auth/capabilities"), (200, b"<html>"))
        self.assertEqual(self.call("GET", "/api/auth/capabilities"), (200, b"\xff\xfe"))

    def test_json_body_is_sent_as_given(self):
        t = self.tokens()["token"]
        self.fault(route="PUT /api/vault", status=200, body={"revision": "42"})
        self.assertEqual(self.upload(t, 0), (200, {"revision": "42"}))

    def test_delay_then_normal_answer(self):
        begin = time.monotonic()
        self.fault(route="GET /api/auth/capabilities", delay_ms=300)
        self.assertEqual(self.call("GET", "/api/auth/capabilities")[0], 200)
        self.assertGreaterEqual(time.monotonic() - begin, 0.3)

    def test_held_request_waits_for_the_release(self):
        answer = []
        self.fault(route="GET /api/auth/capabilities", hold=True)
        caller = threading.Thread(target=lambda: answer.append(self.call("GET", "/api/auth/capabilities")[0]))
        caller.start()
        while not any(r.get("held") for r in self.requests("GET /api/auth/capabilities")):
            time.sleep(0.01)
        self.assertEqual(answer, [])
        self.http.control("POST", "release")
        caller.join()
        self.assertEqual(answer, [200])

    def test_dropped_reply(self):
        t = self.tokens()["token"]
        self.fault(route="PUT /api/vault", drop=True)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.upload(t, 0)
        self.assertEqual(self.call("GET", "/api/vault/revision", token=t)[1], {"revision": 0})
        self.assertEqual(self.requests("PUT /api/vault")[0]["status"], "dropped")

    def test_reply_lost_after_the_change_was_applied(self):
        t = self.tokens()["token"]
        self.fault(route="PUT /api/vault", apply=True, drop=True)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.upload(t, 0)
        self.assertEqual(self.call("GET", "/api/vault/revision", token=t)[1], {"revision": 1})

    def test_truncated_body(self):
        self.fault(route="GET /api/auth/capabilities", status=200, body='{"srp_versions":[2]}', truncate=True)
        with self.assertRaises(http.client.IncompleteRead):
            self.call("GET", "/api/auth/capabilities")

    def test_every_upload_conflicts(self):
        t = self.tokens()["token"]
        self.fault(route="PUT /api/vault", conflict=True, times=-1)
        for expected in (0, 0, 0):
            self.assertEqual(self.upload(t, expected), (409, {"current_revision": 0,
                                                              "message": "Vault revision conflict"}))
        self.http.control("DELETE", "faults")
        self.assertEqual(self.upload(t, 0)[0], 200)

    def test_bump_revision_makes_a_real_conflict(self):
        t = self.tokens()["token"]
        self.fault(route="PUT /api/vault", bump_revision=True)
        self.assertEqual(self.upload(t, 0)[1]["current_revision"], 1)
        self.assertEqual(self.upload(t, 1), (200, {"revision": 2}))

    def test_merge_and_remove_edit_the_real_reply(self):
        self.register()
        self.fault(route="POST /api/auth/login/finish", merge={"srp_version": 1}, remove=["refresh_token"])
        status, _, finish, _ = self.login()
        self.assertEqual(status, 200)
        self.assertEqual(finish["srp_version"], 1)
        self.assertNotIn("refresh_token", finish)

    def test_fault_on_any_method_of_a_path_and_on_every_route(self):
        t = self.tokens()["token"]
        self.fault(route="/api/vault", status=418)
        self.assertEqual(self.upload(t, 0)[0], 418)
        self.fault(route="*", status=500, body={"error": "boom"})
        self.assertEqual(self.call("GET", "/api/devices", token=t), (500, {"error": "boom"}))

    def test_bad_fault_specs_are_refused(self):
        for fault_def in ({"route": "GET /api/nope", "status": 500}, {"route": "GET /api/vault", "stauts": 500},
                     {"route": "GET /api/vault", "conflict": True}, {"route": "GET /api/vault", "times": 0}):
            with self.subTest(fault_def):
                self.assertEqual(self.call("POST", "/__control/faults", fault_def)[0], 400)


class DevicesAndPairing(FakeCloudCase):
    def test_pairing_flow(self):
        t = self.tokens(device_id="old")["token"]
        status, created = self.call("POST", "/api/devices/pair/create", {"device_name": "Phone"}, token=t)
        self.assertEqual(status, 200)
        self.assertEqual(list(created), ["pairing_id", "qr_payload", "expires_at", "pairing_secret"])
        ask = {"pairing_id": created["pairing_id"], "pairing_secret": created["pairing_secret"]}
        self.assertEqual(self.call("POST", "/api/devices/pair/status", ask), (200, {"status": "pending"}))
        self.assertEqual(self.call("POST", "/api/devices/pair/status", ask, token=t)[0], 400)
        self.assertEqual(self.call("POST", "/api/devices/pair/status",
                                   dict(ask, pairing_secret="wrong"))[0], 403)
        self.assertEqual(self.call("POST", "/api/devices/pair/approve",
                                   {"pairing_id": created["pairing_id"]}, token=t)[0], 200)
        status, approved = self.call("POST", "/api/devices/pair/status", ask)
        self.assertEqual(list(approved), ["status", "token", "refresh_token", "device_id"])
        self.assertEqual(approved["status"], "approved")
        status, devices = self.call("GET", "/api/devices", token=approved["token"])
        self.assertEqual([(d["id"], d["name"]) for d in devices], [("old", "test device"),
                                                                   (approved["device_id"], "Phone")])

    def test_revoked_device_loses_its_tokens(self):
        old = self.tokens(device_id="old")
        other = self.tokens(device_id="other")
        self.assertEqual(self.call("POST", "/api/devices/revoke", {"device_id": "old"},
                                   token=other["token"]), (200, {}))
        self.assertEqual(self.call("GET", "/api/devices", token=old["token"])[0], 401)
        devices = self.call("GET", "/api/devices", token=other["token"])[1]
        self.assertIsNotNone(devices[0]["revoked_at"])
        self.assertEqual(self.call("POST", "/api/devices/revoke", {"device_id": "nope"},
                                   token=other["token"])[0], 404)


class Sharing(FakeCloudCase):
    def send(self, token, recipient="dave@example.test"):
        return self.call("POST", "/api/share/send", {
            "encrypted_payload": "cGF5", "ephemeral_pub": b64(b"e" * 32), "item_type": "Entry",
            "permissions": {"can_edit": False, "can_reshare": False, "can_view": True, "show_password": True},
            "recipient_email": recipient, "wrapped_key": b64(b"k" * 48), "wrapped_key_nonce": b64(b"n" * 12)},
            token=token)

    def test_send_page_and_claim(self):
        sender = self.tokens()["token"]
        dave = self.tokens("dave@example.test")["token"]
        for _ in range(3):
            self.assertEqual(self.send(sender, " Dave@Example.test")[0], 200)
        self.assertEqual(self.send(sender, "nobody@example.test")[0], 404)

        status, page = self.call("GET", "/api/share/inbox?limit=2", token=dave)
        self.assertEqual(len(page["items"]), 2)
        item = page["items"][0]
        self.assertEqual(list(item), ["id", "sender_email", "encrypted_payload", "wrapped_key",
                                      "wrapped_key_nonce", "ephemeral_pub", "permissions", "item_type",
                                      "created_at", "expires_at"])
        self.assertEqual(list(item["permissions"]), ["can_view", "can_edit", "can_reshare", "show_password"])
        cursor = page["next_cursor"]
        status, rest = self.call("GET", "/api/share/inbox?limit=2&cursor=" +
                                 fake_cloud.percent_encode_component(cursor), token=dave)
        self.assertEqual((len(rest["items"]), rest["next_cursor"]), (1, None))
        self.assertEqual(self.call("GET", "/api/share/inbox?cursor=" + cursor, token=dave)[0], 400)
        self.assertEqual(self.call("GET", "/api/share/inbox?cursor=x&limit=1", token=dave)[0], 400)

        self.assertEqual(self.call("POST", "/api/share/claim/" + item["id"], token=dave), (200, {}))
        self.assertEqual(self.call("POST", "/api/share/claim/" + item["id"], token=dave)[0], 404)
        self.assertEqual(len(self.call("GET", "/api/share/inbox", token=dave)[1]["items"]), 2)

    def test_share_keys(self):
        t = self.tokens()["token"]
        self.assertEqual(self.call("GET", "/api/share/key/carol%40example.test", token=t)[0], 404)
        key = b64(os.urandom(32))
        self.assertEqual(self.call("POST", "/api/share/key", {"public_key": key}, token=t), (200, {}))
        status, found = self.call("GET", "/api/share/key/%20Carol%40Example.TEST%20", token=t)
        self.assertEqual(list(found), ["user_id", "email", "public_key"])
        self.assertEqual((found["email"], found["public_key"]), ("carol@example.test", key))
        self.assertEqual(self.call("GET", "/api/share/key/carol@example.test", token=t)[0], 400)

    def test_share_links(self):
        t = self.tokens()["token"]
        body = {"encrypted_payload": "bm9uY2U=:Y3Q=", "expires_in_days": 7, "max_claims": 1}
        status, created = self.call("POST", "/api/share/link", body, token=t)
        self.assertEqual(list(created), ["share_id", "expires_at"])
        self.assertEqual(self.call("POST", "/api/share/link", dict(body, expires_in_days=0), token=t)[0], 400)
        sid = created["share_id"]
        self.assertEqual(self.call("POST", "/api/share/link/%s/claim" % sid)[0], 200)
        self.assertEqual(self.call("POST", "/api/share/link/%s/claim" % sid)[0], 410)
        self.assertEqual(self.call("POST", "/api/share/link/%s/revoke" % sid, token=t), (200, {}))
        links = self.call("GET", "/api/share/links", token=t)[1]["links"]
        self.assertEqual(len(links), 1)
        self.assertEqual(list(links[0]), ["id", "created_at", "expires_at", "max_claims", "claim_count", "revoked"])
        self.assertEqual((links[0]["claim_count"], links[0]["revoked"]), (1, True))


class Attachments(FakeCloudCase):
    def blob(self, method, url, token, data=None, ctype="application/octet-stream"):
        assert url.startswith("http://127.0.0.1:%d/" % self.server.port)
        headers = {"Authorization": "QuarnBlob " + token}
        if data is not None:
            headers["Content-Type"] = ctype
        return self.call(method, url[len("http://127.0.0.1:%d" % self.server.port):], raw=data, headers=headers)

    def test_upload_confirm_download_delete(self):
        t = self.tokens()["token"]
        self.http.control("POST", "config", {"attachment_limit_bytes": 100})
        data = os.urandom(60)
        status, grant = self.call("POST", "/api/attachments/upload/init", {"ciphertext_size_bytes": 60}, token=t)
        self.assertEqual(list(grant), ["attachment_id", "storage_key", "upload_url", "upload_token",
                                       "upload_expires_at"])
        confirm = {"attachment_id": grant["attachment_id"], "ciphertext_size_bytes": 60,
                   "storage_key": grant["storage_key"]}
        self.assertEqual(self.call("POST", "/api/attachments/upload/confirm", confirm, token=t)[0], 409)
        self.assertEqual(self.blob("PUT", grant["upload_url"], grant["upload_token"], data[:59])[0], 400)
        self.assertEqual(self.blob("PUT", grant["upload_url"], "wrong", data)[0], 403)
        status, _ = self.call("PUT", grant["upload_url"][len("http://127.0.0.1:%d" % self.server.port):],
                              raw=iter([data[:30], data[30:]]), chunked=True,
                              headers={"Authorization": "QuarnBlob " + grant["upload_token"],
                                       "Content-Type": "application/octet-stream"})
        self.assertEqual(status, 201)
        self.assertEqual(self.call("POST", "/api/attachments/upload/confirm", confirm, token=t), (200, {}))
        self.assertEqual(self.call("GET", "/api/attachments/quota", token=t)[1],
                         {"used_bytes": 60, "limit_bytes": 100, "can_upload": True})
        self.assertEqual(self.call("POST", "/api/attachments/upload/init", {"ciphertext_size_bytes": 41},
                                   token=t)[0], 413)

        status, down = self.call("POST", "/api/attachments/download/init",
                                 {"attachment_id": grant["attachment_id"]}, token=t)
        self.assertEqual(list(down), ["download_url", "download_token", "download_expires_at",
                                      "ciphertext_size_bytes"])
        self.assertEqual(self.blob("GET", down["download_url"], down["download_token"]), (200, data))
        self.assertEqual(self.blob("GET", down["download_url"], down["download_token"])[0], 403)

        self.assertEqual(self.call("POST", "/api/attachments/delete", {"attachment_id": grant["attachment_id"]},
                                   token=t), (200, {}))
        self.assertEqual(self.call("POST", "/api/attachments/delete", {"attachment_id": grant["attachment_id"]},
                                   token=t), (404, {"error": "no such attachment"}))
        self.assertEqual(self.call("GET", "/api/attachments/quota", token=t)[1]["used_bytes"], 0)


class Process(unittest.TestCase):
    def start(self):
        proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fake_cloud.py")],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = proc.stdout.readline().decode()
        self.assertRegex(line, r"^PORT [0-9]+\n$")
        port = int(line.split()[1])
        self.assertEqual(Http(port).call("GET", "/api/auth/capabilities")[0], 200)
        return proc

    def test_stops_when_stdin_closes(self):
        proc = self.start()
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=5), 0)
        proc.stdout.close()

    def test_stops_on_sigterm(self):
        proc = self.start()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=5), 0)
        proc.stdin.close()
        proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
