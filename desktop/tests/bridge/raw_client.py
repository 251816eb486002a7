"""A raw-socket HTTP client for what curl will not send: each argument is
a request file (bytes as they go on the wire, sent in one write) or
"burst:N:PATH" for N parallel POSTs. Prints, per request file, the status
line and the body of every response read until the server closes or goes
quiet; for a burst, the count of each status."""
import collections
import concurrent.futures
import socket
import sys

port = int(sys.argv[1])


def exchange(data, quiet=2.0):
    s = socket.create_connection(('127.0.0.1', port), timeout=10)
    s.sendall(data)
    s.settimeout(quiet)
    got = b''
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        pass
    except ConnectionResetError:
        pass
    s.close()
    return got


def responses(raw):
    out = []
    while raw:
        head, sep, rest = raw.partition(b'\r\n\r\n')
        if not sep:
            break
        lines = head.split(b'\r\n')
        length = 0
        for h in lines[1:]:
            k, _, v = h.partition(b':')
            if k.strip().lower() == b'content-length':
                length = int(v.strip())
        out.append((lines[0].decode(), rest[:length].decode('utf-8', 'replace')))
        raw = rest[length:]
    return out


for arg in sys.argv[2:]:
    if arg.startswith('burst:'):
        _, n, path = arg.split(':', 2)
        req = ('POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: 0\r\nConnection: close\r\n\r\n'
               % (path, port)).encode()
        with concurrent.futures.ThreadPoolExecutor(max_workers=200) as pool:
            results = list(pool.map(lambda _: responses(exchange(req, quiet=30)), range(int(n))))
        counts = collections.Counter(r[0][0].split(' ')[1] if r else 'none' for r in results)
        print(' '.join('%s=%d' % kv for kv in sorted(counts.items())))
        continue
    with open(arg, 'rb') as f:
        data = f.read()
    for status, body in responses(exchange(data)):
        print(status + '\t' + body.replace('\n', '\\n'))
    print('--')
