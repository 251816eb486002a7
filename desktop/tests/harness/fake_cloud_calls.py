"""What the harness tests written in Python share: the fake cloud's control
API, its record of uploads, and polling."""

import json
import time
import urllib.request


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
