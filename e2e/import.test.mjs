// The link import through the browser host, with the web fake of tests/peers
// on 127.0.0.1. Loopback is private: the first call answers NEED_PRIVATE and
// sends nothing, the retry with the host in allowHosts is the user's consent.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startPeer } from "./lib/peers.mjs";
import { startTesthost } from "./lib/testhost.mjs";

const TIMEOUT = { timeout: 60_000 };

describe("importing from links against a fake web server", TIMEOUT, () => {
  let host, peer;
  before(async () => {
    peer = await startPeer("web.mjs");
    // No library variable: the Documents folder of the (test) home is used.
    host = await startTesthost({ env: { TOLVA_LIBRARY_DIR: "", http_proxy: "http://127.0.0.1:9" } });
  });
  after(async () => {
    await host?.stop();
    await peer?.stop();
  });

  test("a text file lands in the library without its BOM once the user agrees, readable by the window", async () => {
    await peer.script("GET /notes/readme", [{ body: "\ufeff# 读我\n", repeat: true }]);
    const url = `${peer.url}/notes/readme`;
    let r = await host.ipc("open_from_url", { url });
    assert.equal(r.status, 400);
    assert.equal(r.body, "NEED_PRIVATE\t127.0.0.1");
    assert.equal((await peer.requests()).length, 0);

    r = await host.ipc("open_from_url", { url, allowHosts: ["127.0.0.1"] });
    assert.equal(r.status, 200, r.text);
    const root = path.join(host.home, "Documents", "TOLva", "127.0.0.1");
    const doc = path.join(root, "readme.md");
    assert.deepEqual(Object.keys(r.body), ["path", "root", "kind", "title", "files", "skipped", "replaced"]);
    assert.equal(r.body.path, doc);
    assert.equal(r.body.root, root);
    assert.equal(r.body.kind, "file");
    assert.equal(await readFile(doc, "utf8"), "# 读我\n");
    const read = await host.ipc("read_document", { path: doc });
    assert.equal(read.status, 200, read.text);
    assert.equal(read.body.content, "# 读我\n");
  });

  test("fetch_remote_image never reaches a private host and never asks", async () => {
    await peer.reset();
    const r = await host.ipc("fetch_remote_image", { url: `${peer.url}/a.png` });
    assert.equal(r.status, 400);
    assert.equal(r.body, "这张图片在本机或局域网上，没有随文件下载");
    assert.equal((await peer.requests()).length, 0);
  });
});
