// The link import through the browser host, with the web fake of tests/peers
// on 127.0.0.1, standing in for any web host, the code host's archive service
// and the post mirror. Loopback is private: the first call answers
// NEED_PRIVATE and sends nothing, the retry with the host in allowHosts is the
// user's consent.
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startPeer } from "./lib/peers.mjs";
import { startTesthost } from "./lib/testhost.mjs";
import { makeZip } from "../tests/peers/zip.mjs";

const TIMEOUT = { timeout: 60_000 };

describe("importing from links against a fake web server", TIMEOUT, () => {
  let host, peer;
  before(async () => {
    peer = await startPeer("web.mjs");
    // No library variable: the Documents folder of the (test) home is used.
    host = await startTesthost({
      env: {
        TOLVA_LIBRARY_DIR: "",
        http_proxy: "http://127.0.0.1:9",
        NOTEWISP_TEST_IMPORT_ARCHIVE: peer.url,
        NOTEWISP_TEST_IMPORT_MIRROR: peer.url,
      },
    });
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

  test("a file's name from the link loses the characters that hide or reorder what it shows", async () => {
    await peer.reset();
    await peer.script("GET /notes/report%E2%80%AEfdp%E2%81%A0%E3%85%A4%F3%A0%81%81.md", [{ body: "# 报告\n" }]);
    const url = `${peer.url}/notes/report%E2%80%AEfdp%E2%81%A0%E3%85%A4%F3%A0%81%81.md`;
    const r = await host.ipc("open_from_url", { url, allowHosts: ["127.0.0.1"] });
    assert.equal(r.status, 200, r.text);
    const root = path.join(host.home, "Documents", "TOLva", "127.0.0.1");
    assert.equal(r.body.path, path.join(root, "reportfdp.md"));
    assert.ok((await readdir(root)).includes("reportfdp.md"));
    assert.equal(await readFile(r.body.path, "utf8"), "# 报告\n");
  });

  test("fetch_remote_image never reaches a private host and never asks", async () => {
    await peer.reset();
    const r = await host.ipc("fetch_remote_image", { url: `${peer.url}/a.png` });
    assert.equal(r.status, 400);
    assert.equal(r.body, "这张图片在本机或局域网上，没有随文件下载");
    assert.equal((await peer.requests()).length, 0);
  });

  test("a repository link imports the book, opens its README, and a second import reports replaced", async () => {
    await peer.reset();
    const zip = makeZip([
      ["notes-main/", ""],
      ["notes-main/README.md", "# 书\n\n见 [第一章](ch1.md)\n"],
      ["notes-main/ch1.md", "# 第一章\n"],
      ["notes-main/aux.md", "reserved name"],
    ]).toString("base64");
    await peer.script("GET /alice/notes/zip/HEAD", [{ base64: zip, headers: { "content-type": "application/zip" }, repeat: true }]);
    const url = "https://github.com/alice/notes";
    let r = await host.ipc("open_from_url", { url });
    assert.equal(r.body, "NEED_PRIVATE\t127.0.0.1");

    r = await host.ipc("open_from_url", { url, allowHosts: ["127.0.0.1"] });
    assert.equal(r.status, 200, r.text);
    const root = path.join(host.home, "Documents", "TOLva", "notes");
    assert.deepEqual(r.body, {
      path: path.join(root, "README.md"),
      root,
      kind: "book",
      title: "notes",
      files: 2,
      skipped: 1,
      replaced: false,
    });
    const chapter = await host.ipc("read_document", { path: path.join(root, "ch1.md") });
    assert.equal(chapter.status, 200, chapter.text);
    assert.equal(chapter.body.content, "# 第一章\n");

    r = await host.ipc("open_from_url", { url: `${url}/tree/main`, allowHosts: ["127.0.0.1"] });
    assert.equal(r.status, 400, "the branch main is asked for by name, and this fake only has HEAD");
    assert.equal(r.body, "在 alice/notes 里找不到 main 的内容");
    r = await host.ipc("open_from_url", { url, allowHosts: ["127.0.0.1"] });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.body.replaced, true);
  });

  test("a post link imports the post as Markdown with its picture", async () => {
    await peer.reset();
    await peer.script("GET /alice/status/42", [
      {
        json: {
          code: 200,
          tweet: {
            author: { name: "爱丽丝", screen_name: "alice" },
            url: "https://x.com/alice/status/42",
            created_timestamp: 1700000000,
            text: "春天的花 <script>alert(1)</script>",
            media: { photos: [{ url: `${peer.url}/flower` }] },
          },
        },
      },
    ]);
    const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    await peer.script("GET /flower", [{ base64: png }]);
    const r = await host.ipc("open_from_url", { url: "https://x.com/alice/status/42", allowHosts: ["127.0.0.1"] });
    assert.equal(r.status, 200, r.text);
    const root = path.join(host.home, "Documents", "TOLva", "x.com", "alice-42");
    assert.equal(r.body.root, root);
    assert.equal(r.body.kind, "tweet");
    assert.equal(r.body.skipped, 0);
    const doc = await host.ipc("read_document", { path: r.body.path });
    assert.equal(doc.status, 200, doc.text);
    assert.equal(
      doc.body.content,
      "# 春天的花 <script>alert(1)</script>\n\n> 爱丽丝（@alice） · 2023-11-14 · [原帖](https://x.com/alice/status/42)\n\n" +
        "春天的花 <script>alert(1)</script>\n\n![](images/1.png)\n",
    );
    assert.equal((await readFile(path.join(root, "images", "1.png"))).toString("base64"), png);
  });
});
