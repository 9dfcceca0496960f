// The core every fake peer shares: an HTTP server on 127.0.0.1 that answers
// each route from a queue of scripted replies (or the peer's own default),
// writes streamed bodies in exactly the pieces it was given, can hang, and
// records every request it saw. Tests drive it over its control routes:
//
//   POST /_peer/script   {"route": "POST /v1/chat/completions", "replies": [REPLY, ...]}
//   POST /_peer/reset    forget every script and every recorded request
//   GET  /_peer/requests [{method, path, headers, body, bodyBase64}] in arrival order
//
// A REPLY is an object:
//   status (default 200), headers {name: value},
//   body (text) or json (any value, sent as application/json),
//   writes [{text | base64, delayMs, times}, ..., {hang: true}]: the body in
//     these exact pieces, each flushed on its own (chunked), optionally ending
//     in a hang; a piece with `times` is written that many times over (for
//     bodies far too large to script piece by piece), each time after its
//     delayMs, else as fast as the client reads,
//   delayMs: wait this long before the head,
//   hang: true: read the request and never answer,
//   closeAfterHead: true: send the head, then drop the connection,
//   repeat: true: stays at the head of its queue for every later request.
//
// The peer prints "peer ready http://127.0.0.1:PORT" once it listens and
// leaves when its standard input closes, so a test that dies takes it along.
import { readFileSync } from "node:fs";
import http from "node:http";
import https from "node:https";

// Resolves once `res` can take more, or is gone.
function drained(res) {
  return new Promise((resolve) => {
    const done = () => {
      res.off("drain", done);
      res.off("close", done);
      resolve();
    };
    res.on("drain", done);
    res.on("close", done);
  });
}

export function startPeer({ name = "peer", port = 0, fallback } = {}) {
  const scripts = new Map();
  const requests = [];
  const sockets = new Set();

  function take(route) {
    const queue = scripts.get(route);
    if (!queue || queue.length === 0) return null;
    return queue[0].repeat ? queue[0] : queue.shift();
  }

  async function answer(req, res, reply) {
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    if (reply.hang) return; // the connection stays open until the client leaves
    if (reply.delayMs) await sleep(reply.delayMs);
    const headers = { ...(reply.headers ?? {}) };
    if (reply.closeAfterHead) {
      res.writeHead(reply.status ?? 200, { "content-length": "100000", ...headers });
      res.flushHeaders();
      setTimeout(() => req.socket.destroy(), 20);
      return;
    }
    if (reply.writes) {
      if (!Object.keys(headers).some((h) => h.toLowerCase() === "content-type"))
        headers["content-type"] = "text/event-stream";
      res.writeHead(reply.status ?? 200, headers);
      res.flushHeaders();
      for (const w of reply.writes) {
        const piece = w.base64 !== undefined ? Buffer.from(w.base64, "base64") : Buffer.from(w.text ?? "", "utf8");
        for (let n = w.times ?? 1; n > 0; n--) {
          if (w.delayMs) await sleep(w.delayMs);
          if (res.destroyed) return;
          if (w.hang) return;
          if (!res.write(piece)) await drained(res);
        }
      }
      res.end();
      return;
    }
    let body = "";
    if (reply.json !== undefined) {
      body = JSON.stringify(reply.json);
      if (!Object.keys(headers).some((h) => h.toLowerCase() === "content-type"))
        headers["content-type"] = "application/json";
    } else if (reply.base64 !== undefined) {
      body = Buffer.from(reply.base64, "base64");
    } else if (reply.body !== undefined) {
      body = reply.body;
    }
    if (!Object.keys(headers).some((h) => h.toLowerCase() === "content-length"))
      headers["content-length"] = String(Buffer.byteLength(body));
    res.writeHead(reply.status ?? 200, headers);
    res.end(body);
  }

  // NW_PEER_TLS_CERT / NW_PEER_TLS_KEY: serve HTTPS with that certificate
  // (a test CA's, inside a test's own network namespace).
  const tls = process.env.NW_PEER_TLS_CERT && process.env.NW_PEER_TLS_KEY;
  const handler = (req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const raw = Buffer.concat(chunks);
      const url = new URL(req.url, "http://peer");
      if (url.pathname.startsWith("/_peer/")) return control(req, res, url, raw);
      requests.push({
        method: req.method,
        path: url.pathname + url.search,
        headers: req.headers,
        body: raw.toString("utf8"),
        bodyBase64: raw.toString("base64"),
      });
      const route = `${req.method} ${url.pathname}`;
      let reply = take(route);
      if (!reply && fallback) reply = fallback(req, url, raw);
      if (!reply) reply = { status: 404, json: { error: { message: `no reply scripted for ${route}` } } };
      try {
        await answer(req, res, reply);
      } catch {
        req.socket.destroy();
      }
    });
  };
  const server = tls
    ? https.createServer(
        { cert: readFileSync(process.env.NW_PEER_TLS_CERT), key: readFileSync(process.env.NW_PEER_TLS_KEY) },
        handler,
      )
    : http.createServer(handler);

  function control(req, res, url, raw) {
    const send = (status, value) => {
      res.writeHead(status, { "content-type": "application/json" });
      res.end(JSON.stringify(value));
    };
    if (req.method === "POST" && url.pathname === "/_peer/script") {
      const { route, replies } = JSON.parse(raw.toString("utf8"));
      if (!scripts.has(route)) scripts.set(route, []);
      scripts.get(route).push(...replies);
      return send(200, null);
    }
    if (req.method === "POST" && url.pathname === "/_peer/reset") {
      scripts.clear();
      requests.length = 0;
      return send(200, null);
    }
    if (req.method === "GET" && url.pathname === "/_peer/requests") return send(200, requests);
    return send(404, null);
  }

  server.on("connection", (s) => {
    s.setNoDelay(true);
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  // NW_PEER_HOST: another local address, used only inside a test's own
  // network namespace (where it stands for a public host).
  const host = process.env.NW_PEER_HOST || "127.0.0.1";
  const listenPort = port || Number(process.env.NW_PEER_PORT || 0);
  server.listen(listenPort, host, () => {
    process.stdout.write(`${name} ready ${tls ? "https" : "http"}://${host}:${server.address().port}\n`);
  });
  const stop = () => {
    for (const s of sockets) s.destroy();
    server.close();
    process.exit(0);
  };
  process.stdin.on("end", stop);
  process.stdin.on("close", stop);
  process.stdin.resume();
  process.on("SIGTERM", stop);
  return server;
}

export function portArgument(argv = process.argv.slice(2)) {
  const i = argv.indexOf("--port");
  return i >= 0 ? Number(argv[i + 1]) : 0;
}
