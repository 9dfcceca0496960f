// The update dialog in Chromium against the browser host and the fake feed of
// tests/peers: the release is offered with the keyboard on "立即更新",
// downloaded with a real progress bar (Escape does nothing meanwhile), ready,
// and the restart starts. The host is
// a copy in a scratch folder, so the install that follows can touch nothing
// of the build; its package is not a program, so the copy stays as it is.
import assert from "node:assert/strict";
import { chmod, copyFile, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { makeKey, manifest } from "../tests/peers/minisign.mjs";
import { startPeer } from "./lib/peers.mjs";
import { launchBrowser, startTesthost, testhostPath } from "./lib/testhost.mjs";

const WAIT = 20_000;
const key = makeKey();
const MiB = 1024 * 1024;

/** A copy of the test host in a folder of its own: an installed update replaces the executable it runs from. */
async function programCopy(t, name) {
  const dir = await mkdtemp(path.join(tmpdir(), `nw-e2e-update-${name}-`));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const program = path.join(dir, "notewisp-testhost");
  await copyFile(testhostPath, program);
  await chmod(program, 0o755);
  return program;
}

describe("the update dialog", { timeout: 120_000 }, () => {
  let feed;
  let browser;
  before(async () => {
    feed = await startPeer("update-feed.mjs");
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await feed?.stop();
  });

  /** `program` against the feed, and a page of it (not loaded yet) whose script errors are kept. */
  async function hostPage(t, program, env = {}) {
    const host = await startTesthost({
      program,
      env: { NOTEWISP_TEST_UPDATE_ENDPOINTS: `${feed.url}/latest.json`, NOTEWISP_TEST_UPDATE_PUBKEY: key.configured, ...env },
    });
    t.after(() => host.stop());
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    t.after(() => context.close());
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    return { host, page, errors };
  }

  test("available → downloading → ready → restarting, and Escape does nothing while downloading", async (t) => {
    const program = await programCopy(t, "dialog");

    // 2 MiB, the second half held back until the test lets it go.
    const bytes = Buffer.alloc(2 * MiB, 7);
    const signature = key.sign(bytes, "timestamp:1765000000\tversion:4.2.4");
    await feed.reset();
    await feed.script("GET /latest.json", [
      {
        json: manifest({ version: "4.2.4", notes: "v4.2.4：更稳的保存\n- 更快的启动\n- <b>不是标记</b>", url: `${feed.url}/p.bin`, signature }),
        repeat: true,
      },
    ]);
    await feed.script("GET /p.bin", [
      {
        headers: { "Content-Length": String(bytes.length) },
        writes: [
          { base64: bytes.subarray(0, MiB).toString("base64") },
          { base64: bytes.subarray(MiB).toString("base64"), delayMs: 4000 },
        ],
      },
    ]);

    const { host, page, errors } = await hostPage(t, program);
    // Every title the dialog shows, in order, so short-lived states are seen too.
    await page.addInitScript(() => {
      window.__updateTitles = [];
      new MutationObserver(() => {
        const text = document.querySelector(".update-modal-title")?.textContent;
        if (text && window.__updateTitles.at(-1) !== text) window.__updateTitles.push(text);
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    await page.goto(host.pageUrl());

    const dialog = page.locator(".update-modal");
    const title = dialog.locator(".update-modal-title");
    await title.filter({ hasText: "发现新版本" }).waitFor({ timeout: WAIT });
    assert.equal(await dialog.locator(".update-modal-version").textContent(), "v4.2.3→v4.2.4");
    assert.equal(await dialog.locator(".update-modal-summary").textContent(), "更稳的保存");
    assert.deepEqual(await dialog.locator(".update-modal-list li").allTextContents(), ["更快的启动", "<b>不是标记</b>"]);
    assert.equal(await dialog.locator("b").count(), 0);
    assert.deepEqual(await dialog.locator(".update-modal-actions button").allTextContents(), ["稍后再说", "立即更新"]);

    // Start-up ends by focusing the editor behind the dialog; the offer keeps the keyboard, and Enter runs it.
    await page.locator("#editor .ProseMirror").waitFor({ timeout: WAIT });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "立即更新");
    await page.keyboard.press("Enter");
    await title.filter({ hasText: "正在下载更新" }).waitFor({ timeout: WAIT });
    const text = dialog.locator(".update-progress-text");
    await text.filter({ hasText: /^已下载 50%（1\.0 MB \/ 2\.0 MB）$/ }).waitFor({ timeout: WAIT });
    assert.equal(await dialog.locator(".update-progress-track.is-indeterminate").count(), 0);
    assert.equal(await dialog.locator(".update-progress-fill").evaluate((e) => e.style.width), "50%");
    assert.equal(await dialog.locator(".update-modal-close").isVisible(), false);

    // Escape (and a press on the backdrop) while downloading: still downloading, and the key is not consumed.
    const consumed = await page.evaluate(() => {
      const e = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(consumed, false);
    await page.keyboard.press("Escape");
    await page.mouse.click(20, 780);
    assert.equal(await title.textContent(), "正在下载更新");

    await title.filter({ hasText: "更新已就绪" }).waitFor({ timeout: WAIT });
    assert.equal(
      await dialog.locator(".update-modal-summary").textContent(),
      "NoteWisp v4.2.4 已下载并校验完成，重新启动后即可使用新版本。",
    );
    assert.deepEqual(await dialog.locator(".update-modal-actions button").allTextContents(), ["稍后重启", "立即重启"]);

    await dialog.getByRole("button", { name: "立即重启" }).click();
    // The shell quits through every window's guard: this page's window closes,
    // the install refuses a package that is no program, and the host stays with
    // one fresh window.
    const deadline = Date.now() + WAIT;
    for (;;) {
      const windows = await host.windows();
      // The host's stderr is read from a pipe, so its line may come after the window list that follows it.
      if (windows.length === 1 && windows[0].label !== "doc-0" && /failed to install update/.test(host.stderr)) break;
      assert.ok(Date.now() < deadline, `still ${JSON.stringify(windows)}\nstderr:\n${host.stderr}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    const titles = await page.evaluate(() => window.__updateTitles);
    assert.deepEqual(titles.slice(0, 4), ["发现新版本", "正在下载更新", "更新已就绪", "正在保存并重新启动…"]);
    assert.deepEqual(errors, []);
  });

  test("a stalled download fails with its reason and can be retried; a running one can be cancelled", async (t) => {
    const program = await programCopy(t, "stall");

    const bytes = Buffer.alloc(2 * MiB, 9);
    const signature = key.sign(bytes, "timestamp:1765000000\tversion:4.2.4");
    // The head and 64 KiB, then nothing, twice over.
    const stalling = {
      headers: { "Content-Length": String(bytes.length) },
      writes: [{ base64: bytes.subarray(0, 64 * 1024).toString("base64") }, { hang: true }],
    };
    await feed.reset();
    await feed.script("GET /latest.json", [
      { json: manifest({ version: "4.2.4", notes: "修复", url: `${feed.url}/p.bin`, signature }), repeat: true },
    ]);
    await feed.script("GET /p.bin", [stalling, stalling]);

    const { host, page, errors } = await hostPage(t, program, { NOTEWISP_TEST_UPDATE_STALL_MS: "2000" });
    await page.goto(host.pageUrl());

    const dialog = page.locator(".update-modal");
    const title = dialog.locator(".update-modal-title");
    const actions = dialog.locator(".update-modal-actions button");
    await title.filter({ hasText: "发现新版本" }).waitFor({ timeout: WAIT });
    await dialog.getByRole("button", { name: "立即更新" }).click();
    await dialog.locator(".update-progress-text").filter({ hasText: /^已下载 3%/ }).waitFor({ timeout: WAIT });
    assert.deepEqual(await actions.allTextContents(), ["取消下载"]);

    // Nothing more arrives: the stall limit ends it with its reason.
    const stalledAt = Date.now();
    await title.filter({ hasText: "更新未能完成" }).waitFor({ timeout: WAIT });
    assert.ok(Date.now() - stalledAt < 10_000);
    assert.equal(
      await dialog.locator(".update-modal-error").textContent(),
      "下载更新失败：已经 2 秒没有收到任何数据，请检查网络连接后重试",
    );
    assert.deepEqual(await actions.allTextContents(), ["关闭", "重试"]);
    assert.equal(await dialog.locator(".update-modal-close").isVisible(), true);

    // Try again: offered again, and this time called off while it hangs.
    await dialog.getByRole("button", { name: "重试" }).click();
    await title.filter({ hasText: "发现新版本" }).waitFor({ timeout: WAIT });
    await dialog.getByRole("button", { name: "立即更新" }).click();
    await dialog.locator(".update-progress-text").filter({ hasText: /^已下载 3%/ }).waitFor({ timeout: WAIT });
    await dialog.getByRole("button", { name: "取消下载" }).click();
    await page.locator(".update-overlay").waitFor({ state: "detached", timeout: WAIT });
    // The shell has ended the transfer and offers the release again.
    const deadline = Date.now() + WAIT;
    for (;;) {
      const status = (await host.ipc("update_status")).body;
      if (status?.availableVersion === "4.2.4") break;
      assert.ok(Date.now() < deadline, `still ${JSON.stringify(status)}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    // The host's output comes over a pipe of its own, which may still be behind its last answer.
    while (!/update: 已取消下载更新/.test(host.stderr) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.match(host.stderr, /update: 已取消下载更新/);
    // The cancelled download's late answer brings no dialog back.
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await page.locator(".update-overlay").count(), 0);
    assert.deepEqual(errors, []);
  });
});
