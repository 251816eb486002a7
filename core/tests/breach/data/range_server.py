#!/usr/bin/python3
"""A stand-in for the password range service, for the breach-check tests.

usage: range_server.py CONFIG.json LOG.jsonl

CONFIG: {"replies": [{"password": ..., "status": 200, "body": ..., "silent": false,
                      "headers": {...}, "repeat": 1}],
         "tls": {"cert": PEM, "key": PEM}}     (tls optional)
The prefix of each reply is computed here with hashlib, independently of the
client. In "body", {suffix} and {suffix_lower} stand for the password's
35-character suffix. A prefix nobody configured gets an empty 200 reply.
Every request is logged as one JSON line. Prints "PORT <n>" once listening
and exits when its stdin closes.
"""
import hashlib
import http.server
import json
import os
import ssl
import sys
import threading
import time

config = json.load(open(sys.argv[1], encoding="utf-8"))
log = open(sys.argv[2], "a", encoding="utf-8")
log_lock = threading.Lock()

replies = {}
for r in config.get("replies", []):
    digest = hashlib.sha1(r["password"].encode("utf-8")).hexdigest().upper()
    r = dict(r)
    r["prefix"], r["suffix"] = digest[:5], digest[5:]
    replies[r["prefix"]] = r


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        prefix = self.path[len("/range/"):] if self.path.startswith("/range/") else None
        reply = replies.get(prefix)
        with log_lock:
            log.write(json.dumps({
                "path": self.path,
                "password": reply["password"] if reply else None,
                "add_padding": self.headers.get("Add-Padding"),
                "user_agent": self.headers.get("User-Agent"),
            }, sort_keys=True) + "\n")
            log.flush()
        if reply and reply.get("silent"):
            time.sleep(3600)  # never answers; the client's time-out ends it
            return
        status = reply.get("status", 200) if reply else 200
        body = ""
        if reply:
            body = reply.get("body", "").replace("{suffix}", reply["suffix"]) \
                                        .replace("{suffix_lower}", reply["suffix"].lower())
        data = (body * reply.get("repeat", 1) if reply else body).encode("utf-8")
        self.send_response(status)
        for k, v in (reply or {}).get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


server = Server(("127.0.0.1", 0), Handler)
if "tls" in config:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(config["tls"]["cert"], config["tls"]["key"])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
print("PORT %d" % server.server_address[1], flush=True)
# The test holds our stdin open while it needs us; end of file means stop.
while os.read(0, 4096):
    pass
