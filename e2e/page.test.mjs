// The real page in Debian's Chromium against the browser host.
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openEventStream, startTesthost } from "./lib/testhost.mjs";

// Records what the console does not always show: policy violations, with the
// directive and what was blocked. Installed before any of the page's scripts.
function recordViolations() {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    window.__violations.push(`${e.effectiveDirective} blocked ${e.blockedURI || "inline"}`);
  });
}

// Opens a window's page in a fresh context, collecting everything that went wrong.
async function openPage(browser, host, label = "doc-0") {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = [];
  const ipcCalls = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("requestfailed", (r) => problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
  page.on("response", (r) => {
    if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`);
  });
  page.on("request", (r) => {
    const m = /\/ipc\/([^?]+)/.exec(new URL(r.url()).pathname);
    if (m) ipcCalls.push(decodeURIComponent(m[1]));
  });
  await page.addInitScript(recordViolations);
  await page.goto(host.pageUrl(label));
  return { context, page, problems, ipcCalls, violations: () => page.evaluate(() => window.__violations) };
}

// The page goes first: a host killed under an open page fills its console
// with broken streams, which later tests on the same browser need not see.
async function closeAll(context, host) {
  await context.close();
  await host.stop();
}

describe("the page in Chromium", { timeout: 90_000 }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(() => browser?.close());

  test("loads cleanly under the policy and shows the empty state", async (t) => {
    const host = await startTesthost();
    const { context, page, problems, ipcCalls, violations } = await openPage(browser, host);
    t.after(() => closeAll(context, host));

    await page.getByText("没有打开的文档").waitFor({ state: "visible", timeout: 15_000 });
    await page.waitForLoadState("networkidle");
    // The page asked the shell what it is for and took the platform from it.
    assert.ok(ipcCalls.includes("window_init"), `window_init not called: ${ipcCalls}`);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("linux")), true);
    assert.equal(await page.locator("#window-controls").isVisible(), true);
    assert.deepEqual(await violations(), []);
    assert.deepEqual(problems, []);
  });

  test("a second launch naming a folder reaches the idle page's event stream", async (t) => {
    const host = await startTesthost();
    const folder = path.join(host.root, "project");
    await mkdir(folder);

    const { context, page, problems, ipcCalls } = await openPage(browser, host);
    t.after(() => closeAll(context, host));
    await page.getByText("没有打开的文档").waitFor({ state: "visible", timeout: 15_000 });
    await page.waitForLoadState("networkidle");
    // A started page has collected its start-up target, which makes it idle.
    assert.ok(ipcCalls.includes("window_init"));

    const stream = await openEventStream(host, "doc-0");
    t.after(() => stream.close());
    const res = await host.fetch("/test/second-instance", {
      method: "POST",
      body: JSON.stringify({ cwd: host.root, args: ["notewisp", folder] }),
    });
    assert.equal(res.status, 200);

    assert.deepEqual(await stream.next("open-path"), { path: folder, isDir: true });
    // The idle window was asked; no second window was built.
    assert.deepEqual(
      (await host.windows()).map((w) => w.label),
      ["doc-0"],
    );
    assert.deepEqual(problems, []);
  });

  test("an event from the shell reaches the page's own handler", async (t) => {
    const host = await startTesthost();
    const archive = path.join(host.root, "notes.zip");
    await writeFile(archive, "PK");
    const { context, page, problems } = await openPage(browser, host);
    t.after(() => closeAll(context, host));
    await page.getByText("没有打开的文档").waitFor({ state: "visible", timeout: 15_000 });
    await page.waitForLoadState("networkidle");

    // A dropped archive makes the shell send file-drop-unsupported; the page
    // answers with its notice.
    const res = await host.fetch("/test/drop?window=doc-0", {
      method: "POST",
      body: JSON.stringify({ paths: [archive] }),
    });
    assert.equal(res.status, 200);
    await page.locator("#toast").getByText("支持拖入 Markdown、纯文本文件或文件夹。").waitFor({ timeout: 15_000 });
    assert.deepEqual(problems, []);
  });
});
