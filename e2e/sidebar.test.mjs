// The side file list and images in Chromium against the testhost, on real
// folders: another program's changes reaching the list, new files and
// renames from the list, pins across a restart, a pasted image stored beside
// the document, and the switch that lets a web image in.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, readdir, readFile, stat, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { startPeer } from "./lib/peers.mjs";
import { launchBrowser, openHostPage, startTesthost } from "./lib/testhost.mjs";
import { waitForToast } from "./lib/toast.mjs";
import { workFolder } from "./lib/work.mjs";

const WAIT = 20_000;
const SLOW = { timeout: 180_000 };
// How soon another program's change must show in the list.
const CHANGE_SHOWS_MS = 1000;

const RED_PNG_BASE64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==";

/** Runs a few file operations in a separate process, as another program would. */
function otherProgram(script, ...args) {
  return new Promise((resolve, reject) =>
    execFile(process.execPath, ["-e", `const fs = require("node:fs"); ${script}`, ...args], { timeout: 10_000 }, (err, _out, stderr) =>
      err ? reject(new Error(`${err.message}\n${stderr}`)) : resolve(),
    ),
  );
}

const row = (page, file) => page.locator(`.tree-row[data-path="${file}"]`);

/** Waits until the file's text passes `fits`. */
async function waitForFile(file, fits, timeoutMs = WAIT) {
  const deadline = Date.now() + timeoutMs;
  let text = "";
  while (Date.now() < deadline) {
    text = await readFile(file, "utf8").catch(() => "");
    if (fits(text)) return text;
    await sleep(100);
  }
  assert.fail(`${file} never fitted; it holds ${JSON.stringify(text)}`);
}

describe("the side file list against the testhost", SLOW, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(() => browser?.close());

  const openPage = (t, host, options) => openHostPage(t, browser, host, options);

  test("shows the folder, hears another program within a second, makes and renames files, refuses to rename onto a name in use", SLOW, async (t) => {
    const work = await workFolder(t, "sidebar");
    await mkdir(path.join(work, "docs"));
    await mkdir(path.join(work, "node_modules"));
    await writeFile(path.join(work, "a.md"), "# a\n");
    await writeFile(path.join(work, "B.md"), "# B\n");
    await writeFile(path.join(work, "notes.txt"), "plain\n");
    await writeFile(path.join(work, "docs", "inside.md"), "# inside\n");
    await writeFile(path.join(work, "node_modules", "skip.md"), "skip\n");
    const host = await startTesthost({ args: [work], cwd: work });
    t.after(() => host.stop());
    const page = await openPage(t, host);

    await row(page, path.join(work, "a.md")).waitFor({ timeout: WAIT });
    const labels = () => page.locator("#sidebar-body .tree-row").allTextContents();
    assert.deepEqual(await labels(), ["docs", "a", "B", "notes.txt"]);
    assert.equal(await page.locator("#sidebar-body .sidebar-title").first().textContent(), path.basename(work));
    await row(page, path.join(work, "docs")).click();
    await row(page, path.join(work, "docs", "inside.md")).waitFor({ timeout: WAIT });

    // Another program adds, renames and deletes files, in the root and in an open sub-folder.
    const steps = [
      ["added", `fs.writeFileSync(process.argv[1], "# c\\n")`, [path.join(work, "c.md")], () => row(page, path.join(work, "c.md")).waitFor({ timeout: CHANGE_SHOWS_MS })],
      ["renamed", "fs.renameSync(process.argv[1], process.argv[2])", [path.join(work, "docs", "inside.md"), path.join(work, "docs", "moved.md")], async () => {
        await row(page, path.join(work, "docs", "moved.md")).waitFor({ timeout: CHANGE_SHOWS_MS });
        await row(page, path.join(work, "docs", "inside.md")).waitFor({ state: "detached", timeout: CHANGE_SHOWS_MS });
      }],
      ["deleted", "fs.unlinkSync(process.argv[1])", [path.join(work, "B.md")], () => row(page, path.join(work, "B.md")).waitFor({ state: "detached", timeout: CHANGE_SHOWS_MS })],
    ];
    // The watches of a newly opened folder are set up in the background; the
    // timed steps start once the list has shown a change of another program's
    // (a fixed wait here was at times too short on a busy machine, and the
    // first step then took just over its second).
    const warm = path.join(work, "warm-up.md");
    await otherProgram(`fs.writeFileSync(process.argv[1], "")`, warm);
    await row(page, warm).waitFor({ timeout: WAIT });
    await otherProgram("fs.unlinkSync(process.argv[1])", warm);
    await row(page, warm).waitFor({ state: "detached", timeout: WAIT });
    for (const [what, script, args, shows] of steps) {
      await otherProgram(script, ...args);
      const started = Date.now();
      await shows();
      t.diagnostic(`${what}: in the list after ${Date.now() - started} ms`);
    }

    // A new document from the header: created, opened and named in place.
    await page.locator("#sidebar-body .sidebar-head button[title='新建文档']").click();
    const field = page.locator("#sidebar-body .rename-field");
    await field.waitFor({ timeout: WAIT });
    assert.equal(await field.inputValue(), "未命名.md");
    await field.fill("计划");
    await field.press("Enter");
    await row(page, path.join(work, "计划.md")).waitFor({ timeout: WAIT });
    await page.locator("#doc-name", { hasText: "计划" }).waitFor({ timeout: WAIT });
    assert.ok((await readdir(work)).includes("计划.md"));
    assert.ok(!(await readdir(work)).includes("未命名.md"));
    // Named, the new document takes the keys without a click.
    await page.keyboard.type("第一行");
    await waitForFile(path.join(work, "计划.md"), (text) => text.includes("第一行"));

    // A rename onto a name in use is refused and both files stay as they were.
    await row(page, path.join(work, "a.md")).click({ button: "right" });
    await page.locator(".popup-menu .item", { hasText: "重命名…" }).click();
    await field.waitFor({ timeout: WAIT });
    await field.fill("c");
    await field.press("Enter");
    await waitForToast(page, "无法重命名：已存在同名文件");
    assert.equal(await readFile(path.join(work, "a.md"), "utf8"), "# a\n");
    assert.equal(await readFile(path.join(work, "c.md"), "utf8"), "# c\n");
    await row(page, path.join(work, "a.md")).waitFor({ timeout: WAIT });
  });

  test("a rename in one window reaches the others: tab, title, saves and the recent files", SLOW, async (t) => {
    const work = await workFolder(t, "rename-windows");
    const file = path.join(work, "a.md");
    const renamed = path.join(work, "plan.md");
    await writeFile(file, "# a\n");
    await writeFile(path.join(work, "b.md"), "# b\n");
    const host = await startTesthost({ args: [work], cwd: work });
    t.after(() => host.stop());
    const first = await openPage(t, host);
    await row(first, file).click();
    await first.locator("#doc-name", { hasText: "a.md" }).waitFor({ timeout: WAIT });
    // A second window shows the same file beside another tab; a third has no folder and lists it as recent.
    assert.equal((await host.ipc("open_in_new_window", { path: file })).status, 200);
    assert.equal((await host.ipc("new_window", {})).status, 200);
    const labels = (await host.windows()).map((w) => w.label);
    assert.equal(labels.length, 3, JSON.stringify(labels));
    const second = await openPage(t, host, { label: labels[1] });
    await second.locator("#doc-name", { hasText: "a.md" }).waitFor({ timeout: WAIT });
    await second.keyboard.press("Control+T");
    await second.locator("#tabbar .doc-tab").nth(1).waitFor({ timeout: WAIT });
    await second.locator("#tabbar .doc-tab-title", { hasText: "a.md" }).click();
    await second.locator("#tabbar .doc-tab.active .doc-tab-title", { hasText: "a.md" }).waitFor({ timeout: WAIT });
    const third = await openPage(t, host, { label: labels[2] });
    const recent = third.locator(`#sidebar-body .recent-row[data-path="${file}"]`);
    await recent.waitFor({ timeout: WAIT });

    await row(first, file).click({ button: "right" });
    await first.locator(".popup-menu .item", { hasText: "重命名…" }).click();
    const field = first.locator("#sidebar-body .rename-field");
    await field.waitFor({ timeout: WAIT });
    await field.fill("plan");
    await field.press("Enter");
    await first.locator("#doc-name", { hasText: "plan.md" }).waitFor({ timeout: WAIT });

    // With two tabs the tab bar names the document; the top bar's name is hidden but follows too.
    await second.locator("#tabbar .doc-tab.active .doc-tab-title", { hasText: "plan.md" }).waitFor({ timeout: WAIT });
    assert.equal(await second.locator("#doc-name").textContent(), "plan.md");
    assert.equal(await second.locator("#doc-name").getAttribute("title"), renamed);
    assert.deepEqual(await second.locator("#tabbar .doc-tab-title").allTextContents(), ["plan.md", "未命名"]);
    const titleOf = async (label) => (await host.windows()).find((w) => w.label === label)?.title;
    assert.equal(await titleOf(labels[1]), "plan.md - NoteWisp");
    await row(second, renamed).waitFor({ timeout: WAIT });
    await second.locator("#editor .ProseMirror").click();
    await second.keyboard.press("Control+End");
    await second.keyboard.type(" 续");
    await waitForFile(renamed, (text) => text.includes("续"));
    assert.ok(!(await readdir(work)).includes("a.md"));
    await third.locator(`#sidebar-body .recent-row[data-path="${renamed}"]`).waitFor({ timeout: WAIT });
    assert.equal(await recent.count(), 0);
    // The third window finds it under its new name by typing.
    await third.keyboard.press("Control+P");
    await third.keyboard.type("plan");
    assert.deepEqual(await third.locator(".palette .result .label").allTextContents(), ["plan.md"]);
    await third.keyboard.press("Escape");
  });

  test("a pinned file stays at the top after a restart, and the welcome view lists the recent folder", SLOW, async (t) => {
    const work = await workFolder(t, "pins");
    const profile = await workFolder(t, "pins-profile");
    const env = { HOME: path.join(profile, "home"), XDG_DATA_HOME: path.join(profile, "data") };
    await mkdir(env.HOME);
    await mkdir(env.XDG_DATA_HOME);
    const file = path.join(work, "keep.md");
    await writeFile(file, "# keep\n");
    await writeFile(path.join(work, "other.md"), "# other\n");

    const first = await startTesthost({ args: [work], cwd: work, env });
    t.after(() => first.stop());
    let page = await openPage(t, first);
    await row(page, file).click({ button: "right" });
    await page.locator(".popup-menu .item", { hasText: "置顶到常用" }).click();
    await waitForToast(page, "已置顶。以后打开的就是这份文件，在任何编辑器里的修改都是同一份。");
    await page.locator(`.sidebar-pinned .pinned-row[data-pinned="${file}"]`).waitFor({ timeout: WAIT });
    await page.close();
    await first.stop();

    const second = await startTesthost({ cwd: profile, env });
    t.after(() => second.stop());
    page = await openPage(t, second);
    const pinned = page.locator(".sidebar-pinned .pinned-row");
    await pinned.first().waitFor({ timeout: WAIT });
    assert.deepEqual(await pinned.evaluateAll((rows) => rows.map((r) => r.dataset.pinned)), [file]);
    assert.equal(await page.locator(".sidebar-pinned .pinned-dir").textContent(), work);
    const recentFolders = page.locator("#sidebar-body .recent-row");
    assert.deepEqual(await recentFolders.evaluateAll((rows) => rows.map((r) => r.dataset.path)), [work]);
    // Clicking the pin opens the file.
    await pinned.first().click();
    await page.locator("#doc-name", { hasText: "keep" }).waitFor({ timeout: WAIT });
  });

  test("renaming a pinned file shows one field, in the row it was asked from, and renames the file", SLOW, async (t) => {
    const work = await workFolder(t, "pinned-rename");
    const file = path.join(work, "keep.md");
    await writeFile(file, "# keep\n");
    await writeFile(path.join(work, "other.md"), "# other\n");
    const host = await startTesthost({ args: [work], cwd: work });
    t.after(() => host.stop());
    const page = await openPage(t, host);
    await row(page, file).click({ button: "right" });
    await page.locator(".popup-menu .item", { hasText: "置顶到常用" }).click();
    const pin = page.locator(`.sidebar-pinned .pinned-row[data-pinned="${file}"]`);
    await pin.waitFor({ timeout: WAIT });

    // Where each field stands once it has taken the focus (a frame after it shows).
    const fields = async () => {
      await page.locator(".rename-field").first().waitFor({ timeout: WAIT });
      await sleep(300);
      return page.evaluate(() =>
        [...document.querySelectorAll(".rename-field")].map((f) => ({
          row: f.closest(".pinned-row") ? "pinned" : f.closest(".tree-row") ? "tree" : "elsewhere",
          focused: f === document.activeElement,
          value: f.value,
        })),
      );
    };
    for (const [where, from] of [["pinned", pin], ["tree", row(page, file)]]) {
      await from.click({ button: "right" });
      await page.locator(".popup-menu .item", { hasText: "重命名…" }).click();
      assert.deepEqual(await fields(), [{ row: where, focused: true, value: "keep.md" }], `renaming from the ${where} row`);
      if (where === "pinned") {
        await page.keyboard.press("Escape");
        await page.locator(".rename-field").waitFor({ state: "detached", timeout: WAIT });
      }
    }
    await page.keyboard.type("kept");
    await page.keyboard.press("Enter");
    await row(page, path.join(work, "kept.md")).waitFor({ timeout: WAIT });
    assert.deepEqual((await readdir(work)).filter((f) => f.endsWith(".md")).sort(), ["kept.md", "other.md"]);
  });

  test("a pasted image is stored beside the document and shown; the web-image switch shows a loopback image without an edit", SLOW, async (t) => {
    const peer = await startPeer("web.mjs");
    t.after(() => peer.stop());
    await peer.script("GET /pic.png", [{ headers: { "content-type": "image/png" }, base64: RED_PNG_BASE64 }]);
    const work = await workFolder(t, "images");
    const doc = path.join(work, "图文.md");
    const text = `# 图文\n\n![web](${peer.url}/pic.png)\n\nend\n`;
    await writeFile(doc, text);
    const before = (await stat(doc)).mtimeMs;
    const host = await startTesthost({ args: [doc], cwd: work });
    t.after(() => host.stop());
    // The page's policy admits https images only; the loopback peer speaks plain http.
    const page = await openPage(t, host, { bypassCSP: true });
    const editor = page.locator("#editor .ProseMirror");
    await editor.getByText("end").waitFor({ timeout: WAIT });

    // The first image of the document is the web one.
    const webImage = editor.locator("img").first();
    await page.waitForFunction(() => document.querySelector("#editor .ProseMirror img")?.getAttribute("src")?.startsWith("data:image/svg+xml"), null, { timeout: WAIT });
    assert.deepEqual(await peer.requests(), []);

    // Every state the save chip passes through from here on.
    await page.evaluate(() => {
      const chip = document.getElementById("save-status");
      window.__chipStates = [];
      new MutationObserver(() => window.__chipStates.push(chip.className)).observe(chip, { attributes: true, attributeFilter: ["class"] });
    });
    await page.locator("#open-more").click();
    await page.locator(".popup-menu .item", { hasText: "导出…" }).click();
    await page.locator(".export-remote input").check();
    await page.waitForFunction((url) => {
      const img = document.querySelector("#editor .ProseMirror img");
      return img?.getAttribute("src") === url && img.complete && img.naturalWidth === 1;
    }, `${peer.url}/pic.png`, { timeout: WAIT });
    assert.equal((await peer.requests()).length, 1);
    await page.keyboard.press("Escape");
    await sleep(1500); // longer than the autosave delay
    assert.equal(await readFile(doc, "utf8"), text);
    assert.equal((await stat(doc)).mtimeMs, before);
    const chipStates = await page.evaluate(() => window.__chipStates);
    assert.ok(chipStates.every((c) => !/saving|error|conflict|draft/.test(c)), `the switch marked the document: ${chipStates}`);
    assert.equal(await webImage.getAttribute("src"), `${peer.url}/pic.png`);

    // A PNG pasted from the clipboard.
    await editor.getByText("end").click();
    await page.keyboard.press("End");
    await page.evaluate((base64) => {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const transfer = new DataTransfer();
      transfer.items.add(new File([bytes], "image.png", { type: "image/png" }));
      const target = document.querySelector("#editor .ProseMirror");
      target.dispatchEvent(new ClipboardEvent("paste", { clipboardData: transfer, bubbles: true, cancelable: true }));
    }, RED_PNG_BASE64);
    const stored = path.join(work, "assets", "image.png");
    const deadline = Date.now() + WAIT;
    // The folder is made before the file, and the file before its bytes: wait for all of it.
    const png = Buffer.from(RED_PNG_BASE64, "base64");
    const written = async () => (await readFile(stored).catch(() => Buffer.alloc(0))).length >= png.length;
    while (Date.now() < deadline && !(await written())) await sleep(100);
    assert.deepEqual(await readdir(path.join(work, "assets")), ["image.png"]);
    assert.deepEqual(await readFile(stored), png);
    await page.waitForFunction(() => [...document.querySelectorAll("#editor img")].some((img) => img.complete && img.naturalWidth === 1 && !img.getAttribute("src").startsWith("http://127.0.0.1:") ), null, { timeout: WAIT });
    // Saved with a link relative to the document.
    const saveDeadline = Date.now() + WAIT;
    while (Date.now() < saveDeadline && !(await readFile(doc, "utf8")).includes("](assets/image.png)")) await sleep(100);
    assert.match(await readFile(doc, "utf8"), /!\[[^\]]*\]\(assets\/image\.png\)/);
  });
});
