// Dialog and system commands against the browser host: dialogs answer from the
// queue posted to /test/dialog, opened links and reveals are only recorded.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startTesthost } from "./lib/testhost.mjs";

const TIMEOUT = { timeout: 60_000 };

describe("one host, one folder of files", TIMEOUT, () => {
  let host, work, notes, other;
  before(async () => {
    work = await mkdtemp(path.join(tmpdir(), "nw-e2e-dialogs-"));
    notes = path.join(work, "notes");
    other = path.join(work, "other");
    await mkdir(notes);
    await mkdir(other);
    for (const f of [path.join(notes, "a.md"), path.join(notes, "b.md"), path.join(other, "c.md")]) {
      await writeFile(f, `# ${path.basename(f)}\n`);
    }
    await writeFile(path.join(other, "p.png"), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
    host = await startTesthost();
  });
  after(async () => {
    await host?.stop();
    await rm(work, { recursive: true, force: true });
  });

  const queue = async (answers) => {
    const res = await host.fetch("/test/dialog", { method: "POST", body: JSON.stringify(answers) });
    assert.equal(res.status, 200);
    await res.body?.cancel();
  };
  const answer = async (command, args = {}, window = "doc-0") => {
    const r = await host.ipc(command, args, { window });
    assert.equal(r.status, 200, `${command} ${JSON.stringify(args)}: ${r.text}`);
    return r.body;
  };
  const opened = async () => (await host.fetch("/test/opened")).json();
  const view = async (window) => {
    const res = await host.fetch(`/test/view?window=${window}`);
    return [res.status, await res.json()];
  };

  test("queued answers map onto each dialog; an empty queue cancels", async () => {
    await queue([true, false, "取消", "保存…", "不保存", null, "no such button"]);
    const got = [];
    for (let i = 0; i < 8; i++) got.push(await answer("confirm_close_draft"));
    assert.deepEqual(got, ["save", "discard", "cancel", "save", "discard", "cancel", "cancel", "cancel"]);

    const confirm = (ok) => answer("confirm", { title: "删除", message: "删除后无法恢复。", ok });
    await queue(["删除", true, false, "取消"]);
    assert.deepEqual([await confirm("删除"), await confirm("删除"), await confirm("删除"), await confirm("删除")], [
      true,
      true,
      false,
      false,
    ]);
    // A confirm button that itself says cancel confirms nothing.
    await queue([true, "取消"]);
    assert.deepEqual([await confirm("取消"), await confirm("取消")], [false, false]);
    assert.equal(await confirm("删除"), false); // nothing queued
  });

  test("picked documents, folders and images become readable by the asking window", async () => {
    const a = path.join(notes, "a.md"), c = path.join(other, "c.md");
    assert.equal((await host.ipc("read_document", { path: c })).status, 400);

    await queue([null]);
    assert.deepEqual(await answer("pick_documents"), []);
    await queue([[c, "sftp://server/x.md", a]]);
    assert.deepEqual(await answer("pick_documents"), [c, a]);
    for (const p of [c, a, path.join(notes, "b.md")]) {
      const r = await host.ipc("read_document", { path: p });
      assert.equal(r.status, 200, `${p}: ${r.text}`);
      assert.equal(r.body.content, `# ${path.basename(p)}\n`);
    }

    await queue([null, work]);
    assert.equal(await answer("pick_folder"), null);
    assert.equal(await answer("pick_folder"), work);

    const image = path.join(other, "p.png");
    await queue([image, null]);
    assert.equal(await answer("pick_image"), image);
    assert.equal(await answer("pick_image"), null);
    const res = await host.fetch(`/asset/${encodeURIComponent(image)}?window=doc-0`);
    assert.equal(res.status, 200);
    await res.body?.cancel();
  });

  test("a new window opens only what the asking window can reach", async () => {
    const before = (await host.windows()).length;
    // A folder doc-0 was never given.
    const secret = await mkdtemp(path.join(tmpdir(), "nw-e2e-secret-"));
    try {
      await writeFile(path.join(secret, "s.md"), "secret\n");
      const refused = await host.ipc("open_in_new_window", { path: path.join(secret, "s.md") });
      assert.deepEqual([refused.status, refused.body], [400, "没有打开这个位置的权限"]);
      assert.equal((await host.windows()).length, before);
    } finally {
      await rm(secret, { recursive: true, force: true });
    }

    // The folder picked in the test above lets doc-0 hand on what lies in it.
    assert.equal(await answer("open_in_new_window", { path: path.join(notes, "b.md"), mode: "source" }), null);
    const windows = await host.windows();
    assert.equal(windows.length, before + 1);
    const fresh = windows.at(-1).label;
    const init = await answer("window_init", {}, fresh);
    assert.deepEqual(init.startup, { kind: "file", path: path.join(notes, "b.md"), mode: "source" });
    assert.equal((await host.ipc("read_document", { path: path.join(notes, "b.md") }, { window: fresh })).status, 200);
  });

  test("zoom and full screen are per window; a new window starts at 1.0", async () => {
    for (let i = 0; i < 2; i++) await answer("native_action", { id: "zoom-in" });
    assert.deepEqual(await view("doc-0"), [200, { zoom: 1.2000000000000002, fullscreen: false }]);
    for (let i = 0; i < 20; i++) await answer("native_action", { id: "zoom-out" });
    assert.deepEqual((await view("doc-0"))[1].zoom, 0.5);

    await answer("native_action", { id: "fullscreen" });
    assert.deepEqual(await view("doc-0"), [200, { zoom: 0.5, fullscreen: true }]);
    const op = await host.fetch("/ipc/__window/is_fullscreen", {
      method: "POST",
      headers: { "x-tolva-window": "doc-0" },
      body: "",
    });
    assert.equal(await op.json(), true);
    for (const id of ["Fullscreen", "ZOOM-RESET", "zoom_reset"]) await answer("native_action", { id });
    assert.deepEqual(await view("doc-0"), [200, { zoom: 0.5, fullscreen: true }]);
    await answer("native_action", { id: "zoom-reset" });
    await answer("native_action", { id: "fullscreen" });
    assert.deepEqual(await view("doc-0"), [200, { zoom: 1, fullscreen: false }]);

    const count = (await host.windows()).length;
    await answer("native_action", { id: "zoom-in" });
    assert.equal(await answer("new_window"), null);
    await answer("native_action", { id: "new-window" });
    const windows = await host.windows();
    assert.equal(windows.length, count + 2);
    for (const w of windows.slice(-2)) assert.deepEqual(await view(w.label), [200, { zoom: 1, fullscreen: false }]);
    assert.equal((await view("doc-99"))[0], 404);
  });

  test("open_url passes web and mail addresses unchanged; reveal records existing paths only", async () => {
    const urls = [
      "HTTPS://Example.test/Path?Q=1",
      "http://example.test/",
      "mailto:someone@example.test",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "ftp://example.test/",
      "/usr/bin/xterm",
    ];
    for (const url of urls) assert.equal(await answer("open_url", { url }), null, url);
    const c = path.join(other, "c.md");
    for (const p of [c, path.join(other, "missing.md"), notes]) assert.equal(await answer("reveal", { path: p }), null);
    assert.deepEqual(await opened(), { urls: urls.slice(0, 3), revealed: [c, notes] });

    for (const route of ["/test/opened", "/test/view?window=doc-0"]) {
      const res = await fetch(host.url + route);
      assert.equal(res.status, 401, route);
      await res.body?.cancel();
    }
  });
});

test("native_action quit closes every unguarded window and ends the process", TIMEOUT, async (t) => {
  const host = await startTesthost();
  t.after(() => host.stop());
  await host.ipc("new_window", {});
  assert.equal((await host.windows()).length, 2);
  const r = await host.ipc("native_action", { id: "quit" });
  // The reply may lose the race with the process leaving.
  assert.ok([200, 503].includes(r.status), r.text);
  assert.deepEqual(await host.exited, { code: 0, signal: null });
});
