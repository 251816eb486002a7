"""Checks written vault views, one per line of the file given: each must be
JSON that Python reads without a repeated key, whose compact re-dump in
the order read is byte for byte the line, and whose members are the nine
of the view in their order. Prints "ok N" or the first problem."""
import json
import sys

VIEW_KEYS = ["vaults", "entries", "stored_passkeys", "attachment_refs", "sharing_keypair",
             "recipient_key_pins", "security_findings", "environment_revisions", "view_mark"]


def pairs(members):
    keys = [k for k, _ in members]
    if len(set(keys)) != len(keys):
        raise ValueError(f"repeated key in {keys}")
    return dict(members)


count = 0
with open(sys.argv[1], encoding="utf-8") as f:
    for n, line in enumerate(f, 1):
        line = line.rstrip("\n")
        doc = json.loads(line, object_pairs_hook=pairs)
        if list(doc) != VIEW_KEYS:
            print(f"line {n}: members {list(doc)}")
            sys.exit(0)
        again = json.dumps(doc, ensure_ascii=False, separators=(",", ":"))
        if again != line:
            at = next(i for i, (a, b) in enumerate(zip(again, line + "\0")) if a != b)
            print(f"line {n}: differs at {at}: ours {line[at-40:at+40]!r} python {again[at-40:at+40]!r}")
            sys.exit(0)
        count += 1
print(f"ok {count}")
