// The names a page proposes for saved files, against the test host: whatever
// name the page suggests, the save dialog is given a bare name in the folder it
// shows, so pressing Enter writes nowhere else; and names in Chinese travel
// intact from the page through the raw-body header to the dialog and to disk.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readdir, readFile, realpath, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, startTesthost } from "./lib/testhost.mjs";
import { waitForToast } from "./lib/toast.mjs";

const WAIT = 60_000;
const SLOW = { timeout: 240_000 };

// One pixel.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
  "base64",
);

/** Every file and folder under `dir`, as paths relative to it. */
async function tree(dir) {
  const entries = await readdir(dir, { recursive: true }).catch(() => []);
  return entries.sort();
}

describe("names proposed to the save dialog", SLOW, () => {
  let host, work, docs;

  before(async () => {
    work = await realpath(await mkdtemp(path.join(tmpdir(), "nw-e2e-names-")));
    docs = path.join(work, "a", "b");
    await mkdir(docs, { recursive: true });
    await writeFile(path.join(docs, "doc.md"), "# doc\n");
    host = await startTesthost({ args: [path.join(docs, "doc.md")], cwd: work });
    // The window's document, as its page would open it: the dialog starts beside it.
    assert.equal((await host.ipc("read_document", { path: path.join(docs, "doc.md") })).status, 200);
  });
  after(async () => {
    await host?.stop();
    await rm(work, { recursive: true, force: true });
  });

  const lastAsked = async () => (await host.saveDialogs()).at(-1);
  // A raw-body command as the page's bridge sends it.
  const raw = async (command, bytes, name) => {
    const res = await host.fetch("/ipc/" + command, {
      method: "POST",
      headers: { "content-type": "application/octet-stream", "x-tolva-window": "doc-0", "x-file-name": encodeURIComponent(name) },
      body: bytes,
    });
    return { status: res.status, body: await res.json() };
  };

  const exports = [
    { ext: "html", fallback: "未命名", send: (name) => host.ipc("export_html", { html: "<p>x</p>", name }), done: true },
    { ext: "docx", fallback: "未命名", send: (name) => raw("export_docx", Buffer.from("PK\x03\x04"), name), done: true },
    { ext: "png", fallback: "未命名", send: (name) => raw("export_image", PNG, name), done: 1 },
  ];
  // [proposed, the bare name without the export's extension]
  const names = () => [
    ["../../.config/autostart/evil.desktop", "evil.desktop"],
    [path.join(work, "outside"), "outside"],
    ["~/.bashrc", "bashrc"],
    ["..\\..\\back\\slash", "slash"],
    ["nul\0name", "nulname"],
    ["ctl\r\nX-Injected: yes", "ctlX-Injected: yes"],
    ["plan", "plan"],
    ["..", null],
    ["报告 2024", "报告 2024"],
  ];

  test("every command proposes a bare name with its extension, and Enter writes only beside the document", async () => {
    const homeBefore = await tree(host.home);
    const workBefore = await tree(work);
    const written = [];
    for (const { ext, fallback, send, done } of exports) {
      for (const [proposed, bare] of names()) {
        const expected = `${bare ?? fallback}.${ext}`;
        await host.answerDialogs([{ enter: true }]);
        const reply = await send(proposed);
        const what = `${ext} ${JSON.stringify(proposed)}`;
        assert.deepEqual([reply.status, reply.body], [200, done], what);
        const asked = await lastAsked();
        assert.equal(asked.fileName, expected, what);
        assert.equal(asked.startFolder, docs, what);
        written.push(path.join("a", "b", expected));
      }
    }
    assert.deepEqual(await tree(host.home), homeBefore, "nothing was written in the home folder");
    assert.deepEqual(await tree(work), [...new Set([...workBefore, ...written])].sort(), "nothing else was written");
    assert.equal(await readFile(path.join(docs, "evil.desktop.html"), "utf8"), "<p>x</p>");
    assert.deepEqual(await readFile(path.join(docs, "报告 2024.png")), PNG);
  });
});

describe("Chinese names from the page", SLOW, () => {
  let host, browser, page, work, doc;
  const errors = [];

  before(async () => {
    work = await realpath(await mkdtemp(path.join(tmpdir(), "nw-e2e-cjk-")));
    doc = path.join(work, "笔记.md");
    await writeFile(doc, "# 中文名字\n\n正文\n");
    host = await startTesthost({ args: [doc], cwd: work });
    browser = await launchBrowser();
    page = await (await browser.newContext()).newPage();
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(host.pageUrl());
    await page.locator("#editor .ProseMirror").getByText("中文名字").waitFor({ timeout: WAIT });
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    await rm(work, { recursive: true, force: true });
  });

  const lastAsked = async () => (await host.saveDialogs()).at(-1);

  for (const [row, toast, file] of [
    ["导出为网页", "已导出为网页", "笔记.html"],
    ["导出为 Word", "已导出为 Word", "笔记.docx"],
    ["导出为图片", "已导出为图片", "笔记.png"],
  ]) {
    test(`${row} proposes ${file} and writes it`, async () => {
      await page.waitForFunction(() => !document.querySelector("#toast.show"), null, { timeout: WAIT });
      await host.answerDialogs([{ enter: true }]);
      await page.locator("#open-more").click();
      await page.locator(".popup-menu .item", { hasText: "导出…" }).click();
      await page.locator(".export-drawer .export-row", { hasText: row }).click();
      await waitForToast(page, toast, WAIT);
      assert.equal((await lastAsked()).fileName, file);
      assert.ok((await readFile(path.join(work, file))).length > 0, `${file} is written`);
    });
  }

  test("a pasted image named 图片 1.png is stored under that name, cleaned", async () => {
    await page.locator("#editor .ProseMirror").getByText("正文").click();
    await page.keyboard.press("End");
    await page.evaluate((base64) => {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const transfer = new DataTransfer();
      transfer.items.add(new File([bytes], "图片 1.png", { type: "image/png" }));
      document.querySelector("#editor .ProseMirror").dispatchEvent(
        new ClipboardEvent("paste", { clipboardData: transfer, bubbles: true, cancelable: true }),
      );
    }, PNG.toString("base64"));
    const stored = path.join(work, "assets", "图片-1.png");
    const deadline = Date.now() + WAIT;
    const complete = async () => (await readFile(stored).catch(() => Buffer.alloc(0))).length >= PNG.length;
    while (Date.now() < deadline && !(await complete())) await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(await readdir(path.join(work, "assets")), ["图片-1.png"]);
    assert.deepEqual(await readFile(stored), PNG);
  });

  test("the page raised no errors", () => assert.deepEqual(errors, []));
});
