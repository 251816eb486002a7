"""Two copies of one entry changed at once keep both changes. Two harnesses
are two devices of one account on the fake cloud service; each is driven
over HTTP as its page drives it (views named by a holder, saves naming the
copy they were made from).

- Device B changes the passwords of five entries and syncs; device A, from
  a copy read before, stars one, moves one, restores an older version of
  one, deletes one and edits another field of one, then syncs; B syncs.
- Two windows of A change different fields of one entry.
- A's page stars an entry in a copy older than a sync that brought B's new
  password for it.
- Saves from copies the back end no longer knows (a window's own old copy
  after many other views, an anonymous one, none named, one from before a
  lock) never take a stale record back.

After the syncs each device, and a third one that signs in at the end,
holds what is expected. Usage: two_copies_test.py HARNESS SOURCE_DIR
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from fake_cloud_calls import control, uploads, wait_until

HARNESS, SOURCE_DIR = sys.argv[1], sys.argv[2]
FAILS = []
EMAIL = "two-copies@example.com"
MASTER = "Two-Copies-Master-7"
NOW = "2026-03-01T10:00:00Z"


def expect(what, ok, detail=""):
    if not ok:
        FAILS.append(what)
        print(f"FAIL: {what} {detail}")


class Harness:
    def __init__(self, name, cloud, data_dir):
        self.name = name
        self.proc = subprocess.Popen([HARNESS, "--cloud-url", cloud, "--data-dir", data_dir],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.url = None
        for line in self.proc.stdout:
            if m := re.match(r"harness: listening on (\S+)", line):
                self.url = m.group(1)
                break
        assert self.url, f"harness {name} did not start"
        self.events = []
        self.events_lock = threading.Lock()
        threading.Thread(target=self.listen, daemon=True).start()
        expect(f"{name}: event stream open", wait_until(lambda: self.listening, 30))

    listening = False

    def listen(self):
        with urllib.request.urlopen(self.url + "/events", timeout=600) as stream:
            self.listening = True
            for raw in stream:
                line = raw.decode().rstrip("\n")
                if line.startswith("data: "):
                    with self.events_lock:
                        self.events.append(json.loads(line[len("data: "):]))

    def merged_names(self):
        with self.events_lock:
            found = [e["payload"] for e in self.events if e["event"] == "entries-merged"]
        return sorted(n["name"] for p in found for n in p["entries"])

    def call(self, name, args):
        body = json.dumps({"name": name, "args": args}).encode()
        req = urllib.request.Request(self.url + "/invoke", body, {"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=120) as r:
            return json.loads(r.read())

    def invoke(self, name, args):
        reply = self.call(name, args)
        expect(f"{self.name}: {name}", reply.get("ok"), str(reply.get("error")))
        return reply.get("value")

    def view(self, holder=None):
        return self.invoke("get_unlocked_vault_cmd", {"holder": holder} if holder else {})

    def save(self, view, base=None, holder=None):
        args = {"vault": view}
        if base is not None:
            args["base"] = base
        if holder is not None:
            args["holder"] = holder
        return self.call("save_vault_cmd", args)

    def sync(self, cloud):
        return self.invoke("sync_vault_cmd", {"email": EMAIL, "serverUrl": cloud})

    def new_passwords(self, cloud, passwords):
        """This device's page changes passwords (by entry key) and syncs."""
        copy = self.view("page")
        for k, password in passwords.items():
            touch(by_id(copy, ID[k]))["password"] = password
        expect(f"{self.name}: save", self.save(copy, copy["view_mark"], "page").get("ok"))
        self.sync(cloud)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def by_id(view, entry_id):
    return next((e for e in view["entries"] if e["id"] == entry_id), None)


def entry(key, password, history=()):
    return {"id": f"00000000-0000-4000-8000-{key:012}", "vault_id": "personal", "name": f"Site {key}",
            "category": "Login", "username": "user", "password": password, "url": f"https://site{key}.example",
            "notes": None, "favorite": False, "updated_at": NOW, "history": list(history)}


STAR, MOVE, RESTORE, DELETE, EDIT, WINDOWS, STALE, OWN, ANON = range(1, 10)
ID = {k: f"00000000-0000-4000-8000-{k:012}" for k in range(1, 10)}
OLD_VERSION = {"timestamp": "2026-01-01T00:00:00Z", "name": "Site 3 (old)", "username": "user",
               "password": "the old password", "secret_key": None, "totp_secret": None, "url": None, "notes": None,
               "category": "Login", "favorite": False, "identity": None}


def now_iso():
    """A page's edit time: now, as the page stamps its edits."""
    t = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + f".{int((t % 1) * 1000):03d}Z"


def touch(e):
    e["updated_at"] = now_iso()
    return e


def password_history(e):
    return [s.get("password") for s in e.get("history") or []]


def run(cloud, work):
    a = Harness("A", cloud, os.path.join(work, "a"))
    b = c = None
    try:
        secret_key = a.invoke("generate_secret_key_cmd", {})
        a.invoke("register_user_cmd", {"email": EMAIL, "password": MASTER, "secretKey": secret_key,
                                       "serverUrl": cloud, "vaultPath": os.path.join(work, "a", "vault.db"),
                                       "saveRecoveryKit": False, "includeMasterPasswordInRecovery": False})
        first = a.view("setup")
        first["vaults"].append({"id": "work", "name": "Work", "kind": "work", "updated_at": NOW, "deleted_at": None})
        for k in ID:
            first["entries"].append(entry(k, f"first {k}", [OLD_VERSION] if k == RESTORE else []))
        saved = a.save(first, first["view_mark"], "setup")
        expect("A: the set-up save", saved.get("ok"), str(saved))
        a.sync(cloud)

        b = Harness("B", cloud, os.path.join(work, "b"))
        b.invoke("login_and_sync_vault_cmd", {"email": EMAIL, "password": MASTER, "secretKey": secret_key,
                                              "serverUrl": cloud, "path": os.path.join(work, "b", "vault.db")})

        # ---- two devices ----
        a_copy = a.view("a-page")  # read before B's change
        b.new_passwords(cloud, {k: f"from B {k}" for k in (STAR, MOVE, RESTORE, DELETE, EDIT)})

        control(cloud, "DELETE", "requests")
        touch(by_id(a_copy, ID[STAR]))["favorite"] = True
        touch(by_id(a_copy, ID[MOVE]))["vault_id"] = "work"
        restored = by_id(a_copy, ID[RESTORE])
        current = {k: restored.get(k) for k in OLD_VERSION if k != "timestamp"}
        current["timestamp"] = restored["updated_at"]
        restored.update({k: v for k, v in OLD_VERSION.items() if k != "timestamp"})
        restored["history"] = [current] + restored["history"]
        touch(restored)
        deleted = by_id(a_copy, ID[DELETE])
        # As the page deletes: a tombstone that keeps the name and no secret.
        deleted.update({"username": None, "password": None, "secret_key": None, "totp_secret": None, "url": None,
                        "notes": None, "identity": None, "history": [], "deleted_at": now_iso()})
        touch(deleted)
        touch(by_id(a_copy, ID[EDIT]))["username"] = "new user on A"
        expect("A: save from the older copy", a.save(a_copy, a_copy["view_mark"], "a-page").get("ok"))
        a.sync(cloud)
        # A's upload met B's: the merge of the two devices' versions ran.
        statuses = [r["status"] for r in uploads(cloud)]
        expect("A's first upload conflicted", statuses[:1] == [409], str(statuses))
        b.sync(cloud)

        def two_devices(view, who):
            star, move, rest, dele, edit = (by_id(view, ID[k]) for k in (STAR, MOVE, RESTORE, DELETE, EDIT))
            expect(f"{who}: the star and B's password", star["favorite"] and star["password"] == f"from B {STAR}",
                   json.dumps(star))
            expect(f"{who}: the move and B's password",
                   move["vault_id"] == "work" and move["password"] == f"from B {MOVE}", json.dumps(move))
            expect(f"{who}: the later restore wins, B's password in the history",
                   rest["password"] == "the old password" and f"from B {RESTORE}" in password_history(rest),
                   json.dumps(rest))
            expect(f"{who}: the delete does not erase B's edit",
                   not dele.get("deleted_at") and dele["password"] == f"from B {DELETE}", json.dumps(dele))
            expect(f"{who}: the other field and B's password",
                   edit["username"] == "new user on A" and edit["password"] == f"from B {EDIT}", json.dumps(edit))

        two_devices(a.view(), "A")
        two_devices(b.view(), "B")
        # Once, by their names as merged.
        told = sorted(["Site 1", "Site 2", "Site 3 (old)", "Site 4", "Site 5"])
        expect("A is told which entries changed on two devices",
               wait_until(lambda: a.merged_names() == told, 30), str(a.merged_names()))
        expect("B was told of nothing", b.merged_names() == [], str(b.merged_names()))

        # ---- two windows of A ----
        one, two = a.view("window-1"), a.view("window-2")
        touch(by_id(one, ID[WINDOWS]))["username"] = "from window 1"
        touch(by_id(two, ID[WINDOWS]))["password"] = "from window 2"
        expect("window 1 saves", a.save(one, one["view_mark"], "window-1").get("ok"))
        expect("window 2 saves", a.save(two, two["view_mark"], "window-2").get("ok"))
        a.sync(cloud)
        b.sync(cloud)
        for who, h in (("A", a), ("B", b)):
            w = by_id(h.view(), ID[WINDOWS])
            expect(f"{who}: both windows' fields", w["username"] == "from window 1" and w["password"] == "from window 2",
                   json.dumps(w))

        # ---- a star on a copy older than a sync ----
        older = a.view("a-page")
        b.new_passwords(cloud, {STALE: "from B, synced"})
        a.sync(cloud)  # brings B's password in before the page's star
        expect("A holds B's password", by_id(a.view("other"), ID[STALE])["password"] == "from B, synced")
        touch(by_id(older, ID[STALE]))["favorite"] = True
        expect("A: the star saves", a.save(older, older["view_mark"], "a-page").get("ok"))
        a.sync(cloud)
        b.sync(cloud)
        for who, h in (("A", a), ("B", b)):
            s = by_id(h.view(), ID[STALE])
            expect(f"{who}: the star and B's password", s["favorite"] and s["password"] == "from B, synced",
                   json.dumps(s))

        # ---- copies the back end no longer knows ----
        own = a.view("a-page")
        anonymous = a.view()
        for _ in range(9):
            a.view()  # other windows' views
        b.new_passwords(cloud, {k: f"from B {k}, later" for k in (OWN, ANON)})
        a.sync(cloud)
        # The window's own copy is still known: its star is taken field-wise.
        touch(by_id(own, ID[OWN]))["favorite"] = True
        r = a.save(own, own["view_mark"], "a-page")
        expect("a window's own old copy saves", r.get("ok"), str(r))
        held = by_id(a.view(), ID[OWN])
        expect("its star and B's password", held["favorite"] and held["password"] == f"from B {OWN}, later",
               json.dumps(held))
        # An anonymous copy nine views old, no copy named, and one from
        # before a lock: the star on a record changed since cannot be told
        # from a stale copy, so the save is refused and nothing is reverted.
        untouched = json.loads(json.dumps(anonymous))
        touch(by_id(anonymous, ID[ANON]))["favorite"] = True
        for what, base in (("an old anonymous copy", anonymous["view_mark"]), ("no copy named", None)):
            r = a.save(anonymous, base)
            expect(f"{what}: refused", not r.get("ok") and r.get("kind") == "stale_context", str(r))
        before_lock = a.view("a-page")
        a.invoke("lock_vault_cmd", {})
        a.invoke("unlock_vault_cmd", {"path": os.path.join(work, "a", "vault.db"), "email": EMAIL,
                                      "password": MASTER})
        # Unchanged records of the copy from before the lock are taken as
        # the held ones; the one it edits is its own page's change.
        touch(by_id(before_lock, ID[EDIT]))["notes"] = "after the lock"
        r = a.save(before_lock, before_lock["view_mark"], "a-page")
        expect("a copy from before a lock, unchanged since: saves", r.get("ok"), str(r))
        # Stale records of a copy nobody knows keep the held version.
        r = a.save(untouched)
        expect("a stale copy without changes saves", r.get("ok"), str(r))
        a.sync(cloud)
        b.sync(cloud)

        def last(view, who):
            two_devices(view, who)
            anon = by_id(view, ID[ANON])
            expect(f"{who}: nothing reverted", anon["password"] == f"from B {ANON}, later" and not anon["favorite"],
                   json.dumps(anon))
            expect(f"{who}: the edit after the lock", by_id(view, ID[EDIT])["notes"] == "after the lock")
            expect(f"{who}: B's later password kept", by_id(view, ID[OWN])["password"] == f"from B {OWN}, later")

        last(a.view(), "A")
        last(b.view(), "B")

        # ---- after a lock: the copy last synced comes from beside the vault ----
        base_file = os.path.join(work, "a", "vault.db.sync-base")
        with open(base_file, "rb") as f:
            kept = f.read()
        expect("the copy beside the vault is encrypted like it",
               b'"ciphertext"' in kept and b"from B" not in kept and b"Site " not in kept, kept[:200])
        expect("the copy beside the vault is private", os.stat(base_file).st_mode & 0o777 == 0o600)
        a.invoke("lock_vault_cmd", {})
        a.invoke("unlock_vault_cmd", {"path": os.path.join(work, "a", "vault.db"), "email": EMAIL,
                                      "password": MASTER})
        b.new_passwords(cloud, {WINDOWS: "from B after A's lock"})
        a_copy = a.view("a-page")
        touch(by_id(a_copy, ID[WINDOWS]))["favorite"] = True
        expect("A: save after the unlock", a.save(a_copy, a_copy["view_mark"], "a-page").get("ok"))
        a.sync(cloud)
        b.sync(cloud)
        for who, h in (("A", a), ("B", b)):
            w = by_id(h.view(), ID[WINDOWS])
            expect(f"{who}: after A's lock, the star and B's password, merged field by field",
                   w["favorite"] and w["password"] == "from B after A's lock" and "from window 2" not in
                   password_history(w) and w["username"] == "from window 1", json.dumps(w))
        # The server's copy, as a device that signs in now gets it.
        c = Harness("C", cloud, os.path.join(work, "c"))
        c.invoke("login_and_sync_vault_cmd", {"email": EMAIL, "password": MASTER, "secretKey": secret_key,
                                              "serverUrl": cloud, "path": os.path.join(work, "c", "vault.db")})
        last(c.view(), "C")
        w = by_id(c.view(), ID[WINDOWS])
        expect("C: the last merge", w["favorite"] and w["password"] == "from B after A's lock", json.dumps(w))
        expect("C was told of nothing", c.merged_names() == [], str(c.merged_names()))
    finally:
        for h in (a, b, c):
            if h is not None:
                h.stop()


def main():
    work = tempfile.mkdtemp(prefix="pdx-two-copies-")
    fake = subprocess.Popen([sys.executable, os.path.join(SOURCE_DIR, "core/tests/cloud/fake_cloud/fake_cloud.py")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    cloud = "http://127.0.0.1:" + fake.stdout.readline().split()[1]
    try:
        run(cloud, work)
    finally:
        fake.stdin.close()
        fake.wait()
    if FAILS:
        print(f"{len(FAILS)} failed")
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
