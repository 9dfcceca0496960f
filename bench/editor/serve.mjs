// Builds the benchmark page with the page's own toolchain and serves it on
// 127.0.0.1; shared by the benchmark runners. `routes` answers POST requests
// by path (the page asks the runner for key events and memory readings).

import { spawnSync } from "node:child_process";
import { existsSync, readFileSync, symlinkSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
// BENCH_DIST builds elsewhere, so a second run does not replace the page a first one serves.
export const dist = process.env.BENCH_DIST || join(here, "dist");

/** `readable` keeps names unminified, for the stacks of a profile. */
export function buildBenchPage({ readable = false } = {}) {
  // Its bare imports resolve through a link to the page's packages.
  const link = join(here, "node_modules");
  if (!existsSync(link)) symlinkSync("../../page/node_modules", link, "dir");
  const built = spawnSync("npx", ["vite", "build", "--config", join(here, "vite.config.mjs"), "--outDir", dist, ...(readable ? ["--minify", "false"] : [])], { cwd: join(here, "../../page"), stdio: "inherit" });
  if (built.status !== 0) process.exit(built.status ?? 1);
}

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".woff": "font/woff", ".ttf": "font/ttf", ".svg": "image/svg+xml" };

/** Serves dist/; resolves to { url, server }. */
export async function serveBenchPage(routes = {}) {
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://x");
    if (req.method === "POST") {
      const route = routes[url.pathname];
      if (!route) return void res.writeHead(404).end();
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        Promise.resolve(route(url.searchParams, body)).then(
          (answer) => res.writeHead(200, { "content-type": "text/plain" }).end(String(answer ?? "")),
          (e) => res.writeHead(500).end(String(e)),
        );
      });
      return;
    }
    const path = normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, "");
    const file = join(dist, path === "/" ? "index.html" : path);
    if (!file.startsWith(dist) || !existsSync(file)) return void res.writeHead(404).end();
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, url: `http://127.0.0.1:${server.address().port}/` };
}
