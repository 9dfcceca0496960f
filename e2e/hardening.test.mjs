// The test host's door and the shell's JSON limit, tried as a hostile page or
// client would: another page in the same browser, a client without the token,
// and argument values nested far too deep.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { connect } from "node:net";
import { after, before, describe, test } from "node:test";
import { launchBrowser, startTesthost } from "./lib/testhost.mjs";

const TIMEOUT = { timeout: 90_000 };

const nested = (depth) => "[".repeat(depth) + "]".repeat(depth);

/** Sends raw request bytes on a fresh connection; resolves with the status line's code. */
function rawStatus(port, head) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, "127.0.0.1", () => socket.write(head));
    let text = "";
    socket.setEncoding("latin1");
    socket.on("data", (d) => {
      text += d;
      const m = /^HTTP\/1\.1 (\d{3})/.exec(text);
      if (m) {
        socket.destroy();
        resolve(Number(m[1]));
      }
    });
    socket.on("error", reject);
    socket.on("close", () => resolve(undefined));
  });
}

describe("the test host's door", TIMEOUT, () => {
  let host;
  before(async () => {
    host = await startTesthost();
  });
  after(() => host?.stop());

  test("a page on another loopback origin reaches no route, even with the token cookie", async () => {
    // A page the same browser loads from another port of 127.0.0.1: the
    // cookie set for the real page's address travels with its requests.
    const other = createServer((req, res) => {
      res.writeHead(200, { "content-type": "text/html" });
      res.end("<!doctype html><title>elsewhere</title>");
    });
    await new Promise((r) => other.listen(0, "127.0.0.1", r));
    const browser = await launchBrowser();
    try {
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.goto(host.pageUrl());
      const cookies = await context.cookies(host.url);
      assert.ok(cookies.some((c) => c.value === host.token), "the page's cookie is set");

      const labels = async () => (await host.fetch("/test/windows").then((r) => r.json())).map((w) => w.label);
      const before = await labels();
      const elsewhere = await context.newPage();
      await elsewhere.goto(`http://127.0.0.1:${other.address().port}/`);
      const tried = await elsewhere.evaluate(async (base) => {
        const out = [];
        const posts = [
          ["/test/drop?window=doc-0", JSON.stringify({ paths: ["/"] })],
          ["/test/dialog", JSON.stringify(["/"])],
          ["/test/second-instance", JSON.stringify({ cwd: "/", args: ["notewisp", "/"] })],
          ["/ipc/set_setting", JSON.stringify({ key: "theme", value: "stolen" })],
          ["/test/quit", "{}"],
        ];
        for (const [route, body] of posts) {
          // A "simple" request: no preflight, the cookie included.
          await fetch(base + route, { method: "POST", mode: "no-cors", credentials: "include", body });
          out.push(route);
        }
        for (const route of ["/test/windows", "/test/opened", "/events?window=doc-0"]) {
          const r = await fetch(base + route, { credentials: "include" }).catch((e) => e);
          out.push(route + (r instanceof Error ? " blocked" : " " + r.status));
        }
        return out;
      }, host.url);
      assert.equal(tried.length, 8);

      // Nothing happened: the host lives, no window opened, no setting changed.
      assert.equal(host.process.exitCode, null);
      assert.deepEqual(await labels(), before);
      const init = await host.ipc("window_init");
      assert.equal(init.body.settings.theme, undefined);
      const list = await host.ipc("list_dir", { path: "/" });
      assert.deepEqual([list.status, list.body], [400, "没有打开这个位置的权限"]);
    } finally {
      await browser.close();
      other.close();
    }
  });

  test("the cookie opens only GETs of the page's own files; POSTs need the header and our origin", async () => {
    const cookie = `tolva-token-${host.port}=${host.token}`;
    const cases = [
      ["GET", "/index.html?window=doc-0", { cookie }, 200],
      ["GET", "/test/windows", { cookie }, 401],
      ["GET", "/test/opened", { cookie }, 401],
      ["GET", "/events?window=doc-0", { cookie }, 401],
      ["GET", "/asset/%2Fetc%2Fhostname?window=doc-0", { cookie }, 401],
      ["POST", "/test/quit", { cookie }, 401],
      ["POST", `/test/quit?token=${host.token}`, {}, 401],
      ["POST", "/ipc/window_init", { cookie, "x-tolva-window": "doc-0" }, 401],
      ["POST", "/ipc/window_init", { "x-tolva-token": host.token, "x-tolva-window": "doc-0", origin: "http://127.0.0.1:1" }, 401],
      ["POST", "/ipc/window_init", { "x-tolva-token": host.token, "x-tolva-window": "doc-0", origin: "null" }, 401],
      ["POST", "/ipc/window_init", { "x-tolva-token": host.token, "x-tolva-window": "doc-0", origin: host.url }, 200],
      ["POST", "/ipc/window_init", { "x-tolva-token": host.token, "x-tolva-window": "doc-0" }, 200],
    ];
    for (const [method, route, headers, status] of cases) {
      const res = await fetch(host.url + route, { method, headers, body: method === "POST" ? "{}" : undefined });
      assert.equal(res.status, status, `${method} ${route} ${JSON.stringify(headers)}`);
      await res.body?.cancel();
    }
  });

  test("an unauthenticated 400 MB POST is refused without reading it; oversized bodies by their length", async () => {
    const total = 400 * 1024 * 1024;
    const chunk = Buffer.alloc(1024 * 1024, 0x61);
    const { status, sent } = await new Promise((resolve, reject) => {
      let sent = 0;
      let answered;
      const socket = connect(host.port, "127.0.0.1", () => {
        socket.write(
          `POST /ipc/save_image HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n` +
            `x-tolva-window: doc-0\r\nContent-Length: ${total}\r\n\r\n`,
        );
        const pump = () => {
          while (!answered && sent < total) {
            sent += chunk.length;
            if (!socket.write(chunk)) return socket.once("drain", pump);
          }
        };
        pump();
      });
      let text = "";
      socket.setEncoding("latin1");
      socket.on("data", (d) => {
        text += d;
        const m = /^HTTP\/1\.1 (\d{3})/.exec(text);
        if (m && !answered) {
          answered = Number(m[1]);
          resolve({ status: answered, sent });
          socket.destroy();
        }
      });
      socket.on("error", (e) => (answered ? undefined : reject(e)));
    });
    assert.equal(status, 401);
    // The answer came while the body was still being offered: the host never
    // read it (only what the sockets' buffers hold went out).
    assert.ok(sent < 64 * 1024 * 1024, `${sent} bytes had gone out before the answer`);

    // With the token, a declared length past the caps is refused before the body.
    const head = (type, length) =>
      `POST /ipc/save_image HTTP/1.1\r\nHost: 127.0.0.1\r\nx-tolva-token: ${host.token}\r\n` +
      `x-tolva-window: doc-0\r\nContent-Type: ${type}\r\nContent-Length: ${length}\r\n\r\n`;
    assert.equal(await rawStatus(host.port, head("application/json", 64 * 1024 * 1024 + 1)), 413);
    assert.equal(await rawStatus(host.port, head("application/octet-stream", 512 * 1024 * 1024 + 1)), 413);
    assert.equal(host.process.exitCode, null);
  });
});

test("argument values nested too deep are refused; the host lives and the next start keeps the settings", TIMEOUT, async (t) => {
  const first = await startTesthost();
  let second;
  t.after(async () => {
    await second?.stop();
    await first.stop();
  });
  const send = (host, body) =>
    host
      .fetch("/ipc/set_setting", {
        method: "POST",
        headers: { "content-type": "application/json", "x-tolva-window": "doc-0" },
        body,
      })
      .then(async (r) => [r.status, await r.json()]);

  assert.deepEqual(await send(first, JSON.stringify({ key: "theme", value: "dark" })), [200, null]);
  for (const depth of [600, 100_000]) {
    assert.deepEqual(await send(first, `{"key": "theme", "value": ${nested(depth)}}`), [
      400,
      "invalid args `value` for command `set_setting`: the value nests more than 128 levels deep",
    ]);
  }
  const dialog = await first.fetch("/test/dialog", { method: "POST", body: nested(100_000) });
  assert.equal(dialog.status, 400);
  await dialog.body?.cancel();
  const init = await first.ipc("window_init");
  assert.equal(init.status, 200);
  assert.equal(init.body.settings.theme, "dark");

  const quit = await first.fetch("/test/quit", { method: "POST" });
  await quit.body?.cancel();
  assert.deepEqual(await first.exited, { code: 0, signal: null });

  second = await startTesthost({ env: { XDG_DATA_HOME: first.dataHome } });
  assert.equal((await second.ipc("window_init")).body.settings.theme, "dark");
  assert.equal(second.stderr, "");
});
