"""An independent framing peer: drives the host the way a browser does,
one request at a time over the pipes, and checks each reply with Python's
own struct and json modules.

usage: framing_peer.py HOST_PROGRAM DATA_DIR
Exits 0 when every check holds; prints the failures otherwise."""

import json
import signal
import os
import struct
import subprocess
import sys

# A host that keeps a reply back would hang us: give up instead.
signal.alarm(60)

host, data_dir = sys.argv[1], sys.argv[2]
env = {"PEMBERDAX_TEST_DATA_DIR": data_dir, "HOME": data_dir, "PATH": "/usr/bin:/bin"}
failures = []


def check(what, ok):
    if not ok:
        failures.append(what)


def send(proc, payload, split=None):
    data = struct.pack("<I", len(payload)) + payload
    if split:
        for i in range(0, len(data), split):
            proc.stdin.write(data[i:i + split])
            proc.stdin.flush()
    else:
        proc.stdin.write(data)
        proc.stdin.flush()


def read_exact(stream, n):
    out = b""
    while len(out) < n:
        chunk = stream.read(n - len(out))
        if not chunk:
            raise EOFError("host closed its output after %d of %d bytes" % (len(out), n))
        out += chunk
    return out


def receive(proc):
    (n,) = struct.unpack("<I", read_exact(proc.stdout, 4))
    check("reply of %d bytes is within the browser's limit" % n, n <= 1024 * 1024)
    text = read_exact(proc.stdout, n)
    pairs = json.loads(text, object_pairs_hook=lambda kv: kv)
    return text, pairs


proc = subprocess.Popen([host, "--ignored", "chrome-extension://x/"], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, env=env, bufsize=0)

# One message at a time: each reply must come before the next request is
# sent, so nothing may sit in an output buffer.
send(proc, b'{"action":"ping","id":41}')
text, pairs = receive(proc)
check("ping reply bytes: %r" % text,
      text == b'{"id":41,"ok":true,"data":{"bridgePort":37421,"host":"com.pemberdax.bridge"}}')

send(proc, json.dumps([42, "ping"]).encode(), split=1)
text, pairs = receive(proc)
check("array form, sent byte by byte: %r" % text, [k for k, _ in pairs] == ["id", "ok", "data"] and pairs[0][1] == 42)

send(proc, json.dumps({"id": 43, "action": "nope"}).encode(), split=3)
text, pairs = receive(proc)
check("unknown action: %r" % text, pairs == [("id", 43), ("ok", False), ("error", "unknown action: nope")])

exact = b'{"id":44,"action":"ping"}'
exact = exact + b" " * (1024 * 1024 - len(exact))
send(proc, exact)
text, pairs = receive(proc)
check("1 MiB request answered: %r" % text[:40], dict(pairs).get("id") == 44)

send(proc, exact + b" ")
text, pairs = receive(proc)
check("oversized request refused: %r" % text, pairs == [("id", 0), ("ok", False), ("error", "message too large")])

send(proc, json.dumps({"id": 45, "action": "bridgeToken"}).encode())
text, pairs = receive(proc)
token = dict(dict(pairs)["data"])["token"]
with open(os.path.join(data_dir, "bridge-token")) as f:
    check("token matches the file", f.read() == token)

# Three requests in one write come back as three replies, in order.
burst = b"".join(struct.pack("<I", len(m)) + m for m in
                 [b'{"id":46,"action":"ping"}', b"[47,\"ping\"]", b'{"id":48,"action":"x"}'])
proc.stdin.write(burst)
proc.stdin.flush()
ids = [dict(receive(proc)[1])["id"] for _ in range(3)]
check("replies in order: %r" % ids, ids == [46, 47, 48])

proc.stdin.close()
rest = proc.stdout.read()
check("nothing after the last reply: %r" % rest[:40], rest == b"")
check("exit code 0 at end of input", proc.wait(timeout=30) == 0)

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
