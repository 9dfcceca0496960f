// Web pictures that arrive by paste or drop while the tab's remote pictures
// are off: the document keeps their addresses, but the page must not fetch a
// single one (a tracking pixel would learn the user's address and the moment
// of the paste). A local web peer counts what reaches it; turning remote
// pictures on afterwards shows that the same pictures do reach it then.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";
import { startPeer } from "./lib/peers.mjs";
import { launchBrowser, openHostPage, startTesthost } from "./lib/testhost.mjs";
import { waitFor } from "./lib/wait.mjs";
import { folderWith } from "./lib/work.mjs";

const WAIT = 30_000;
const RED_PNG_BASE64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

/** Dispatches a paste (or, with `drop`, a drop) carrying `data` (type → text) on the element `selector` names. */
function deliver(page, selector, data, { drop = false } = {}) {
  return page.evaluate(
    ({ selector, data, drop }) => {
      const transfer = new DataTransfer();
      for (const [type, text] of Object.entries(data)) transfer.setData(type, text);
      const target = document.querySelector(selector);
      const box = target.getBoundingClientRect();
      const init = { bubbles: true, cancelable: true };
      target.dispatchEvent(
        drop
          ? new DragEvent("drop", { ...init, dataTransfer: transfer, clientX: box.left + 5, clientY: box.bottom - 5 })
          : new ClipboardEvent("paste", { ...init, clipboardData: transfer }),
      );
    },
    { selector, data, drop },
  );
}

test("pasted and dropped web pictures are not fetched while remote pictures are off", { timeout: 180_000 }, async (t) => {
  const peer = await startPeer("web.mjs");
  t.after(() => peer.stop());
  await peer.script("GET /pixel.png", [{ headers: { "content-type": "image/png" }, base64: RED_PNG_BASE64, repeat: true }]);
  const pixel = (name) => `${peer.url}/pixel.png?${name}`;
  const fetched = async () => (await peer.requests()).map((r) => r.path.replace("/pixel.png?", "")).sort();

  const work = await folderWith(t, "remote", { "doc.md": "正文\n" });
  const doc = path.join(work, "doc.md");
  const host = await startTesthost({ args: [doc], cwd: work });
  t.after(() => host.stop());
  // The page's own policy admits https pictures only; the peer speaks plain http.
  const page = await openHostPage(t, browser, host, { bypassCSP: true });
  const editor = page.locator("#editor .ProseMirror");
  await editor.getByText("正文").click();
  await page.keyboard.press("End");
  const holds = (what) =>
    waitFor(`doc.md holding ${what}`, async () => {
      const text = await readFile(doc, "utf8");
      return text.includes(what) || text;
    });

  // HTML with an embedded picture (stored in assets/ first) beside a web one.
  const embedded = `<img src="data:image/png;base64,${RED_PNG_BASE64}">`;
  await deliver(page, "#editor .ProseMirror", { "text/html": `<p>${embedded}<img src="${pixel("html")}"></p>` });
  await holds(pixel("html"));
  // Markdown text, which the editor turns into its own content, after the caret the paste left.
  await deliver(page, "#editor .ProseMirror", { "text/plain": `甲 ![](${pixel("markdown")}) 乙` });
  await holds(pixel("markdown"));
  // A drop of HTML from another program.
  await deliver(page, "#editor .ProseMirror", { "text/html": `${embedded}<img src="${pixel("drop")}">` }, { drop: true });
  await holds(pixel("drop"));
  assert.deepEqual(await fetched(), [], "remote pictures are off, yet 编辑 fetched these");
  // HTML pasted as text in 源码.
  await page.keyboard.press("Control+/");
  await page.locator("#source-pane .cm-content").click();
  await page.keyboard.press("Control+End");
  await deliver(page, "#source-pane .cm-content", { "text/html": `<p>字<img src="${pixel("source")}">${embedded}</p>` });
  await holds(pixel("source"));
  const text = await readFile(doc, "utf8");
  assert.equal((text.match(/!\[\]\(assets\//g) ?? []).length, 3, `the embedded pictures were not all stored: ${text}`);
  assert.deepEqual(await fetched(), [], "remote pictures are off, yet 源码 fetched these");

  // Back in 编辑 with remote pictures on, the same pictures do reach the peer.
  await page.keyboard.press("Control+/");
  await page.locator("#open-more").click();
  await page.locator(".popup-menu .item", { hasText: "导出…" }).click();
  await page.locator(".export-remote input").check();
  await waitFor("the pictures to be fetched", async () => {
    const names = await fetched();
    return ["drop", "html", "markdown", "source"].every((n) => names.includes(n)) || names;
  });
});
