// Serves the built pages on loopback the way the shell's asset table does:
// exact file, then ".html", then "/index.html", then the main page.
import { createServer } from "node:http";
import { readFile, stat } from "node:fs/promises";
import { extname, join, normalize } from "node:path";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".json": "application/json",
};

async function isFile(path) {
  try {
    return (await stat(path)).isFile();
  } catch {
    return false;
  }
}

export async function startStaticServer(root, { inject } = {}) {
  const server = createServer(async (request, response) => {
    let path = decodeURIComponent(new URL(request.url, "http://x").pathname).replace(/\/$/, "").replace(/^\//, "");
    if (!path) path = "index.html";
    const safe = normalize(path).replace(/^(\.\.(\/|\\|$))+/, "");
    let file = null;
    for (const candidate of [safe, `${safe}.html`, `${safe}/index.html`, "index.html"]) {
      if (await isFile(join(root, candidate))) {
        file = join(root, candidate);
        break;
      }
    }
    let body = await readFile(file);
    const type = TYPES[extname(file)] ?? "application/octet-stream";
    if (inject && type.startsWith("text/html")) {
      body = Buffer.from(String(body).replace("<head>", `<head><script>${inject}</script>`));
    }
    response.writeHead(200, { "content-type": type, "cache-control": "no-store" });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((resolve) => server.close(resolve)) };
}
