// "从链接打开…" in Chromium against the browser host and the web fake of
// tests/peers: the prompt, the consent question naming the LAN host (here
// loopback), "已取消" when the user declines, and on consent the folder and
// the document opened with the import toast.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startPeer } from "./lib/peers.mjs";
import { launchBrowser, startTesthost } from "./lib/testhost.mjs";

const WAIT = 20_000;

describe("open from a link in the page", { timeout: 120_000 }, () => {
  let host, peer, browser;
  before(async () => {
    peer = await startPeer("web.mjs");
    host = await startTesthost({ env: { TOLVA_LIBRARY_DIR: "", http_proxy: "http://127.0.0.1:9" } });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    await peer?.stop();
  });

  test("decline ends with 已取消; consent opens the folder and the document and toasts", async () => {
    await peer.script("GET /notes/guide", [{ body: "# 指南\n\n从链接来的正文。\n", repeat: true }]);
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    const page = await context.newPage();
    const errors = [];
    const confirms = [];
    const imports = [];
    const opened = [];
    page.on("pageerror", (e) => errors.push(e.message));
    page.on("request", (r) => {
      const p = new URL(r.url()).pathname;
      if (p === "/ipc/confirm") confirms.push(r.postDataJSON());
      if (p === "/ipc/open_from_url") imports.push(r.postDataJSON());
      if (p === "/ipc/set_root" || p === "/ipc/read_document") opened.push([p.slice(5), r.postDataJSON().path]);
    });
    await page.goto(host.pageUrl());
    await page.locator("#editor .ProseMirror").waitFor({ timeout: WAIT });
    const url = `${peer.url}/notes/guide`;

    const ask = async () => {
      await page.locator("#open-more").click();
      await page.locator(".popup-menu .item", { hasText: "从链接打开…" }).click();
      const prompt = page.locator(".prompt");
      await prompt.waitFor();
      assert.equal(await prompt.locator(".prompt-title").textContent(), "粘贴链接：GitHub 上的书、一个 Markdown 文件，或 X 上的帖子");
      await prompt.locator("input").fill(`  ${url}  `);
      await prompt.locator(".ok").click();
    };

    // Declined: the consent question, then the failure dialog with 已取消.
    await host.fetch("/test/dialog", { method: "POST", body: JSON.stringify([false, true]) });
    await ask();
    for (let i = 0; i < 400 && confirms.length < 2; i++) await new Promise((r) => setTimeout(r, 25));
    assert.deepEqual(confirms, [
      { title: "允许这一次访问本机或局域网", message: "「127.0.0.1」不在公网上。只在这一次下载里允许它，跳到别的内网地址还会再问。", ok: "允许这一次" },
      { title: "没有下载成功", message: "已取消", ok: "知道了" },
    ]);
    assert.deepEqual(imports, [{ url, allowHosts: [] }]);
    assert.equal((await peer.requests()).length, 0);

    // Accepted: the same link again with the host allowed.
    confirms.length = 0;
    imports.length = 0;
    await host.fetch("/test/dialog", { method: "POST", body: JSON.stringify([true]) });
    await ask();
    await page.waitForFunction(() => document.querySelector("#toast.show")?.textContent === "已下载 guide.md", null, { timeout: WAIT });
    assert.deepEqual(imports, [{ url, allowHosts: [] }, { url, allowHosts: ["127.0.0.1"] }]);
    assert.equal(confirms.length, 1);
    assert.match(await page.locator("#editor .ProseMirror").textContent(), /从链接来的正文。/);
    const root = path.join(host.home, "Documents", "TOLva", "127.0.0.1");
    // The folder first, then the document in it.
    assert.deepEqual(opened[0], ["set_root", root]);
    assert.ok(opened.some(([c, p]) => c === "read_document" && p === path.join(root, "guide.md")), JSON.stringify(opened));
    await context.close();
    assert.deepEqual(errors, []);
  });
});
