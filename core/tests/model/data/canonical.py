"""Independent spellings of JSON documents, one document a line on stdin.

  canonical.py compact   each line: the document again in document order,
                         a tab, then with every object's keys sorted by
                         their UTF-8 bytes; no whitespace anywhere
  canonical.py pretty    each line: the document indented by two spaces
                         (json.dumps(indent=2)), line feeds shown as \\x1e

Numbers with a fraction or exponent are echoed as they were written (the
writer under test owns their spelling); everything else is Python's own.
"""
import json
import sys


class Raw:
    def __init__(self, text):
        self.text = text


def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key")
    return dict(pairs)


def dump(v, sort):
    if isinstance(v, Raw):
        return v.text
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return json.dumps(v, ensure_ascii=False)
    if isinstance(v, list):
        return "[" + ",".join(dump(x, sort) for x in v) + "]"
    items = list(v.items())
    if sort:
        items.sort(key=lambda kv: kv[0].encode("utf-8"))
    return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + dump(x, sort) for k, x in items) + "}"


def main():
    mode = sys.argv[1]
    out = sys.stdout.buffer
    for raw in sys.stdin.buffer:
        line = raw.rstrip(b"\n").decode("utf-8")
        try:
            if mode == "compact":
                doc = json.loads(line, parse_float=Raw, object_pairs_hook=no_duplicates)
                text = dump(doc, False) + "\t" + dump(doc, True)
            else:
                text = json.dumps(json.loads(line), indent=2, ensure_ascii=False).replace("\n", "\x1e")
        except Exception as e:  # noqa: BLE001 - reported to the test as a line
            text = "ERROR " + repr(e)
        out.write(text.encode("utf-8") + b"\n")


main()
