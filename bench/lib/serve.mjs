// Builds a benchmark page (a folder with index.html, main.ts and
// vite.config.mjs) with the page's own toolchain and packages, and serves the
// result on 127.0.0.1. Used by the benchmark runners and by the end-to-end
// checks that drive a benchmark page.
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync, symlinkSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

const pageDir = fileURLToPath(new URL("../../page", import.meta.url));
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".svg": "image/svg+xml" };

/** Builds `dir`'s page into `outDir`; answers {ok, output}. */
export function buildBenchPage(dir, outDir, { quiet = false } = {}) {
  // The page resolves its packages through a link to the page's.
  const link = join(dir, "node_modules");
  if (!existsSync(link)) symlinkSync("../../page/node_modules", link, "dir");
  const args = ["vite", "build", "--config", join(dir, "vite.config.mjs"), "--outDir", outDir];
  const built = spawnSync("npx", args, { cwd: pageDir, encoding: "utf8", stdio: quiet ? "pipe" : "inherit" });
  return { ok: built.status === 0, output: `${built.stdout ?? ""}\n${built.stderr ?? ""}` };
}

/**
 * Serves `root` on a free port of 127.0.0.1; answers {url, close}. `routes`
 * answers POST requests by path: route(body) gives the reply's text.
 */
export async function serveFolder(root, routes = {}) {
  const server = createServer((req, res) => {
    if (req.method === "POST") {
      const route = routes[new URL(req.url ?? "/", "http://x").pathname];
      if (!route) return void res.writeHead(404).end();
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        Promise.resolve(route(body)).then(
          (answer) => res.writeHead(200, { "content-type": "text/plain" }).end(String(answer ?? "")),
          (e) => res.writeHead(500).end(String(e)),
        );
      });
      return;
    }
    const rel = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    const file = join(root, rel === "/" ? "index.html" : rel);
    if (!file.startsWith(root) || !existsSync(file)) return void res.writeHead(404).end();
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => { server.close(); server.closeAllConnections(); } };
}
