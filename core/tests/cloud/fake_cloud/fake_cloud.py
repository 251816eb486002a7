#!/usr/bin/python3
"""In-memory fake of the cloud service, for testing the API client.

Start:  /usr/bin/python3 fake_cloud.py [--port N] [--verbose] [--no-stdin-watch]
Prints "PORT <n>" on stdout once listening on 127.0.0.1, and stops on SIGTERM,
SIGINT or when stdin reaches end of file. See README.md for routes and the
/__control API.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import re
import secrets
import signal
import socket
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import srp_server as srp  # noqa: E402


# ---------------------------------------------------------------------------
# Errors and replies


class ApiError(Exception):
    def __init__(self, status, message, extra=None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.extra = extra or {}

    def body(self):
        out = {"error": self.message}
        out.update(self.extra)
        return out


class Reply:
    def __init__(self, status, body=None, content_type=None, headers=None):
        self.status = status
        self.body = body            # JSON value, str, bytes or None
        self.content_type = content_type
        self.headers = headers or []

    def encoded(self):
        if self.body is None:
            return b"", self.content_type
        if isinstance(self.body, bytes):
            return self.body, self.content_type or "application/octet-stream"
        if isinstance(self.body, str):
            return self.body.encode("utf-8"), self.content_type or "text/plain; charset=utf-8"
        text = json.dumps(self.body, ensure_ascii=False, separators=(",", ":"))
        return text.encode("utf-8"), self.content_type or "application/json"


def now_s():
    return int(time.time())


def iso_utc(ts):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(ts))


UUID_V4_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
UNRESERVED = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")


def percent_encode_component(text):
    return "".join(chr(b) if b in UNRESERVED else "%%%02X" % b for b in text.encode("utf-8"))


def percent_decode(raw):
    out = bytearray()
    i = 0
    src = raw.encode("latin-1", errors="strict") if isinstance(raw, str) else raw
    while i < len(src):
        c = src[i]
        if c == 0x25:  # '%'
            hexpart = src[i + 1:i + 3]
            if len(hexpart) != 2 or not all(h in b"0123456789abcdefABCDEF" for h in hexpart):
                raise ApiError(400, "malformed percent-encoding in %r" % raw)
            out.append(int(hexpart, 16))
            i += 3
        else:
            out.append(c)
            i += 1
    try:
        return out.decode("utf-8")
    except UnicodeDecodeError:
        raise ApiError(400, "percent-encoded text is not UTF-8: %r" % raw)


# ---------------------------------------------------------------------------
# Strict request bodies

KDF = ("object", [("m_cost", "u32"), ("t_cost", "u32"), ("p_cost", "u32")])
SRP_UPGRADE = ("object_or_null", [("srp_salt", "str"), ("srp_verifier", "str"), ("srp_version", "u32")])
PERMISSIONS_SORTED = ("object", [("can_edit", "bool"), ("can_reshare", "bool"),
                                 ("can_view", "bool"), ("show_password", "bool")])

SCHEMAS = {
    "register": [("email", "str"), ("account_id", "str"), ("muk_salt", "str"), ("kdf_params", KDF),
                 ("srp_salt", "str"), ("srp_verifier", "str"), ("srp_version", "u32"),
                 ("wrapped_account_key", "str"), ("wrap_nonce", "str"), ("device_id", "str"),
                 ("device_name", "str")],
    "login_start": [("email", "str"), ("client_public_a", "str"), ("device_id", "str"),
                    ("device_name", "str"), ("client_srp_versions", "u32list")],
    "login_finish": [("session_id", "str"), ("client_proof_m1", "str"), ("srp_upgrade", SRP_UPGRADE)],
    "refresh": [("refresh_token", "str")],
    "step_up_start": [("client_public_a", "str")],
    "step_up_finish": [("session_id", "str"), ("client_proof_m1", "str")],
    "update_password": [("step_up_proof", "str"), ("srp_salt", "str"), ("srp_verifier", "str"),
                        ("srp_version", "u32"), ("nonce", "str"), ("ciphertext", "str"),
                        ("wrapped_account_key", "str"), ("wrap_nonce", "str"),
                        ("expected_revision", "u64")],
    "revoke_device": [("device_id", "str")],
    "pair_create": [("device_name", "str")],
    "pair_approve": [("pairing_id", "str")],
    "pair_status": [("pairing_id", "str"), ("pairing_secret", "str")],
    "vault_upload": [("nonce", "str"), ("ciphertext", "str"), ("wrapped_account_key", "str"),
                     ("wrap_nonce", "str"), ("expected_revision", "u64"),
                     ("public_key", "str", False)],
    "share_send": [("encrypted_payload", "str"), ("ephemeral_pub", "str"), ("item_type", "str"),
                   ("permissions", PERMISSIONS_SORTED), ("recipient_email", "str"),
                   ("wrapped_key", "str"), ("wrapped_key_nonce", "str")],
    "share_link_create": [("encrypted_payload", "str"), ("expires_in_days", "u32"), ("max_claims", "u32")],
    "share_key_register": [("public_key", "str")],
    "attachment_upload_init": [("ciphertext_size_bytes", "u64")],
    "attachment_upload_confirm": [("attachment_id", "str"), ("ciphertext_size_bytes", "u64"),
                                  ("storage_key", "str")],
    "attachment_download_init": [("attachment_id", "str")],
    "attachment_delete": [("attachment_id", "str")],
}


class _DuplicateMember(Exception):
    pass


def _pairs_hook(pairs):
    out = {}
    for k, v in pairs:
        if k in out:
            raise _DuplicateMember(k)
        out[k] = v
    return out


def _reject_constant(name):
    raise ValueError("%s is not JSON" % name)


def parse_json(raw, what="body"):
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise ApiError(400, "%s is not valid UTF-8" % what)
    try:
        return json.loads(text, object_pairs_hook=_pairs_hook, parse_constant=_reject_constant), text
    except _DuplicateMember as e:
        raise ApiError(400, "duplicate member `%s` in %s" % (e.args[0], what))
    except ValueError as e:
        raise ApiError(400, "%s is not valid JSON: %s" % (what, e))


def check_kind(value, kind, where, strict):
    if kind == "str":
        if not isinstance(value, str):
            raise ApiError(400, "%s must be a string" % where)
    elif kind in ("u32", "u64"):
        limit = 0xFFFFFFFF if kind == "u32" else 0xFFFFFFFFFFFFFFFF
        if type(value) is not int or value < 0 or value > limit:
            raise ApiError(400, "%s must be an unsigned %s-bit integer" % (where, kind[1:]))
    elif kind == "bool":
        if type(value) is not bool:
            raise ApiError(400, "%s must be a boolean" % where)
    elif kind == "u32list":
        if not isinstance(value, list):
            raise ApiError(400, "%s must be an array" % where)
        for i, v in enumerate(value):
            check_kind(v, "u32", "%s[%d]" % (where, i), strict)
    elif isinstance(kind, tuple):
        form, fields = kind
        if form == "object_or_null" and value is None:
            return
        check_object(value, fields, where, strict)
    else:  # pragma: no cover
        raise AssertionError(kind)


def check_object(value, fields, where, strict):
    if not isinstance(value, dict):
        raise ApiError(400, "%s must be a JSON object" % where)
    names = [f[0] for f in fields]
    for k in value:
        if k not in names:
            raise ApiError(400, "unexpected member `%s` in %s" % (k, where))
    for f in fields:
        required = f[2] if len(f) > 2 else True
        if required and f[0] not in value:
            raise ApiError(400, "missing member `%s` in %s" % (f[0], where))
    if strict:
        expected = [n for n in names if n in value]
        got = list(value.keys())
        if got != expected:
            raise ApiError(400, "members of %s out of order: got %s, expected %s"
                           % (where, ",".join(got), ",".join(expected)))
    for f in fields:
        if f[0] in value:
            check_kind(value[f[0]], f[1], "member `%s` of %s" % (f[0], where), strict)


def b64_member(body, name, length=None, allow_empty=False, where="body"):
    text = body[name]
    if text == "" and not allow_empty:
        raise ApiError(400, "member `%s` of %s must not be empty" % (name, where))
    try:
        raw = srp.b64decode_strict(text)
    except srp.SrpError as e:
        raise ApiError(400, "member `%s` of %s is not canonical base64: %s" % (name, where, e))
    if length is not None and len(raw) != length:
        raise ApiError(400, "member `%s` of %s must decode to %d bytes, got %d"
                       % (name, where, length, len(raw)))
    return raw


def srp_record_members(body, where="body"):
    """Checks a new SRP record (salt, verifier, version) as registration,
    upgrade and password change send it."""
    b64_member(body, "srp_salt", 16, where=where)
    verifier = b64_member(body, "srp_verifier", where=where)
    try:
        srp.check_verifier(verifier)
    except srp.SrpError as e:
        raise ApiError(400, str(e))
    if body["srp_version"] != 2:
        raise ApiError(400, "member `srp_version` of %s must be 2" % where)


# ---------------------------------------------------------------------------
# Routes

# (method, template, handler name, auth); auth is "none", "bearer" or "blob".
ROUTES = [
    ("GET", "/api/auth/capabilities", "capabilities", "none"),
    ("POST", "/api/auth/register", "register", "none"),
    ("POST", "/api/auth/login/start", "login_start", "none"),
    ("POST", "/api/auth/login/finish", "login_finish", "none"),
    ("POST", "/api/auth/refresh", "refresh", "none"),
    ("POST", "/api/auth/password/step-up/start", "step_up_start", "bearer"),
    ("POST", "/api/auth/password/step-up/finish", "step_up_finish", "bearer"),
    ("PUT", "/api/auth/password", "update_password", "bearer"),
    ("GET", "/api/devices", "list_devices", "bearer"),
    ("POST", "/api/devices/revoke", "revoke_device", "bearer"),
    ("POST", "/api/devices/pair/create", "pair_create", "bearer"),
    ("POST", "/api/devices/pair/approve", "pair_approve", "bearer"),
    ("POST", "/api/devices/pair/status", "pair_status", "none"),
    ("GET", "/api/vault", "vault_download", "bearer"),
    ("PUT", "/api/vault", "vault_upload", "bearer"),
    ("GET", "/api/vault/revision", "vault_revision", "bearer"),
    ("POST", "/api/share/send", "share_send", "bearer"),
    ("GET", "/api/share/inbox", "share_inbox", "bearer"),
    ("POST", "/api/share/claim/{id}", "share_claim", "bearer"),
    ("GET", "/api/share/links", "share_links", "bearer"),
    ("POST", "/api/share/link", "share_link_create", "bearer"),
    ("POST", "/api/share/link/{id}/revoke", "share_link_revoke", "bearer"),
    ("POST", "/api/share/link/{id}/claim", "share_link_claim", "none"),
    ("GET", "/api/share/key/{email}", "share_key_get", "bearer"),
    ("POST", "/api/share/key", "share_key_register", "bearer"),
    ("GET", "/api/attachments/quota", "attachment_quota", "bearer"),
    ("POST", "/api/attachments/upload/init", "attachment_upload_init", "bearer"),
    ("POST", "/api/attachments/upload/confirm", "attachment_upload_confirm", "bearer"),
    ("POST", "/api/attachments/download/init", "attachment_download_init", "bearer"),
    ("POST", "/api/attachments/delete", "attachment_delete", "bearer"),
    ("PUT", "/blobs/{id}", "blob_put", "blob"),
    ("GET", "/blobs/{id}", "blob_get", "blob"),
]
ROUTE_KEYS = ["%s %s" % (m, t) for m, t, _, _ in ROUTES]
QUERY_ROUTES = {"GET /api/share/inbox"}
CONFLICT_ROUTES = ["PUT /api/vault", "PUT /api/auth/password"]


def match_route(method, path):
    """(route tuple, params, path_known_for_other_method)."""
    segs = path.split("/")
    other_method = False
    for route in ROUTES:
        tsegs = route[1].split("/")
        if len(tsegs) != len(segs):
            continue
        params = {}
        ok = True
        for t, s in zip(tsegs, segs):
            if t.startswith("{"):
                if s == "":
                    ok = False
                    break
                params[t[1:-1]] = s
            elif t != s:
                ok = False
                break
        if not ok:
            continue
        if route[0] == method:
            return route, params, False
        other_method = True
    return None, None, other_method


DEFAULT_CONFIG = {
    "strict": True,                 # member order, compact JSON, canonical percent-encoding
    "srp_versions": [1, 2],
    "attachment_limit_bytes": 100 * 1024 * 1024,
    "rotate_refresh_tokens": True,
    "login_session_ttl_s": 300,
    "step_up_ttl_s": 300,
    "pairing_ttl_s": 600,
    "grant_ttl_s": 900,
    "inbox_default_limit": 50,
    "inbox_item_ttl_s": 30 * 86400,
}

FAULT_KEYS = {"route", "status", "body", "body_b64", "content_type", "headers", "delay_ms", "hold", "drop",
              "truncate", "apply", "merge", "remove", "conflict", "bump_revision", "times"}
# The longest a held request waits for `POST release` before it goes on anyway.
HOLD_LIMIT_S = 120


# ---------------------------------------------------------------------------
# State


class Fault:
    def __init__(self, fault_def):
        unknown = set(fault_def) - FAULT_KEYS
        if unknown:
            raise ApiError(400, "unknown fault member(s): %s" % ", ".join(sorted(unknown)))
        route = fault_def.get("route")
        if not isinstance(route, str):
            raise ApiError(400, "fault needs a `route` text")
        if route != "*" and route not in ROUTE_KEYS and not any(k.split(" ", 1)[1] == route for k in ROUTE_KEYS):
            raise ApiError(400, "unknown route %r; see GET /__control/routes" % route)
        self.route = route
        self.status = fault_def.get("status")
        if self.status is not None and (type(self.status) is not int or not 100 <= self.status <= 999):
            raise ApiError(400, "fault `status` must be an integer from 100 to 999")
        self.has_body = "body" in fault_def or "body_b64" in fault_def
        self.body = fault_def.get("body")
        if "body_b64" in fault_def:
            self.body = base64.b64decode(fault_def["body_b64"])
        self.content_type = fault_def.get("content_type")
        self.headers = fault_def.get("headers") or {}
        self.delay_ms = fault_def.get("delay_ms", 0)
        self.hold = bool(fault_def.get("hold", False))
        self.drop = bool(fault_def.get("drop", False))
        self.truncate = bool(fault_def.get("truncate", False))
        self.merge = fault_def.get("merge")
        self.remove = fault_def.get("remove") or []
        self.apply = bool(fault_def.get("apply", False)) or self.merge is not None or bool(self.remove)
        self.conflict = bool(fault_def.get("conflict", False))
        self.bump_revision = bool(fault_def.get("bump_revision", False))
        if (self.conflict or self.bump_revision) and route not in CONFLICT_ROUTES:
            raise ApiError(400, "`conflict` and `bump_revision` apply only to %s" % " and ".join(CONFLICT_ROUTES))
        self.times = fault_def.get("times", 1)
        if type(self.times) is not int or self.times == 0 or self.times < -1:
            raise ApiError(400, "fault `times` must be a positive integer or -1 (unlimited)")
        if self.merge is not None and not isinstance(self.merge, dict):
            raise ApiError(400, "fault `merge` must be an object")
        self.fault_def = fault_def

    def matches(self, route_key):
        if self.route == "*" or self.route == route_key:
            return True
        return " " not in self.route and route_key.split(" ", 1)[1] == self.route

    def answers_itself(self):
        return self.drop or self.status is not None or self.truncate

    def injected_reply(self):
        status = self.status if self.status is not None else 500
        body = self.body if self.has_body else None
        if body is not None and not isinstance(body, (str, bytes)):
            body = json.loads(json.dumps(body))
        return Reply(status, body, self.content_type, list(self.headers.items()))


class CloudState:
    def __init__(self):
        self.lock = threading.RLock()
        self.reset()

    def reset(self):
        with self.lock:
            self.config = json.loads(json.dumps(DEFAULT_CONFIG))
            self.accounts = {}          # account_id -> account record
            self.by_email = {}          # SRP identity -> account_id
            self.next_user_id = 1
            self.access_tokens = {}     # token -> {account_id, device_id}
            self.refresh_tokens = {}
            self.login_sessions = {}
            self.step_up_sessions = {}
            self.step_up_proofs = {}
            self.pairings = {}
            self.inbox = []             # list of inbox records (with recipient and claimed)
            self.inbox_seq = 0
            self.share_links = {}
            self.attachments = {}       # attachment_id -> record
            self.faults = []
            self.requests = []
            self.request_seq = 0
            self.release_holds()

    def release_holds(self):
        """Lets every held request go on; later holds wait for the next release."""
        previous = getattr(self, "holds", None)
        self.holds = threading.Event()
        if previous is not None:
            previous.set()

    # -- accounts ---------------------------------------------------------
    def create_account(self, email, account_id, srp_salt, srp_verifier, srp_version,
                       muk_salt, kdf_params, wrapped_account_key, wrap_nonce):
        identity = srp.srp_identity(email)
        acct = {
            "email": email, "identity": identity, "account_id": account_id,
            "user_id": self.next_user_id, "srp_salt": srp_salt, "srp_verifier": srp_verifier,
            "srp_version": srp_version, "muk_salt": muk_salt, "kdf_params": kdf_params,
            "wrapped_account_key": wrapped_account_key, "wrap_nonce": wrap_nonce,
            "public_key": None, "created_at": now_s(),
            "vault": {"nonce": "", "ciphertext": "", "revision": 0},
            "devices": {},
        }
        self.next_user_id += 1
        self.accounts[account_id] = acct
        self.by_email[identity] = account_id
        return acct

    def account_by_email(self, email):
        aid = self.by_email.get(srp.srp_identity(email))
        return self.accounts.get(aid) if aid else None

    def trust_device(self, acct, device_id, name):
        dev = acct["devices"].get(device_id)
        if dev is None or dev["revoked_at"] is not None:
            acct["devices"][device_id] = {"id": device_id, "name": name,
                                          "trusted_at": iso_utc(now_s()), "revoked_at": None}
        else:
            dev["name"] = name

    def issue_tokens(self, acct, device_id):
        access = "at_" + secrets.token_urlsafe(24)
        refresh = "rt_" + secrets.token_urlsafe(32)
        rec = {"account_id": acct["account_id"], "device_id": device_id, "issued_at": now_s()}
        self.access_tokens[access] = dict(rec)
        self.refresh_tokens[refresh] = dict(rec)
        return access, refresh

    def drop_device_tokens(self, account_id, device_id):
        for table in (self.access_tokens, self.refresh_tokens):
            for tok in [t for t, r in table.items()
                        if r["account_id"] == account_id and r["device_id"] == device_id]:
                del table[tok]

    def snapshot(self):
        with self.lock:
            accounts = []
            for a in self.accounts.values():
                pub = {k: v for k, v in a.items() if k != "devices"}
                pub["devices"] = list(a["devices"].values())
                accounts.append(pub)
            return {
                "config": self.config,
                "accounts": accounts,
                "access_tokens": [dict(r, token=t) for t, r in self.access_tokens.items()],
                "refresh_tokens": [dict(r, token=t) for t, r in self.refresh_tokens.items()],
                "pairings": list(self.pairings.values()),
                "inbox": self.inbox,
                "share_links": list(self.share_links.values()),
                "attachments": [{k: v for k, v in a.items() if k != "blob"} for a in self.attachments.values()],
                "faults": [f.fault_def for f in self.faults],
                "request_counts": self.request_counts(),
            }

    def request_counts(self):
        counts = {}
        for r in self.requests:
            key = r["route"] or "%s %s" % (r["method"], r["path"])
            counts[key] = counts.get(key, 0) + 1
        return counts

    def take_fault(self, route_key):
        with self.lock:
            for i, f in enumerate(self.faults):
                if f.matches(route_key):
                    if f.times > 0:
                        f.times -= 1
                        if f.times == 0:
                            del self.faults[i]
                    return f
        return None


class Ctx:
    """What one API request handler sees."""

    def __init__(self, handler, route, params, query, raw_body):
        self.handler = handler
        self.route = route
        self.params = params
        self.query = query
        self.raw_body = raw_body
        self.account = None
        self.device_id = None
        self.force_conflict = False


# ---------------------------------------------------------------------------
# API handlers


class Api:
    def __init__(self, state, base_url_fn):
        self.s = state
        self.base_url = base_url_fn

    # -- helpers ----------------------------------------------------------
    def body(self, ctx, schema):
        h = ctx.handler
        ctype = h.headers.get("Content-Type")
        if ctype != "application/json":
            raise ApiError(400, "Content-Type must be application/json, got %r" % ctype)
        value, text = parse_json(ctx.raw_body)
        strict = self.s.config["strict"]
        check_object(value, SCHEMAS[schema], "body", strict)
        if strict:
            canon = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
            if canon != text:
                raise ApiError(400, "body is not compact JSON as the client writes it",
                               {"expected": canon})
        return value

    def no_body(self, ctx):
        if ctx.raw_body:
            raise ApiError(400, "this request takes no body")

    def param(self, ctx, name):
        raw = ctx.params[name]
        value = percent_decode(raw)
        if self.s.config["strict"] and percent_encode_component(value) != raw:
            raise ApiError(400, "path segment %r is not percent-encoded as expected (%r)"
                           % (raw, percent_encode_component(value)))
        return value

    def new_srp_session(self, acct, client_public_a):
        try:
            a_bytes = srp.b64decode_strict(client_public_a)
            srp.check_public_value(a_bytes, "client_public_a")
        except srp.SrpError as e:
            raise ApiError(400, "bad client_public_a: %s" % e)
        salt = srp.b64decode_strict(acct["srp_salt"])
        verifier = srp.b64decode_strict(acct["srp_verifier"])
        return a_bytes, srp.ServerSession(acct["identity"], salt, verifier)

    @staticmethod
    def proof_bytes(text):
        try:
            m1 = srp.b64decode_strict(text)
        except srp.SrpError as e:
            raise ApiError(400, "client_proof_m1 is not canonical base64: %s" % e)
        if len(m1) != 32:
            raise ApiError(400, "client_proof_m1 must decode to 32 bytes, got %d" % len(m1))
        return m1

    @staticmethod
    def vault_json(acct):
        return {"account_id": acct["account_id"], "muk_salt": acct["muk_salt"],
                "nonce": acct["vault"]["nonce"], "ciphertext": acct["vault"]["ciphertext"],
                "kdf_params": acct["kdf_params"], "wrapped_account_key": acct["wrapped_account_key"],
                "wrap_nonce": acct["wrap_nonce"], "revision": acct["vault"]["revision"]}

    # -- auth -------------------------------------------------------------
    def capabilities(self, ctx):
        self.no_body(ctx)
        return Reply(200, {"srp_versions": self.s.config["srp_versions"]})

    def register(self, ctx):
        b = self.body(ctx, "register")
        if srp.srp_identity(b["email"]) == "":
            raise ApiError(400, "member `email` of body is empty")
        if not UUID_V4_RE.match(b["account_id"]):
            raise ApiError(400, "member `account_id` of body must be a lower-case version-4 UUID")
        b64_member(b, "muk_salt", 16)
        b64_member(b, "wrapped_account_key")
        b64_member(b, "wrap_nonce", 12)
        srp_record_members(b)
        if b["device_id"] == "":
            raise ApiError(400, "member `device_id` of body must not be empty")
        if self.s.account_by_email(b["email"]) is not None:
            raise ApiError(409, "Account already exists")
        if b["account_id"] in self.s.accounts:
            raise ApiError(409, "Account id already exists")
        acct = self.s.create_account(b["email"], b["account_id"], b["srp_salt"], b["srp_verifier"],
                                     b["srp_version"], b["muk_salt"], b["kdf_params"],
                                     b["wrapped_account_key"], b["wrap_nonce"])
        self.s.trust_device(acct, b["device_id"], b["device_name"])
        return Reply(201, {"account_id": acct["account_id"], "user_id": acct["user_id"]})

    def login_start(self, ctx):
        b = self.body(ctx, "login_start")
        acct = self.s.account_by_email(b["email"])
        if acct is None:
            raise ApiError(404, "Account not found")
        if not b["client_srp_versions"]:
            raise ApiError(400, "member `client_srp_versions` of body is empty")
        if acct["srp_version"] not in b["client_srp_versions"]:
            raise ApiError(400, "client does not offer SRP version %d" % acct["srp_version"])
        if b["device_id"] == "":
            raise ApiError(400, "member `device_id` of body must not be empty")
        a_bytes, session = self.new_srp_session(acct, b["client_public_a"])
        sid = str(uuid.uuid4())
        self.s.login_sessions[sid] = {
            "account_id": acct["account_id"], "device_id": b["device_id"],
            "device_name": b["device_name"], "a_bytes": a_bytes, "srp": session,
            "srp_version": acct["srp_version"], "expires_at": now_s() + self.s.config["login_session_ttl_s"],
        }
        return Reply(200, {
            "session_id": sid, "server_public_b": srp.b64encode(session.B_bytes),
            "srp_salt": acct["srp_salt"], "account_id": acct["account_id"],
            "muk_salt": acct["muk_salt"], "kdf_params": acct["kdf_params"],
            "wrapped_account_key": acct["wrapped_account_key"], "wrap_nonce": acct["wrap_nonce"],
            "srp_version": acct["srp_version"],
        })

    def login_finish(self, ctx):
        b = self.body(ctx, "login_finish")
        sess = self.s.login_sessions.pop(b["session_id"], None)
        if sess is None or sess["expires_at"] < now_s():
            raise ApiError(401, "unknown or expired login session")
        m1 = self.proof_bytes(b["client_proof_m1"])
        acct = self.s.accounts.get(sess["account_id"])
        if acct is None:
            raise ApiError(401, "unknown or expired login session")
        upgrade = b["srp_upgrade"]
        if upgrade is not None:
            if sess["srp_version"] != 1:
                raise ApiError(400, "srp_upgrade sent for an account on SRP version %d" % sess["srp_version"])
            srp_record_members(upgrade, "member `srp_upgrade` of body")
        m2 = sess["srp"].verify(sess["a_bytes"], m1)
        if m2 is None:
            raise ApiError(401, "invalid credentials")
        if upgrade is not None:
            acct["srp_salt"] = upgrade["srp_salt"]
            acct["srp_verifier"] = upgrade["srp_verifier"]
            acct["srp_version"] = 2
        self.s.trust_device(acct, sess["device_id"], sess["device_name"])
        access, refresh = self.s.issue_tokens(acct, sess["device_id"])
        return Reply(200, {"token": access, "refresh_token": refresh,
                           "server_proof_m2": srp.b64encode(m2),
                           "vault_provisioned": acct["vault"]["ciphertext"] != "",
                           "srp_version": acct["srp_version"]})

    def refresh(self, ctx):
        b = self.body(ctx, "refresh")
        rec = self.s.refresh_tokens.get(b["refresh_token"])
        if rec is None:
            raise ApiError(401, "invalid refresh token")
        acct = self.s.accounts[rec["account_id"]]
        if self.s.config["rotate_refresh_tokens"]:
            del self.s.refresh_tokens[b["refresh_token"]]
        access, refresh = self.s.issue_tokens(acct, rec["device_id"])
        return Reply(200, {"token": access, "refresh_token": refresh})

    def step_up_start(self, ctx):
        b = self.body(ctx, "step_up_start")
        acct = ctx.account
        a_bytes, session = self.new_srp_session(acct, b["client_public_a"])
        sid = str(uuid.uuid4())
        self.s.step_up_sessions[sid] = {"account_id": acct["account_id"], "a_bytes": a_bytes,
                                        "srp": session,
                                        "expires_at": now_s() + self.s.config["login_session_ttl_s"]}
        return Reply(200, {"session_id": sid, "server_public_b": srp.b64encode(session.B_bytes),
                           "srp_salt": acct["srp_salt"], "srp_version": acct["srp_version"]})

    def step_up_finish(self, ctx):
        b = self.body(ctx, "step_up_finish")
        sess = self.s.step_up_sessions.pop(b["session_id"], None)
        if sess is None or sess["expires_at"] < now_s() or sess["account_id"] != ctx.account["account_id"]:
            raise ApiError(403, "unknown or expired step-up session")
        m1 = self.proof_bytes(b["client_proof_m1"])
        m2 = sess["srp"].verify(sess["a_bytes"], m1)
        if m2 is None:
            raise ApiError(403, "step-up proof invalid")
        proof = "su_" + secrets.token_urlsafe(24)
        expires_at = now_s() + self.s.config["step_up_ttl_s"]
        self.s.step_up_proofs[proof] = {"account_id": ctx.account["account_id"], "expires_at": expires_at}
        return Reply(200, {"step_up_proof": proof, "expires_at": expires_at,
                           "server_proof_m2": srp.b64encode(m2)})

    def update_password(self, ctx):
        b = self.body(ctx, "update_password")
        acct = ctx.account
        proof = self.s.step_up_proofs.get(b["step_up_proof"])
        if proof is None or proof["account_id"] != acct["account_id"]:
            raise ApiError(403, "invalid step-up proof")
        del self.s.step_up_proofs[b["step_up_proof"]]
        if proof["expires_at"] < now_s():
            raise ApiError(403, "step-up expired")
        srp_record_members(b)
        b64_member(b, "nonce", 12)
        b64_member(b, "ciphertext")
        b64_member(b, "wrapped_account_key")
        b64_member(b, "wrap_nonce", 12)
        if ctx.force_conflict or b["expected_revision"] != acct["vault"]["revision"]:
            return self.conflict_reply(acct)
        acct["srp_salt"], acct["srp_verifier"], acct["srp_version"] = b["srp_salt"], b["srp_verifier"], 2
        acct["wrapped_account_key"], acct["wrap_nonce"] = b["wrapped_account_key"], b["wrap_nonce"]
        acct["vault"] = {"nonce": b["nonce"], "ciphertext": b["ciphertext"],
                         "revision": acct["vault"]["revision"] + 1}
        # Old tokens stay valid: a client whose reply was lost revalidates with them.
        access, refresh = self.s.issue_tokens(acct, ctx.device_id)
        return Reply(200, {"revision": acct["vault"]["revision"], "access_token": access,
                           "refresh_token": refresh})

    @staticmethod
    def conflict_reply(acct):
        return Reply(409, {"current_revision": acct["vault"]["revision"], "message": "Vault revision conflict"})

    # -- devices ----------------------------------------------------------
    def list_devices(self, ctx):
        self.no_body(ctx)
        return Reply(200, list(ctx.account["devices"].values()))

    def revoke_device(self, ctx):
        b = self.body(ctx, "revoke_device")
        dev = ctx.account["devices"].get(b["device_id"])
        if dev is None:
            raise ApiError(404, "Device not found")
        if dev["revoked_at"] is None:
            dev["revoked_at"] = iso_utc(now_s())
        self.s.drop_device_tokens(ctx.account["account_id"], b["device_id"])
        return Reply(200, {})

    def pair_create(self, ctx):
        b = self.body(ctx, "pair_create")
        pid = str(uuid.uuid4())
        secret = secrets.token_urlsafe(24)
        expires_at = now_s() + self.s.config["pairing_ttl_s"]
        qr = json.dumps({"v": 1, "server": self.base_url(), "pairing_id": pid, "pairing_secret": secret},
                        separators=(",", ":"))
        self.s.pairings[pid] = {"pairing_id": pid, "pairing_secret": secret,
                                "account_id": ctx.account["account_id"], "device_name": b["device_name"],
                                "status": "pending", "expires_at": expires_at, "token": None,
                                "refresh_token": None, "device_id": None}
        return Reply(200, {"pairing_id": pid, "qr_payload": qr, "expires_at": expires_at,
                           "pairing_secret": secret})

    def pair_approve(self, ctx):
        b = self.body(ctx, "pair_approve")
        p = self.s.pairings.get(b["pairing_id"])
        if p is None or p["account_id"] != ctx.account["account_id"]:
            raise ApiError(404, "Pairing not found")
        if p["status"] == "pending" and p["expires_at"] < now_s():
            p["status"] = "expired"
        if p["status"] != "pending":
            raise ApiError(409, "Pairing is %s" % p["status"])
        device_id = str(uuid.uuid4())
        self.s.trust_device(ctx.account, device_id, p["device_name"])
        access, refresh = self.s.issue_tokens(ctx.account, device_id)
        p.update(status="approved", token=access, refresh_token=refresh, device_id=device_id)
        return Reply(200, {})

    def pair_status(self, ctx):
        b = self.body(ctx, "pair_status")
        p = self.s.pairings.get(b["pairing_id"])
        if p is None:
            raise ApiError(404, "Pairing not found")
        if not hmac.compare_digest(p["pairing_secret"].encode(), b["pairing_secret"].encode()):
            raise ApiError(403, "Pairing secret mismatch")
        if p["status"] == "pending" and p["expires_at"] < now_s():
            p["status"] = "expired"
        if p["status"] == "approved":
            return Reply(200, {"status": "approved", "token": p["token"],
                               "refresh_token": p["refresh_token"], "device_id": p["device_id"]})
        return Reply(200, {"status": p["status"]})

    # -- vault ------------------------------------------------------------
    def vault_download(self, ctx):
        self.no_body(ctx)
        return Reply(200, self.vault_json(ctx.account))

    def vault_upload(self, ctx):
        b = self.body(ctx, "vault_upload")
        acct = ctx.account
        b64_member(b, "nonce", 12)
        b64_member(b, "ciphertext")
        b64_member(b, "wrapped_account_key")
        b64_member(b, "wrap_nonce", 12)
        if "public_key" in b:
            b64_member(b, "public_key", 32)
        if ctx.force_conflict or b["expected_revision"] != acct["vault"]["revision"]:
            return self.conflict_reply(acct)
        acct["wrapped_account_key"], acct["wrap_nonce"] = b["wrapped_account_key"], b["wrap_nonce"]
        acct["vault"] = {"nonce": b["nonce"], "ciphertext": b["ciphertext"],
                         "revision": acct["vault"]["revision"] + 1}
        if "public_key" in b:
            acct["public_key"] = b["public_key"]
        return Reply(200, {"revision": acct["vault"]["revision"]})

    def vault_revision(self, ctx):
        self.no_body(ctx)
        return Reply(200, {"revision": ctx.account["vault"]["revision"]})

    # -- sharing ----------------------------------------------------------
    @staticmethod
    def item_type(text):
        key = text.replace("_", "").lower()
        mapping = {"entry": "Entry", "vaultkey": "VaultKey", "link": "Link"}
        if key not in mapping:
            raise ApiError(400, "unknown item_type %r (Entry, VaultKey or Link)" % text)
        return mapping[key]

    def share_send(self, ctx):
        b = self.body(ctx, "share_send")
        for name in ("encrypted_payload", "ephemeral_pub", "wrapped_key", "wrapped_key_nonce"):
            if b[name] == "":
                raise ApiError(400, "member `%s` of body must not be empty" % name)
        item_type = self.item_type(b["item_type"])
        recipient = self.s.account_by_email(b["recipient_email"])
        if recipient is None:
            raise ApiError(404, "Recipient not found")
        created = now_s()
        perms = b["permissions"]
        self.s.inbox_seq += 1
        self.s.inbox.append({
            "seq": self.s.inbox_seq, "recipient_account_id": recipient["account_id"], "claimed": False,
            "item": {"id": str(uuid.uuid4()), "sender_email": ctx.account["email"],
                     "encrypted_payload": b["encrypted_payload"], "wrapped_key": b["wrapped_key"],
                     "wrapped_key_nonce": b["wrapped_key_nonce"], "ephemeral_pub": b["ephemeral_pub"],
                     "permissions": {"can_view": perms["can_view"], "can_edit": perms["can_edit"],
                                     "can_reshare": perms["can_reshare"],
                                     "show_password": perms["show_password"]},
                     "item_type": item_type, "created_at": created,
                     "expires_at": created + self.s.config["inbox_item_ttl_s"]},
        })
        return Reply(200, {})

    def parse_inbox_query(self, query):
        limit, cursor = None, None
        if query is None:
            return limit, cursor
        if query == "":
            raise ApiError(400, "empty query after '?'")
        seen = []
        for part in query.split("&"):
            name, eq, raw = part.partition("=")
            if not eq or name not in ("limit", "cursor") or name in seen:
                raise ApiError(400, "unexpected query parameter %r" % part)
            seen.append(name)
            if name == "limit":
                if not re.fullmatch(r"0|[1-9][0-9]*", raw) or not 1 <= int(raw) <= 1000:
                    raise ApiError(400, "limit must be a decimal integer from 1 to 1000")
                limit = int(raw)
            else:
                cursor = percent_decode(raw)
                if self.s.config["strict"] and percent_encode_component(cursor) != raw:
                    raise ApiError(400, "cursor %r is not percent-encoded as expected" % raw)
        if self.s.config["strict"] and seen not in (["limit"], ["cursor"], ["limit", "cursor"]):
            raise ApiError(400, "query parameters out of order: %s" % ",".join(seen))
        return limit, cursor

    def share_inbox(self, ctx):
        self.no_body(ctx)
        limit, cursor = self.parse_inbox_query(ctx.query)
        limit = limit or self.s.config["inbox_default_limit"]
        start = 0
        if cursor is not None:
            m = re.fullmatch(r"after:([0-9]+)", cursor)
            if not m:
                raise ApiError(400, "unknown cursor %r" % cursor)
            start = int(m.group(1))
        t = now_s()
        live = [r for r in self.s.inbox
                if r["recipient_account_id"] == ctx.account["account_id"] and not r["claimed"]
                and r["seq"] > start and (r["item"]["expires_at"] is None or r["item"]["expires_at"] >= t)]
        page = live[:limit]
        next_cursor = "after:%d" % page[-1]["seq"] if len(live) > limit else None
        return Reply(200, {"items": [r["item"] for r in page], "next_cursor": next_cursor})

    def share_claim(self, ctx):
        self.no_body(ctx)
        item_id = self.param(ctx, "id")
        for r in self.s.inbox:
            if (r["item"]["id"] == item_id and r["recipient_account_id"] == ctx.account["account_id"]
                    and not r["claimed"]):
                r["claimed"] = True
                return Reply(200, {})
        raise ApiError(404, "Share not found")

    def share_links(self, ctx):
        self.no_body(ctx)
        links = [{k: l[k] for k in ("id", "created_at", "expires_at", "max_claims", "claim_count", "revoked")}
                 for l in self.s.share_links.values() if l["account_id"] == ctx.account["account_id"]]
        return Reply(200, {"links": links})

    def share_link_create(self, ctx):
        b = self.body(ctx, "share_link_create")
        if b["encrypted_payload"] == "":
            raise ApiError(400, "member `encrypted_payload` of body must not be empty")
        if b["expires_in_days"] == 0:
            raise ApiError(400, "member `expires_in_days` of body must be at least 1")
        created = now_s()
        lid = str(uuid.uuid4())
        self.s.share_links[lid] = {"id": lid, "account_id": ctx.account["account_id"],
                                   "encrypted_payload": b["encrypted_payload"], "created_at": created,
                                   "expires_at": created + b["expires_in_days"] * 86400,
                                   "max_claims": b["max_claims"], "claim_count": 0, "revoked": False}
        return Reply(200, {"share_id": lid, "expires_at": self.s.share_links[lid]["expires_at"]})

    def share_link_revoke(self, ctx):
        self.no_body(ctx)
        link = self.s.share_links.get(self.param(ctx, "id"))
        if link is None or link["account_id"] != ctx.account["account_id"]:
            raise ApiError(404, "Share link not found")
        link["revoked"] = True
        return Reply(200, {})

    def share_link_claim(self, ctx):
        # The page behind a share link; not called by the desktop client.
        self.no_body(ctx)
        link = self.s.share_links.get(self.param(ctx, "id"))
        if link is None:
            raise ApiError(404, "Share link not found")
        if link["revoked"] or link["expires_at"] < now_s() or (
                link["max_claims"] and link["claim_count"] >= link["max_claims"]):
            raise ApiError(410, "Share link is no longer available")
        link["claim_count"] += 1
        return Reply(200, {"encrypted_payload": link["encrypted_payload"]})

    def share_key_get(self, ctx):
        self.no_body(ctx)
        acct = self.s.account_by_email(self.param(ctx, "email"))
        if acct is None or acct["public_key"] is None:
            raise ApiError(404, "No sharing key for this user")
        return Reply(200, {"user_id": acct["user_id"], "email": acct["identity"],
                           "public_key": acct["public_key"]})

    def share_key_register(self, ctx):
        b = self.body(ctx, "share_key_register")
        b64_member(b, "public_key", 32)
        ctx.account["public_key"] = b["public_key"]
        return Reply(200, {})

    # -- attachments ------------------------------------------------------
    def used_bytes(self, account_id):
        return sum(a["ciphertext_size_bytes"] for a in self.s.attachments.values()
                   if a["account_id"] == account_id and a["confirmed"])

    def attachment_quota(self, ctx):
        self.no_body(ctx)
        used = self.used_bytes(ctx.account["account_id"])
        limit = self.s.config["attachment_limit_bytes"]
        return Reply(200, {"used_bytes": used, "limit_bytes": limit, "can_upload": used < limit})

    def attachment_upload_init(self, ctx):
        b = self.body(ctx, "attachment_upload_init")
        size = b["ciphertext_size_bytes"]
        if self.used_bytes(ctx.account["account_id"]) + size > self.s.config["attachment_limit_bytes"]:
            raise ApiError(413, "Attachment quota exceeded")
        aid = str(uuid.uuid4())
        token = secrets.token_urlsafe(24)
        expires = now_s() + self.s.config["grant_ttl_s"]
        self.s.attachments[aid] = {
            "attachment_id": aid, "account_id": ctx.account["account_id"],
            "storage_key": "%s/%s" % (ctx.account["account_id"], aid),
            "ciphertext_size_bytes": size, "upload_token": token, "upload_expires_at": expires,
            "download_token": None, "download_expires_at": None,
            "uploaded": False, "confirmed": False, "blob": None, "blob_sha256": None,
        }
        return Reply(200, {"attachment_id": aid, "storage_key": self.s.attachments[aid]["storage_key"],
                           "upload_url": "%s/blobs/%s" % (self.base_url(), aid),
                           "upload_token": token, "upload_expires_at": expires})

    def own_attachment(self, ctx, aid):
        a = self.s.attachments.get(aid)
        if a is None or a["account_id"] != ctx.account["account_id"]:
            raise ApiError(404, "no such attachment")
        return a

    def attachment_upload_confirm(self, ctx):
        b = self.body(ctx, "attachment_upload_confirm")
        a = self.own_attachment(ctx, b["attachment_id"])
        if b["storage_key"] != a["storage_key"]:
            raise ApiError(400, "storage_key does not belong to this attachment")
        if b["ciphertext_size_bytes"] != a["ciphertext_size_bytes"]:
            raise ApiError(400, "ciphertext_size_bytes differs from the announced size")
        if not a["uploaded"]:
            raise ApiError(409, "Blob not uploaded")
        a["confirmed"] = True
        return Reply(200, {})

    def attachment_download_init(self, ctx):
        b = self.body(ctx, "attachment_download_init")
        a = self.own_attachment(ctx, b["attachment_id"])
        if not a["confirmed"]:
            raise ApiError(404, "no such attachment")
        a["download_token"] = secrets.token_urlsafe(24)
        a["download_expires_at"] = now_s() + self.s.config["grant_ttl_s"]
        return Reply(200, {"download_url": "%s/blobs/%s" % (self.base_url(), a["attachment_id"]),
                           "download_token": a["download_token"],
                           "download_expires_at": a["download_expires_at"],
                           "ciphertext_size_bytes": a["ciphertext_size_bytes"]})

    def attachment_delete(self, ctx):
        b = self.body(ctx, "attachment_delete")
        self.own_attachment(ctx, b["attachment_id"])
        del self.s.attachments[b["attachment_id"]]
        return Reply(200, {})

    # -- blob store -------------------------------------------------------
    def blob_token(self, ctx):
        auth = ctx.handler.headers.get("Authorization")
        if auth is None or not auth.startswith("QuarnBlob "):
            raise ApiError(401, "missing QuarnBlob credential")
        return auth[len("QuarnBlob "):]

    def blob_put(self, ctx):
        token = self.blob_token(ctx)
        a = self.s.attachments.get(self.param(ctx, "id"))
        if a is None or a["upload_token"] is None or not hmac.compare_digest(a["upload_token"], token):
            raise ApiError(403, "invalid upload token")
        if a["upload_expires_at"] < now_s():
            raise ApiError(403, "upload grant expired")
        ctype = ctx.handler.headers.get("Content-Type")
        if ctype != "application/octet-stream":
            raise ApiError(400, "Content-Type must be application/octet-stream, got %r" % ctype)
        if len(ctx.raw_body) != a["ciphertext_size_bytes"]:
            raise ApiError(400, "blob has %d bytes, %d were announced"
                           % (len(ctx.raw_body), a["ciphertext_size_bytes"]))
        a["blob"] = ctx.raw_body
        a["blob_sha256"] = hashlib.sha256(ctx.raw_body).hexdigest()
        a["uploaded"] = True
        a["upload_token"] = None
        return Reply(201, None)

    def blob_get(self, ctx):
        self.no_body(ctx)
        token = self.blob_token(ctx)
        a = self.s.attachments.get(self.param(ctx, "id"))
        if a is None or a["download_token"] is None or not hmac.compare_digest(a["download_token"], token):
            raise ApiError(403, "invalid download token")
        if a["download_expires_at"] < now_s():
            raise ApiError(403, "download grant expired")
        a["download_token"] = None
        return Reply(200, a["blob"], "application/octet-stream")


# ---------------------------------------------------------------------------
# Control API (tests only)


class Control:
    def __init__(self, state, api, stop_fn):
        self.s = state
        self.api = api
        self.stop = stop_fn

    def handle(self, method, path, query, raw_body):
        name = path[len("/__control/"):]
        body = None
        if raw_body:
            body, _ = parse_json(raw_body, "control body")
            if not isinstance(body, dict):
                raise ApiError(400, "control body must be a JSON object")
        body = body or {}
        routes = {
            ("GET", "state"): lambda: self.s.snapshot(),
            ("POST", "reset"): self.reset,
            ("GET", "routes"): lambda: {"routes": ROUTE_KEYS},
            ("GET", "requests"): lambda: self.requests(query),
            ("DELETE", "requests"): self.clear_requests,
            ("GET", "faults"): lambda: {"faults": [f.fault_def for f in self.s.faults]},
            ("POST", "faults"): lambda: self.add_faults(body),
            ("DELETE", "faults"): self.clear_faults,
            ("GET", "config"): lambda: self.s.config,
            ("POST", "config"): lambda: self.set_config(body),
            ("POST", "accounts"): lambda: self.seed_account(body),
            ("POST", "tokens"): lambda: self.issue_tokens(body),
            ("POST", "expire-tokens"): lambda: self.expire_tokens(body),
            ("POST", "vault"): lambda: self.set_vault(body),
            ("POST", "inbox"): lambda: self.seed_inbox(body),
            ("POST", "release"): self.release,
            ("POST", "shutdown"): self.shutdown,
        }
        fn = routes.get((method, name))
        if fn is None:
            raise ApiError(404, "no control route %s %s" % (method, path))
        with self.s.lock:
            # Copied under the lock: the reply is written after it is released.
            return Reply(200, json.loads(json.dumps(fn())))

    @staticmethod
    def only(body, allowed):
        unknown = set(body) - set(allowed)
        if unknown:
            raise ApiError(400, "unknown member(s): %s" % ", ".join(sorted(unknown)))

    def account(self, body):
        acct = self.s.account_by_email(body.get("email", ""))
        if acct is None:
            raise ApiError(404, "no account for email %r" % body.get("email"))
        return acct

    def reset(self):
        self.s.reset()
        return {}

    def release(self):
        self.s.release_holds()
        return {}

    def requests(self, query):
        route = None
        if query:
            for part in query.split("&"):
                k, _, v = part.partition("=")
                if k == "route":
                    route = percent_decode(v.replace("+", " "))
        items = [r for r in self.s.requests if route is None or r["route"] == route]
        return {"requests": items}

    def clear_requests(self):
        self.s.requests.clear()
        return {}

    def add_faults(self, body):
        specs = body.get("faults", [body]) if "faults" in body else [body]
        faults = [Fault(fault_def) for fault_def in specs]
        self.s.faults.extend(faults)
        return {"faults": [f.fault_def for f in self.s.faults]}

    def clear_faults(self):
        self.s.faults.clear()
        return {}

    def set_config(self, body):
        self.only(body, DEFAULT_CONFIG)
        for k, v in body.items():
            if type(v) is not type(DEFAULT_CONFIG[k]):
                raise ApiError(400, "config `%s` must be of type %s" % (k, type(DEFAULT_CONFIG[k]).__name__))
            self.s.config[k] = v
        return self.s.config

    def seed_account(self, body):
        """Creates an account without the client: from credentials (the fake
        computes the verifier, version 1 or 2) or from a ready salt/verifier."""
        self.only(body, {"email", "password", "secret_key", "srp_version", "srp_salt", "srp_verifier",
                         "account_id", "muk_salt", "kdf_params", "wrapped_account_key", "wrap_nonce",
                         "public_key", "device_id", "device_name"})
        email = body.get("email")
        if not isinstance(email, str) or srp.srp_identity(email) == "":
            raise ApiError(400, "`email` is required")
        if self.s.account_by_email(email) is not None:
            raise ApiError(409, "Account already exists")
        version = body.get("srp_version", 2)
        if "srp_verifier" in body:
            salt_b64, verifier_b64 = body.get("srp_salt"), body["srp_verifier"]
            if not isinstance(salt_b64, str):
                raise ApiError(400, "`srp_salt` is required with `srp_verifier`")
        else:
            if "password" not in body or "secret_key" not in body:
                raise ApiError(400, "give `password` and `secret_key`, or `srp_salt` and `srp_verifier`")
            salt = base64.b64decode(body["srp_salt"]) if "srp_salt" in body else secrets.token_bytes(16)
            try:
                v = srp.compute_verifier(email, body["password"], body["secret_key"], salt, version)
            except srp.SrpError as e:
                raise ApiError(400, str(e))
            salt_b64, verifier_b64 = srp.b64encode(salt), srp.b64encode(v)
        acct = self.s.create_account(
            email, body.get("account_id", str(uuid.uuid4())), salt_b64, verifier_b64, version,
            body.get("muk_salt", srp.b64encode(secrets.token_bytes(16))),
            body.get("kdf_params", {"m_cost": 65536, "t_cost": 3, "p_cost": 4}),
            body.get("wrapped_account_key", srp.b64encode(secrets.token_bytes(48))),
            body.get("wrap_nonce", srp.b64encode(secrets.token_bytes(12))))
        acct["public_key"] = body.get("public_key")
        if "device_id" in body:
            self.s.trust_device(acct, body["device_id"], body.get("device_name", "seeded device"))
        return {k: v for k, v in acct.items() if k != "devices"}

    def issue_tokens(self, body):
        self.only(body, {"email", "device_id", "device_name"})
        acct = self.account(body)
        device_id = body.get("device_id", str(uuid.uuid4()))
        self.s.trust_device(acct, device_id, body.get("device_name", "test device"))
        access, refresh = self.s.issue_tokens(acct, device_id)
        return {"token": access, "refresh_token": refresh, "device_id": device_id,
                "account_id": acct["account_id"]}

    def expire_tokens(self, body):
        """Forgets access tokens (and refresh tokens with "refresh": true) of
        one account, or of every account without "email"."""
        self.only(body, {"email", "refresh"})
        aid = self.account(body)["account_id"] if "email" in body else None
        tables = [self.s.access_tokens] + ([self.s.refresh_tokens] if body.get("refresh") else [])
        dropped = 0
        for table in tables:
            for tok in [t for t, r in table.items() if aid is None or r["account_id"] == aid]:
                del table[tok]
                dropped += 1
        return {"dropped": dropped}

    def set_vault(self, body):
        """Stores a server copy as another device would; without "revision"
        the revision goes up by one."""
        self.only(body, {"email", "nonce", "ciphertext", "wrapped_account_key", "wrap_nonce",
                         "muk_salt", "kdf_params", "revision", "public_key"})
        acct = self.account(body)
        for k in ("wrapped_account_key", "wrap_nonce", "muk_salt", "kdf_params", "public_key"):
            if k in body:
                acct[k] = body[k]
        v = acct["vault"]
        v["nonce"] = body.get("nonce", v["nonce"])
        v["ciphertext"] = body.get("ciphertext", v["ciphertext"])
        v["revision"] = body.get("revision", v["revision"] + 1)
        return Api.vault_json(acct)

    def seed_inbox(self, body):
        self.only(body, {"email", "item"})
        acct = self.account(body)
        created = now_s()
        item = {"id": str(uuid.uuid4()), "sender_email": "sender@example.test",
                "encrypted_payload": "cGF5bG9hZA==", "wrapped_key": "d3JhcHBlZA==",
                "wrapped_key_nonce": "bm9uY2U=", "ephemeral_pub": "ZXBoZW1lcmFs",
                "permissions": {"can_view": True, "can_edit": False, "can_reshare": False,
                                "show_password": True},
                "item_type": "Entry", "created_at": created, "expires_at": None}
        extra = body.get("item", {})
        unknown = set(extra) - set(item)
        if unknown:
            raise ApiError(400, "unknown item member(s): %s" % ", ".join(sorted(unknown)))
        item.update(extra)
        self.s.inbox_seq += 1
        self.s.inbox.append({"seq": self.s.inbox_seq, "recipient_account_id": acct["account_id"],
                             "claimed": False, "item": item})
        return item

    def shutdown(self):
        threading.Thread(target=self.stop, daemon=True).start()
        return {}


# ---------------------------------------------------------------------------
# HTTP


class FakeCloudHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeCloud/1"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("fake_cloud: %s\n" % (fmt % args))

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def do_PATCH(self):
        self.dispatch()

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = bytearray()
            while True:
                line = self.rfile.readline(65537)
                size = int(line.split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += self.rfile.read(size)
                self.rfile.readline(65537)
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        return self.rfile.read(int(length))

    def send_reply(self, reply, truncate=False):
        data, ctype = reply.encoded()
        self.send_response(reply.status)
        no_body = reply.status < 200 or reply.status in (204, 304)
        if ctype and not no_body and data:
            self.send_header("Content-Type", ctype)
        for k, v in reply.headers:
            self.send_header(k, v)
        if no_body:
            data = b""
        self.send_header("Content-Length", str(len(data) + (64 if truncate else 0)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
        if truncate:
            self.hang_up()

    def hang_up(self):
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def dispatch(self):
        state = self.server.state
        # self.path has leading slashes collapsed; routes and the log use the
        # request target as sent.
        words = self.requestline.split()
        target = words[1] if len(words) >= 2 else self.path
        path, qmark, query = target.partition("?")
        query = query if qmark else None
        try:
            raw_body = self.read_body()
        except (ValueError, OSError):
            self.send_reply(Reply(400, {"error": "unreadable request body"}))
            self.close_connection = True
            return
        if path.startswith("/__control/"):
            try:
                reply = self.server.control.handle(self.command, path, query, raw_body)
            except ApiError as e:
                reply = Reply(e.status, e.body())
            self.send_reply(reply)
            return

        route, params, other_method = match_route(self.command, path)
        route_key = "%s %s" % (route[0], route[1]) if route else None
        blob_route = route is not None and route[3] == "blob"
        with state.lock:
            state.request_seq += 1
            entry = {
                "seq": state.request_seq, "method": self.command, "path": target,
                "route": route_key, "headers": [[k, v] for k, v in self.headers.items()],
                "body": raw_body.decode("utf-8", errors="replace") if not blob_route else None,
                "body_size": len(raw_body),
                "body_sha256": hashlib.sha256(raw_body).hexdigest(),
                "status": None, "fault": False,
            }
            state.requests.append(entry)
        fault = state.take_fault(route_key) if route_key else None
        if fault is not None:
            entry["fault"] = True
            if fault.hold:
                with state.lock:
                    holds = state.holds
                    entry["held"] = True
                holds.wait(HOLD_LIMIT_S)
            if fault.delay_ms:
                time.sleep(fault.delay_ms / 1000.0)
            if fault.answers_itself() and not fault.apply:
                self.answer_fault(fault, entry)
                return
        if route is None:
            if other_method:
                reply = Reply(405, {"error": "method %s not allowed on %s" % (self.command, path)})
            else:
                reply = Reply(404, {"error": "no route for %s %s" % (self.command, path)})
        else:
            reply = self.run_handler(route, route_key, params, query, raw_body, fault)
        if fault is not None and fault.apply:
            if fault.answers_itself():
                self.answer_fault(fault, entry)
                return
            reply = self.edit_reply(reply, fault)
        entry["status"] = reply.status
        self.send_reply(reply)

    def answer_fault(self, fault, entry):
        if fault.drop:
            entry["status"] = "dropped"
            self.hang_up()
            return
        reply = fault.injected_reply()
        entry["status"] = reply.status
        self.send_reply(reply, truncate=fault.truncate)

    @staticmethod
    def edit_reply(reply, fault):
        if not isinstance(reply.body, dict):
            return reply
        body = dict(reply.body)
        for k in fault.remove:
            body.pop(k, None)
        body.update(fault.merge or {})
        return Reply(reply.status, body, reply.content_type, reply.headers)

    def run_handler(self, route, route_key, params, query, raw_body, fault):
        state = self.server.state
        api = self.server.api
        ctx = Ctx(self, route, params, query, raw_body)
        try:
            with state.lock:
                if query is not None and route_key not in QUERY_ROUTES:
                    raise ApiError(400, "this route takes no query")
                auth = self.headers.get("Authorization")
                if route[3] == "none" and auth is not None:
                    raise ApiError(400, "this request must not carry an Authorization header")
                if route[3] == "bearer":
                    if auth is None or not auth.startswith("Bearer "):
                        raise ApiError(401, "missing bearer token")
                    rec = state.access_tokens.get(auth[len("Bearer "):])
                    if rec is None:
                        raise ApiError(401, "invalid token")
                    ctx.account = state.accounts[rec["account_id"]]
                    ctx.device_id = rec["device_id"]
                if fault is not None:
                    ctx.force_conflict = fault.conflict
                    if fault.bump_revision and ctx.account is not None:
                        ctx.account["vault"]["revision"] += 1
                return getattr(api, route[2])(ctx)
        except ApiError as e:
            return Reply(e.status, e.body())


class FakeCloudServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port=0, verbose=False):
        super().__init__(("127.0.0.1", port), FakeCloudHandler)
        self.verbose = verbose
        self.state = CloudState()
        self.api = Api(self.state, self.base_url)
        self.control = Control(self.state, self.api, self.shutdown)

    @property
    def port(self):
        return self.server_address[1]

    def base_url(self):
        return "http://127.0.0.1:%d" % self.port


def main(argv=None):
    parser = argparse.ArgumentParser(description="Fake cloud service for API client tests")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--verbose", action="store_true", help="log each request to stderr")
    parser.add_argument("--no-stdin-watch", action="store_true",
                        help="keep running when stdin closes (for manual runs)")
    args = parser.parse_args(argv)

    server = FakeCloudServer(args.port, args.verbose)
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    if not args.no_stdin_watch:
        def watch_stdin():
            # Raw reads: a buffered reader's lock held by this daemon thread
            # would abort interpreter shutdown.
            try:
                while os.read(0, 4096):
                    pass
            except OSError:
                pass
            stop.set()
        threading.Thread(target=watch_stdin, daemon=True).start()
    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    serving.start()
    sys.stdout.write("PORT %d\n" % server.port)
    sys.stdout.flush()
    # The control route "shutdown" stops serve_forever; watch for that too.
    while not stop.wait(0.2):
        if not serving.is_alive():
            break
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
