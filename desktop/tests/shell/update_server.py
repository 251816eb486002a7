"""A stand-in update server on 127.0.0.1 over TLS, for the updater tests.

usage: update_server.py CERT KEY FOLDER
GET /updates/<target>/<arch>/<version> answers FOLDER/feed.json (200), or
204 when FOLDER/feed.json is missing; GET /files/<name> answers that file.
Prints "PORT <n>" once listening and ends when its stdin closes.
"""
import http.server
import os
import ssl
import sys
import threading

cert, key, folder = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send_body(self, status, body, kind):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with open(os.path.join(folder, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        if self.path.startswith("/updates/"):
            feed = os.path.join(folder, "feed.json")
            if not os.path.exists(feed):
                self.send_response(204)
                self.end_headers()
                return
            with open(feed, "rb") as f:
                self.send_body(200, f.read(), "application/json")
        elif self.path.startswith("/files/"):
            name = os.path.basename(self.path)
            path = os.path.join(folder, name)
            if not os.path.isfile(path):
                self.send_body(404, b"missing", "text/plain")
                return
            with open(path, "rb") as f:
                self.send_body(200, f.read(), "application/octet-stream")
        else:
            self.send_body(404, b"missing", "text/plain")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
print("PORT", server.server_address[1], flush=True)
sys.stdin.read()
server.shutdown()
