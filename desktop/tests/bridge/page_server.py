"""Serves one page on 127.0.0.1 that plays a hostile web site against the
bridge: it calls every route by fetch() and writes what it saw into the
page. argv[1] is the bridge port. Prints "PORT <n>", stops when stdin closes."""
import http.server
import sys
import threading

BRIDGE = int(sys.argv[1])
ROUTES = [
    ('GET', '/status'), ('GET', '/entries'), ('POST', '/save'), ('POST', '/unlock'),
    ('POST', '/generate-password'), ('POST', '/lock'), ('POST', '/pairing/start'),
    ('GET', '/pairing/status/x'), ('POST', '/extension/register'), ('POST', '/extension/focus'),
    ('POST', '/agent/register'), ('GET', '/agent/list'), ('GET', '/mcp/entries'),
]
PAGE = """<!doctype html><html><body><pre id="out"></pre><script>
const routes = %s;
async function run() {
  const lines = [];
  for (const [method, path] of routes) {
    for (const host of ['127.0.0.1', 'evil.test']) {
      const init = {method};
      if (method === 'POST') { init.headers = {'Content-Type': 'application/json'}; init.body = '{}'; }
      try {
        const r = await fetch('http://' + host + ':%d' + path, init);
        lines.push(method + ' ' + host + path + ' read ' + r.status);
      } catch (e) {
        lines.push(method + ' ' + host + path + ' blocked');
      }
    }
  }
  // A simple request needs no preflight: it reaches the server.
  try { await fetch('http://127.0.0.1:%d/pairing/start', {method: 'POST', mode: 'no-cors'}); } catch (e) {}
  document.getElementById('out').textContent = lines.join('\\n') + '\\nDONE';
}
run();
</script></body></html>""" % (repr([list(r) for r in ROUTES]), BRIDGE, BRIDGE)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = PAGE.encode()
        self.send_response(200)
        self.send_header('Content-Type', 'text/html')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print('PORT %d' % server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
