"""Independent verdicts for the differential test: reads documents (one hex
line each) and prints, per document, ERR, SKIP, or a canonical form of the
value in which every number shows how it was classed."""
import json
import math
import struct
import sys


class Skip(Exception):
    pass


def canon(v, depth=0):
    if depth > 127:
        raise Skip()
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, tuple):  # ("int", token)
        tok = v[1]
        n = int(tok)
        if tok == "-0" or n < -(2**63) or n > 2**64 - 1:
            return "f:" + struct.pack(">d", float(n) if tok != "-0" else -0.0).hex()
        return "i:" + str(n)
    if isinstance(v, float):
        if math.isinf(v) or math.isnan(v):
            raise Skip()
        return "f:" + struct.pack(">d", v).hex()
    if isinstance(v, str):
        if any(0xD800 <= ord(c) <= 0xDFFF for c in v):
            raise Skip()
        return json.dumps(v, ensure_ascii=True)
    if isinstance(v, list):
        return "[" + ",".join(canon(x, depth + 1) for x in v) + "]"
    if isinstance(v, dict):
        items = sorted(v.items(), key=lambda kv: kv[0].encode("utf-8"))
        for k, _ in items:
            if any(0xD800 <= ord(c) <= 0xDFFF for c in k):
                raise Skip()
        return "{" + ",".join(json.dumps(k, ensure_ascii=True) + ":" + canon(x, depth + 1)
                              for k, x in items) + "}"
    raise Skip()


def constant(name):
    raise Skip()


for line in sys.stdin:
    doc = bytes.fromhex(line.strip())
    try:
        text = doc.decode("utf-8")
        v = json.loads(text, parse_int=lambda t: ("int", t), parse_constant=constant)
        print(canon(v))
    except Skip:
        print("SKIP")
    except (ValueError, RecursionError):
        print("ERR")
