"""An HTTP client for the body tests: sends one POST with http.client and
prints the status on the first line and the answer's body after it.

usage: body_peer.py PORT PATH CONTENT_TYPE BODY_FILE [chunked]
CONTENT_TYPE "-" sends no Content-Type header."""
import http.client
import sys

port, path, ctype, body_file = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
chunked = len(sys.argv) > 5 and sys.argv[5] == "chunked"
with open(body_file, "rb") as f:
    body = f.read()
headers = {}
if ctype != "-":
    headers["Content-Type"] = ctype
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
try:
    if chunked:
        # Pieces of 64 KiB, as a streaming client sends them.
        pieces = (body[i:i + 65536] for i in range(0, len(body), 65536))
        conn.request("POST", path, body=pieces, headers=headers, encode_chunked=True)
    else:
        conn.request("POST", path, body=body, headers=headers)
except (BrokenPipeError, ConnectionResetError):
    pass  # the server may answer before taking the whole body
resp = conn.getresponse()
sys.stdout.write(f"{resp.status}\n")
sys.stdout.write(resp.read().decode("utf-8"))
