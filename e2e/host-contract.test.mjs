// The browser host's HTTP contract, spoken from node without a browser.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readFile, rm, truncate, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { openEventStream, startTesthost } from "./lib/testhost.mjs";

const TIMEOUT = { timeout: 60_000 };

describe("one untouched host", TIMEOUT, () => {
  let host;
  before(async () => {
    host = await startTesthost();
  });
  after(() => host?.stop());

  test("every route refuses a request without the right token", async () => {
    const routes = [
      ["GET", "/test/windows"],
      ["GET", "/index.html?window=doc-0"],
      ["GET", "/events?window=doc-0"],
      ["GET", "/no/such/file"],
      ["POST", "/ipc/window_init"],
      ["POST", "/ipc/__window/label"],
      ["POST", "/test/quit"],
    ];
    for (const [method, route] of routes) {
      for (const token of [undefined, "0".repeat(32), host.token.toUpperCase()]) {
        const headers = { "x-tolva-window": "doc-0" };
        if (token) headers["x-tolva-token"] = token;
        const res = await fetch(host.url + route, { method, headers, body: method === "POST" ? "{}" : undefined });
        assert.equal(res.status, 401, `${method} ${route} with token ${token}`);
        await res.body?.cancel();
      }
    }
    // The refused quit above changed nothing; the query form of the token works.
    const res = await fetch(`${host.url}/test/windows?token=${host.token}`);
    assert.equal(res.status, 200);
    assert.deepEqual(await res.json(), [{ label: "doc-0", title: "NoteWisp" }]);
  });

  test("a command the shell does not know fails with its error text", async () => {
    const r = await host.ipc("nope", {});
    assert.equal(r.status, 400);
    assert.equal(r.body, "Command nope not found");
  });

  test("a window label the shell does not know answers 404 everywhere", async () => {
    for (const window of ["doc-7", "main", ""]) {
      assert.equal((await host.ipc("window_init", {}, { window })).status, 404, `ipc from ${window}`);
      const op = await host.fetch("/ipc/__window/label", { method: "POST", headers: { "x-tolva-window": window }, body: "" });
      assert.equal(op.status, 404, `window op from ${window}`);
      const events = await host.fetch(`/events?window=${window}`);
      assert.equal(events.status, 404, `events of ${window}`);
      await events.body?.cancel();
    }
  });

  test("the current-window operations answer as a browser page can", async () => {
    const op = async (name) => {
      const res = await host.fetch(`/ipc/__window/${name}`, { method: "POST", headers: { "x-tolva-window": "doc-0" }, body: "" });
      return [res.status, await res.json()];
    };
    assert.deepEqual(await op("label"), [200, "doc-0"]);
    assert.deepEqual(await op("app_version"), [200, "4.2.3"]);
    assert.deepEqual(await op("is_maximized"), [200, false]);
    assert.deepEqual(await op("is_fullscreen"), [200, false]);
    assert.deepEqual(await op("minimize"), [200, null]);
    assert.equal((await op("explode"))[0], 400);
  });

  test("window_init answers its keys in the page's order", async () => {
    const r = await host.ipc("window_init", {});
    assert.equal(r.status, 200);
    // JSON.parse keeps the order the keys came in.
    assert.deepEqual(Object.keys(r.body), [
      "startup",
      "queuedPaths",
      "settings",
      "recentFiles",
      "recentFolders",
      "pinnedFiles",
      "platform",
    ]);
    assert.deepEqual(r.body.startup, { kind: "empty" });
  });
});

test("set_setting reaches the next window_init and state.json", TIMEOUT, async (t) => {
  const host = await startTesthost();
  t.after(() => host.stop());

  // Written out of byte order: the file keeps keys in byte order.
  for (const [key, value] of [["theme", "dark"], ["editor.fontSize", 17]]) {
    const r = await host.ipc("set_setting", { key, value });
    assert.deepEqual([r.status, r.body], [200, null], key);
  }
  const init = await host.ipc("window_init", {});
  assert.deepEqual(init.body.settings, { "editor.fontSize": 17, theme: "dark" });

  const file = await readFile(path.join(host.dataDir, "state.json"), "utf8");
  assert.ok(
    file.startsWith('{\n  "settings": {\n    "editor.fontSize": 17,\n    "theme": "dark"\n  },\n'),
    `state.json begins differently:\n${file}`,
  );
});

test("local files are served only inside the window's grant, with ranges", TIMEOUT, async (t) => {
  const work = await mkdtemp(path.join(tmpdir(), "nw-e2e-files-"));
  t.after(() => rm(work, { recursive: true, force: true }));
  const notes = path.join(work, "notes");
  await mkdir(notes);
  const image = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3, 4]);
  await writeFile(path.join(notes, "图 1.png"), image);
  await writeFile(path.join(work, "outside.png"), image);
  await writeFile(path.join(notes, "notes.md"), "# not a picture\n");

  // The folder argument gives doc-0 the folder, as a launch with it would.
  const granted = await startTesthost({ args: ["notes"], cwd: work });
  t.after(() => granted.stop());
  const asset = (p, headers = {}) =>
    granted.fetch(`/asset/${encodeURIComponent(p)}?window=doc-0`, { headers });

  let res = await asset(path.join(notes, "图 1.png"));
  assert.equal(res.status, 200);
  assert.equal(res.headers.get("content-type"), "image/png");
  assert.deepEqual(Buffer.from(await res.arrayBuffer()), image);

  res = await asset(path.join(notes, "图 1.png"), { range: "bytes=8-" });
  assert.equal(res.status, 206);
  assert.equal(res.headers.get("content-range"), `bytes 8-11/${image.length}`);
  assert.deepEqual(Buffer.from(await res.arrayBuffer()), image.subarray(8));

  for (const denied of [path.join(work, "outside.png"), `${notes}/../outside.png`]) {
    res = await asset(denied);
    assert.equal(res.status, 403, denied);
    await res.body?.cancel();
  }
  // Larger than a picture the page may embed: refused on its size, without being read.
  const huge = path.join(notes, "huge.png");
  await writeFile(huge, image);
  await truncate(huge, 50 * 1024 * 1024 + 1);
  const started = performance.now();
  res = await asset(huge);
  assert.equal(res.status, 413);
  await res.body?.cancel();
  assert.ok(performance.now() - started < 2000, "the refusal took its time");

  // Inside the granted folder, but not a picture.
  res = await asset(path.join(notes, "notes.md"));
  assert.equal(res.status, 404);
  await res.body?.cancel();

  // The page's own files take ranges too, and its HTML carries the policy.
  res = await granted.fetch("/index.html", { headers: { range: "bytes=0-14" } });
  assert.equal(res.status, 206);
  assert.equal(await res.text(), "<!doctype html>");
  res = await granted.fetch("/index.html");
  assert.match(res.headers.get("content-security-policy") ?? "", /script-src 'self' 'sha256-/);
  await res.body?.cancel();
});

test("events sent before anyone listens wait for the first listener", TIMEOUT, async (t) => {
  const host = await startTesthost();
  t.after(() => host.stop());
  const folder = path.join(host.root, "project");
  await mkdir(folder);

  // Stand in for a page that has started: its start-up target is taken.
  assert.equal((await host.ipc("window_init", {})).status, 200);
  const res = await host.fetch("/test/second-instance", {
    method: "POST",
    body: JSON.stringify({ cwd: host.root, args: ["notewisp", "project"] }),
  });
  assert.equal(res.status, 200);

  const stream = await openEventStream(host, "doc-0");
  t.after(() => stream.close());
  assert.deepEqual(await stream.next("open-path"), { path: folder, isDir: true });
});

test("closing the last window ends the process with code 0", TIMEOUT, async (t) => {
  const host = await startTesthost();
  t.after(() => host.stop());
  const res = await host.fetch("/test/close?window=doc-0", { method: "POST", body: "" });
  assert.deepEqual([res.status, await res.json()], [200, { closed: true }]);
  assert.deepEqual(await host.exited, { code: 0, signal: null });
});

test("/test/quit ends the process with code 0", TIMEOUT, async (t) => {
  const host = await startTesthost();
  t.after(() => host.stop());
  const res = await host.fetch("/test/quit", { method: "POST", body: "" });
  assert.equal(res.status, 200);
  assert.deepEqual(await host.exited, { code: 0, signal: null });
});
