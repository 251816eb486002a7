"""After a lock and after a logout the harness's memory holds none of the
secrets a page and an extension handed it or were shown: the master
password, entry passwords (long ones on the heap, short ones inside string
objects), a variable's value, the Recovery Kit's page written with the
master password and, once signed out, the Secret Key. The
attack is another process reading /proc/PID/mem; this test is that process.
The harness is driven over HTTP as a page in a browser drives it (argument
texts as JSON text), with the fake cloud service as the cloud, the bridge's
extension look-up and a trusted agent's run before the lock.

Usage: memory_test.py HARNESS SOURCE_DIR
"""

import json
import os
import re
import secrets
import signal
import string
import subprocess
import sys
import tempfile
import time
import urllib.request

HARNESS, SOURCE_DIR = sys.argv[1], sys.argv[2]
# Set to see where each copy lies, with the bytes around it.
WHERE = os.environ.get("PDX_MEMORY_WHERE") == "1"
FAILS = []


def random_text(n):
    alphabet = string.ascii_letters + string.digits
    return "".join(secrets.choice(alphabet) for _ in range(n))


# Fresh for each run, so nothing else in the process can hold them.
MASTER = "Mp-" + random_text(21)
LONG_PASSWORD = "Lp-" + random_text(25)
SHORT_PASSWORD = "Sp-" + random_text(9)  # 12 bytes: inside a string object
ENV_VALUE = "Ev-" + random_text(19)
AGENT_ID = "5a0d3c1e-7f2b-4e9a-b6c8-1d2e3f4a5b6c"
AGENT_TOKEN = random_text(64)


def scan(pid, needles):
    """Copies of each needle in every readable mapping of `pid`, read with
    the process stopped: a thread that moves a record while the scan runs
    could otherwise carry it from a part not yet read to one already read."""
    os.kill(pid, signal.SIGSTOP)
    try:
        return scan_stopped(pid, needles)
    finally:
        os.kill(pid, signal.SIGCONT)


def scan_stopped(pid, needles):
    counts = {name: 0 for name in needles}
    longest = max(len(v) for v in needles.values())
    chunk = 1 << 20
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            if fields[1][0] != "r" or line.rstrip().endswith(("[vvar]", "[vsyscall]")):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            carried = b""
            at = start
            while at < end:
                try:
                    data = os.pread(mem.fileno(), min(chunk, end - at), at)
                except OSError:
                    break
                if not data:
                    break
                block = carried + data
                for name, needle in needles.items():
                    # Only hits that end in the new bytes: none counted twice.
                    pos = block.find(needle)
                    while pos >= 0:
                        if pos + len(needle) > len(carried):
                            counts[name] += 1
                            if WHERE:
                                around = block[max(0, pos - 64):pos + len(needle) + 64]
                                shown = "".join(chr(c) if 32 <= c < 127 else "." for c in around)
                                print(f"  {name} at {at - len(carried) + pos:x} in {fields[0]} {' '.join(fields[5:])}"
                                      f"\n    [{shown}]")
                        pos = block.find(needle, pos + 1)
                carried = block[-(longest - 1):]
                at += len(data)
    return counts


def control(cloud, method, name, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"{cloud}/__control/{name}", data, {"Content-Type": "application/json"},
                                 method=method)
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


def uploads(cloud):
    return [r for r in control(cloud, "GET", "requests")["requests"] if r["route"] == "PUT /api/vault"]


def wait_until(condition, seconds=30):
    """Polls `condition` until it holds or `seconds` have passed."""
    deadline = time.monotonic() + seconds
    while True:
        if condition():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)


def expect(what, ok, detail=""):
    if not ok:
        FAILS.append(what)
        print(f"FAIL: {what} {detail}")


class Harness:
    def __init__(self, cloud, data_dir):
        self.proc = subprocess.Popen(
            [HARNESS, "--cloud-url", cloud, "--bridge", "--data-dir", data_dir],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        self.url = self.bridge = None
        for line in self.proc.stdout:
            if m := re.match(r"harness: bridge listening on (\S+)", line):
                self.bridge = m.group(1)
            if m := re.match(r"harness: listening on (\S+)", line):
                self.url = m.group(1)
                break
        assert self.url and self.bridge, "the harness did not start"

    def invoke(self, name, args):
        body = json.dumps({"name": name, "args": args}).encode()
        req = urllib.request.Request(self.url + "/invoke", body, {"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            reply = json.loads(r.read())
        expect(name, reply.get("ok"), str(reply.get("error")))
        return reply.get("value")

    def bridge_call(self, method, path, token, body=None):
        data = json.dumps(body).encode() if body is not None else None
        headers = {"Authorization": "Bearer " + token}
        if data is not None:
            headers["Content-Type"] = "application/json"
        req = urllib.request.Request(self.bridge + path, data, headers, method=method)
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read())


def main():
    work = tempfile.mkdtemp(prefix="pdx-memory-")
    data_dir = os.path.join(work, "data")
    os.makedirs(data_dir, mode=0o700)
    # A trusted agent, as an earlier run left it: its requests run at once.
    with open(os.path.join(data_dir, "agents-registry.json"), "w") as f:
        json.dump([{"agent_id": AGENT_ID, "agent_name": "Deploy helper", "agent_token": AGENT_TOKEN,
                    "approved_at": 1767225600}], f)
    with open(os.path.join(data_dir, "trusted-agents.json"), "w") as f:
        json.dump([AGENT_ID], f)

    fake = subprocess.Popen([sys.executable, os.path.join(SOURCE_DIR, "core/tests/cloud/fake_cloud/fake_cloud.py")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    cloud = "http://127.0.0.1:" + fake.stdout.readline().split()[1]
    h = Harness(cloud, data_dir)
    try:
        run(h, cloud, work)
    finally:
        h.proc.terminate()
        h.proc.wait()
        fake.stdin.close()
        fake.wait()
    if FAILS:
        print(f"{len(FAILS)} failed")
        sys.exit(1)
    print("ok")


def entry(i):
    return {"id": f"00000000-0000-4000-8000-{i:012}", "vault_id": "personal", "name": f"Site {i}",
            "category": "Login", "username": "user", "password": LONG_PASSWORD if i % 2 == 0 else SHORT_PASSWORD,
            "url": "https://example.com", "notes": None, "favorite": False, "updated_at": "2026-01-01T00:00:00Z",
            "history": []}


def run(h, cloud, work):
    needles = {"master password": MASTER, "Secret Key": None, "long entry password": LONG_PASSWORD,
               "short entry password": SHORT_PASSWORD, "environment value": ENV_VALUE}
    email = "memory@example.com"
    vault_path = os.path.join(work, "cloud-vault.db")
    secret_key = h.invoke("generate_secret_key_cmd", {})
    needles["Secret Key"] = secret_key
    # The Recovery Kit's lines, as its page holds them.
    needles["kit's Secret Key line"] = "<dt>Secret Key</dt><dd>" + secret_key + "</dd>"
    needles["kit's password line"] = "<dt>Master password</dt><dd>" + MASTER + "</dd>"
    needles = {k: v.encode() for k, v in needles.items()}
    # "Download Recovery Kit" at sign-up, with the master password in it; the
    # account is made with a Recovery Kit item that holds it too.
    kit = os.path.join(work, "recovery-kit.html")
    h.invoke("export_recovery_kit_cmd", {"path": kit, "email": email, "secretKey": secret_key, "serverUrl": cloud,
                                         "includePassword": True, "password": MASTER, "overwrite": True})
    with open(kit, "rb") as f:
        written = f.read()
    expect("the kit holds its lines", needles["kit's Secret Key line"] in written and
           needles["kit's password line"] in written)
    h.invoke("register_user_cmd", {"email": email, "password": MASTER, "secretKey": secret_key, "serverUrl": cloud,
                                   "vaultPath": vault_path, "saveRecoveryKit": True,
                                   "includeMasterPasswordInRecovery": True})

    # The page adds 40 entries and saves; a variable gets its value.
    view = h.invoke("get_unlocked_vault_cmd", {})
    view["entries"].extend(entry(i) for i in range(40))
    h.invoke("save_vault_cmd", {"vault": view})
    ctx = h.invoke("list_project_environments_cmd", {})["session_context"]
    created = h.invoke("mutate_project_environment_cmd",
                       {"input": {"operation": "create", "name": "Staging"}, "expectedSession": ctx})
    env_id = created["environment_id"]
    h.invoke("mutate_project_environment_cmd",
             {"input": {"operation": "set", "id": env_id, "name": "API_TOKEN", "value": ENV_VALUE, "masked": True},
              "expectedSession": ctx})

    # Locked, opened again from the file, looked at and revealed.
    h.invoke("lock_vault_cmd", {})
    h.invoke("unlock_vault_cmd", {"path": vault_path, "email": email, "password": MASTER})
    h.invoke("get_unlocked_vault_cmd", {})
    ctx = h.invoke("list_project_environments_cmd", {})["session_context"]
    h.invoke("reveal_environment_variable_cmd", {"id": env_id, "name": "API_TOKEN", "expectedSession": ctx})

    # The extension's look-up hands out every password of the site.
    token = h.invoke("get_bridge_token_cmd", {})
    logins = h.bridge_call("GET", "/entries?origin=https%3A%2F%2Fexample.com", token)
    expect("extension look-up", {e["password"] for e in logins} == {LONG_PASSWORD, SHORT_PASSWORD}, str(len(logins)))
    # The trusted agent's run gets a short password by the entry and by a
    # reference; what it prints comes back redacted.
    filed = h.bridge_call("POST", "/agent/request", AGENT_TOKEN,
                          {"agent_id": AGENT_ID, "command": "printenv", "args": ["QUARN_PASSWORD", "DB_PASSWORD"],
                           "entry_ref": "Site 1", "extra_env": {"DB_PASSWORD": "quarn://personal/Site%203"}})
    run_status = h.bridge_call("GET", f"/agent/request/{filed['request_id']}/status", AGENT_TOKEN)
    expect("agent run", run_status.get("status") == "finished" and
           run_status["result"]["stdout"] == "[REDACTED]\n[REDACTED]\n", json.dumps(run_status))

    # The scan sees what is there: the open vault's records (the Recovery Kit
    # item among them, with the master password in it), and the Secret Key
    # the signed-in session keeps.
    seen = scan(h.proc.pid, needles)
    print("copies while open: " + ", ".join(f"{k} {v}" for k, v in seen.items()))
    for kind in ("master password", "Secret Key", "long entry password", "short entry password", "environment value"):
        expect(f"the scan finds the {kind} while the vault is open", seen[kind] >= 1)

    # A sync pass under way when the vault locks: the cloud holds its upload
    # back until the lock has come, so the pass ends dropped.
    control(cloud, "DELETE", "requests")
    control(cloud, "POST", "faults", {"route": "PUT /api/vault", "delay_ms": 1000})
    h.invoke("mutate_project_environment_cmd",
             {"input": {"operation": "set", "id": env_id, "name": "REGION", "value": "eu-west-1", "masked": False},
              "expectedSession": ctx})
    expect("an upload under way", wait_until(lambda: uploads(cloud)), "no upload")
    h.invoke("lock_vault_cmd", {})
    expect("the upload answered", wait_until(lambda: all(r["status"] is not None for r in uploads(cloud))))
    # The pass is done once it has let go of its copies; without the wipe
    # they stay for good. A locked session keeps its sign-in and so the
    # account's Secret Key.
    expect_none_left(h, needles, "after lock", kept="Secret Key")

    # The extension opens the vault with the master password through the
    # bridge, and it is locked again: once the work the unlock started has
    # ended, nothing of it is left.
    opened = h.bridge_call("POST", "/unlock", token, {"password": MASTER})
    expect("bridge unlock", opened.get("unlocked") is True, str(opened))
    h.invoke("lock_vault_cmd", {})
    expect_none_left(h, needles, "after a bridge unlock and lock", kept="Secret Key")

    h.invoke("logout_cmd", {})
    expect_none_left(h, needles, "after logout")


def expect_none_left(h, needles, when, kept=None):
    """No copy of any needle but `kept`, once work still under way has let go
    of what it holds (polled, within a bound)."""
    counts = {}

    def nothing_left():
        counts.update(scan(h.proc.pid, needles))
        return all(n == 0 for kind, n in counts.items() if kind != kept)

    wait_until(nothing_left)
    print(f"copies {when}: " + ", ".join(f"{k} {v}" for k, v in counts.items()))
    for kind, n in counts.items():
        if kind != kept:
            expect(f"no {kind} {when}", n == 0, str(n))


if __name__ == "__main__":
    main()
