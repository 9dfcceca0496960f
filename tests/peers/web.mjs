// A fake web server for the link import and web images, on 127.0.0.1 (see
// scripted.mjs for the control routes). Without a script, GET /hop/N answers
// 302 to /hop/N-1 and /hop/0 answers "arrived", so a test can ask for a chain
// of exactly N redirects.
import { portArgument, startPeer } from "./scripted.mjs";

startPeer({
  name: "web",
  port: portArgument(),
  fallback(req, url) {
    const hop = /^\/hop\/(\d+)$/.exec(url.pathname);
    if (req.method !== "GET" || !hop) return null;
    const n = Number(hop[1]);
    if (n === 0) return { headers: { "content-type": "text/plain; charset=utf-8" }, body: "arrived" };
    return { status: 302, headers: { location: `/hop/${n - 1}` }, body: "" };
  },
});
