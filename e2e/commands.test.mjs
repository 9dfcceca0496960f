// The command layer in Chromium against the browser host: every shortcut of
// the command table reaches its command, the palette and quick open, three
// documents in the tab bar, the find bar in the rich editor, and the dark
// theme surviving a reload without a light first paint.
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { launchBrowser, startTesthost } from "./lib/testhost.mjs";
import { waitFor } from "./lib/wait.mjs";
import { folderWith } from "./lib/work.mjs";

const WAIT = 20_000;
const SLOW = { timeout: 180_000 };
const here = path.dirname(fileURLToPath(import.meta.url));
const smokeDir = path.resolve(here, "../build/smoke");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const DOCS = {
  "alpha.md": "# Alpha\n\nThe cat sat. A cat ran. One more cat.\n",
  "beta.md": "# Beta\n\nSecond document.\n",
  "gamma.md": "# Gamma\n\nThird document.\n",
};

/** A window's page with a log of the commands it sends. */
async function openPage(browser, host, { init } = {}) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  const calls = [];
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("request", (r) => {
    const m = /^\/ipc\/(.+)$/.exec(new URL(r.url()).pathname);
    if (m) calls.push(decodeURIComponent(m[1]));
  });
  if (init) await page.addInitScript(init);
  await page.goto(host.pageUrl());
  await page.locator("#editor .ProseMirror").waitFor({ timeout: WAIT });
  return { page, context, calls, errors };
}

const tabTitles = (page) => page.locator("#tabbar .doc-tab .doc-tab-title").allTextContents();
const activeTitle = (page) => page.locator("#tabbar .doc-tab.active .doc-tab-title").textContent();


async function waitForTabs(page, expected) {
  await waitFor(`tabs ${expected}`, async () => {
    const titles = await tabTitles(page);
    return JSON.stringify(titles) === JSON.stringify(expected) || titles;
  });
}

async function startWithThree(t, extra = {}) {
  const dir = await folderWith(t, "commands", DOCS);
  const files = Object.keys(DOCS).map((n) => path.join(dir, n));
  const host = await startTesthost({ args: files, cwd: dir, ...extra });
  t.after(() => host.stop());
  return { host, dir, files };
}

describe("commands in the browser", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(() => browser?.close());

  test("every shortcut of the table reaches its command", SLOW, async (t) => {
    const { host } = await startWithThree(t);
    const { page, calls, errors, context } = await openPage(browser, host);
    t.after(() => context.close());
    await waitForTabs(page, ["alpha.md", "beta.md", "gamma.md"]);
    const view = async () => (await host.fetch("/test/view?window=doc-0")).json();
    const sent = (command, from) => waitFor(`${command} sent`, async () => calls.slice(from).includes(command) || calls.slice(from));
    const sentSince = (command) => (from) => calls.slice(from).includes(command);
    const visible = (selector) => page.locator(selector).isVisible();
    // A tab change ends by focusing the new editor; keys pressed before that would chase the focus.
    const settled = () => page.evaluate(() => document.activeElement?.closest("#editor") != null);
    const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
    const paletteInput = () => page.locator(".palette input").getAttribute("placeholder");
    const selectWord = async (word) => {
      await page.evaluate((w) => {
        const root = document.querySelector("#editor .ProseMirror");
        const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          const at = n.textContent.indexOf(w);
          if (at >= 0) {
            const range = document.createRange();
            range.setStart(n, at);
            range.setEnd(n, at + w.length);
            const sel = getSelection();
            sel.removeAllRanges();
            sel.addRange(range);
            return;
          }
        }
        throw new Error(`no ${w}`);
      }, word);
      await sleep(50);
    };
    const markedIn = (tag, word) =>
      page.evaluate(([tag, word]) => [...document.querySelectorAll(`#editor .ProseMirror ${tag}`)].some((e) => e.textContent === word), [tag, word]);

    // The mode button shown as current.
    const modeOn = () => page.evaluate(() => document.querySelector("#mode-switch button.on")?.dataset.mode ?? null);

    // [keys, command, what shows that it ran]
    const cases = [
      ["Control+2", "tab-2", async () => (await activeTitle(page)) === "beta.md"],
      ["Control+9", "tab-9", async () => (await activeTitle(page)) === "gamma.md"],
      ["Control+1", "tab-1", async () => (await activeTitle(page)) === "alpha.md"],
      ["Control+Tab", "next-tab", async () => (await activeTitle(page)) === "beta.md"],
      ["Control+Shift+Tab", "prev-tab", async () => (await activeTitle(page)) === "alpha.md"],
      ["Control+T", "new-tab", async () => (await tabTitles(page)).length === 4 && (await settled())],
      ["Control+W", "close", async () => (await tabTitles(page)).length === 3 && (await settled())],
      ["Control+F", "find", async () => (await visible("#findbar")) && !(await page.locator("#findbar.with-replace").count())],
      ["Escape", "(closes the find bar)", async () => !(await visible("#findbar"))],
      ["Control+H", "replace", async () => (await page.locator("#findbar.with-replace").count()) === 1],
      ["Escape", "(closes the find bar)", async () => !(await visible("#findbar"))],
      ["Control+G", "find-next", async () => visible("#findbar")],
      ["Escape", "(closes the find bar)", async () => !(await visible("#findbar"))],
      ["Control+Shift+G", "find-previous", async () => visible("#findbar")],
      ["Escape", "(closes the find bar)", async () => !(await visible("#findbar"))],
      ["Control+K", "command-palette", async () => (await paletteInput()) === "输入命令或文件名"],
      ["Escape", "(closes the palette)", async () => (await page.locator(".palette").count()) === 0],
      ["Control+P", "quick-open", async () => (await paletteInput()) === "输入文件名"],
      ["Escape", "(closes the palette)", async () => (await page.locator(".palette").count()) === 0],
      ["Control+Shift+D", "theme-toggle", async () => (await theme()) === "dark"],
      ["Control+Shift+D", "theme-toggle", async () => (await theme()) === "light"],
      ["Control+=", "zoom-in", async () => (await view()).zoom > 1],
      ["Control+-", "zoom-out", async () => (await view()).zoom === 1],
      ["Control+-", "zoom-out", async () => (await view()).zoom < 1],
      ["Control+0", "zoom-reset", async () => (await view()).zoom === 1],
      ["F11", "fullscreen", async () => (await view()).fullscreen === true],
      ["F11", "fullscreen", async () => (await view()).fullscreen === false],
      ["Control+/", "toggle-source", async () => (await visible("#source-pane")) && !(await visible("#rich-pane")) && (await modeOn()) === "source"],
      ["Control+/", "toggle-source", async () => (await visible("#rich-pane")) && !(await visible("#source-pane")) && (await modeOn()) === "rich"],
      ["Control+Alt+/", "toggle-split", async () => (await visible("#source-pane")) && (await modeOn()) === "split"],
      ["Control+Alt+/", "toggle-split", async () => (await visible("#rich-pane")) && !(await visible("#source-pane")) && (await modeOn()) === "rich"],
      ["F8", "toggle-focus", async () => page.evaluate(() => document.body.classList.contains("focus"))],
      ["F8", "toggle-focus", async () => page.evaluate(() => !document.body.classList.contains("focus"))],
      ["Control+Shift+T", "toggle-outline", async () => page.evaluate(() => document.body.classList.contains("outline-open"))],
      ["Control+Shift+T", "toggle-outline", async () => page.evaluate(() => !document.body.classList.contains("outline-open"))],
      ["Control+Shift+L", "toggle-sidebar", async () => page.evaluate(() => document.body.classList.contains("sidebar-hidden"))],
      ["Control+Shift+L", "toggle-sidebar", async () => page.evaluate(() => !document.body.classList.contains("sidebar-hidden"))],
      ["Control+O", "open-file", sentSince("pick_documents")],
      ["Control+Shift+O", "open-folder", sentSince("pick_folder")],
      ["Control+N", "new-window", sentSince("new_window")],
      ["Control+Shift+S", "save-as", sentSince("save_as")],
    ];
    for (const [keys, command, check] of cases) {
      const from = calls.length;
      await page.keyboard.press(keys);
      await waitFor(`${keys} → ${command}`, () => check(from));
    }

    // The marks in the rich editor are the editor's own keys.
    await page.keyboard.press("Control+1");
    await waitFor("alpha shown", async () => (await page.locator("#editor .ProseMirror").textContent()).includes("The cat sat") && (await settled()));
    for (const [keys, command, tag, word] of [
      ["Control+B", "bold", "strong", "Alpha"],
      ["Control+I", "italic", "em", "sat"],
      ["Control+Alt+X", "strikethrough", "del", "ran"],
      ["Control+E", "inline-code", "code", "more"],
    ]) {
      await selectWord(word);
      await page.keyboard.press(keys);
      await waitFor(`${keys} → ${command}`, () => markedIn(tag, word));
    }

    // Ctrl+S saves at once, before the autosave would: measured against this run's own autosave, which a busy
    // machine slows as much.
    const from = calls.length;
    await page.keyboard.type("!");
    const pressed = Date.now();
    await page.keyboard.press("Control+S");
    await sent("write_document", from);
    const bySave = Date.now() - pressed;
    const typedFrom = calls.length;
    await page.keyboard.type("?");
    const typed = Date.now();
    await sent("write_document", typedFrom);
    const byAutosave = Date.now() - typed;
    assert.ok(bySave < byAutosave, `Ctrl+S saved after ${bySave} ms, the autosave after ${byAutosave} ms`);

    // Last: Ctrl+Shift+W asks the window to close, through its close guard.
    const before = calls.length;
    await page.keyboard.press("Control+Shift+W");
    await sent("__window/close", before);
    assert.deepEqual(errors, []);
  });

  test("the palette filters, ranks and runs; quick open opens a recent file", SLOW, async (t) => {
    const dir = await folderWith(t, "commands", DOCS);
    const alpha = path.join(dir, "alpha.md");
    const beta = path.join(dir, "beta.md");
    // The recent list is the store's, as an earlier run left it.
    const dataHome = path.join(dir, ".data");
    await mkdir(path.join(dataHome, "local.tolva"), { recursive: true, mode: 0o700 });
    await writeFile(path.join(dataHome, "local.tolva", "state.json"), JSON.stringify({ recentFiles: [alpha, beta] }), { mode: 0o600 });
    const host = await startTesthost({ args: [alpha], cwd: dir, env: { XDG_DATA_HOME: dataHome } });
    t.after(() => host.stop());
    const { page, calls, errors, context } = await openPage(browser, host);
    t.after(() => context.close());
    await waitFor("alpha open", async () => (await page.locator("#doc-name").textContent()) === "alpha.md");

    const rows = () => page.locator(".palette .results").evaluate((el) =>
      [...el.children].map((c) => (c.classList.contains("group") ? `[${c.textContent}]` : c.querySelector(".label")?.textContent ?? c.textContent)));
    await page.keyboard.press("Control+K");
    await page.locator(".palette input").waitFor();
    let listed = await rows();
    assert.deepEqual(listed.slice(0, 2), ["[常用]", "打开文件…"]);
    assert.ok(listed.includes("[全部命令]") && listed.includes("[最近的文件]"), listed.join(" "));
    await page.keyboard.type("打开");
    listed = await rows();
    assert.deepEqual(listed.slice(0, 7), ["[命令]", "打开文件…", "打开文件夹…", "以源码打开…", "从链接打开…", "快速打开…", "重新打开关闭的标签页"]);
    assert.equal(await page.locator(".palette .result.selected .label").textContent(), "打开文件…");
    await page.keyboard.press("ArrowDown");
    let from = calls.length;
    await page.keyboard.press("Enter");
    await waitFor("pick_folder sent", async () => calls.slice(from).includes("pick_folder") || calls.slice(from));
    assert.equal(await page.locator(".palette").count(), 0);

    await page.keyboard.press("Control+P");
    await page.locator(".palette input").waitFor();
    listed = await rows();
    // The current document is not offered again as a recent file; the folder's list still has it.
    assert.deepEqual(listed.slice(0, 3), ["[最近的文件]", "beta.md", "[文件]"]);
    await page.keyboard.type("bet");
    await page.keyboard.press("Enter");
    await waitForTabs(page, ["alpha.md", "beta.md"]);
    assert.equal(await activeTitle(page), "beta.md");
    // The palette is gone and so is the editor it gave the focus back to: the document opened has it.
    await waitFor("beta mounted", async () => (await page.locator("#editor .ProseMirror").textContent()).includes("Second document"));
    await sleep(300);
    await page.keyboard.type("Q");
    await waitFor("the key saved in beta.md", async () => (await readFile(beta, "utf8")) === DOCS["beta.md"].replace("# ", "# Q") || (await readFile(beta, "utf8")));
    assert.deepEqual(errors, []);
  });

  test("three documents in tabs: switch, close others and to the right, reorder, reopen", SLOW, async (t) => {
    const { host } = await startWithThree(t);
    const { page, errors, context } = await openPage(browser, host);
    t.after(() => context.close());
    await waitForTabs(page, ["alpha.md", "beta.md", "gamma.md"]);
    const tab = (title) => page.locator("#tabbar .doc-tab", { has: page.locator(".doc-tab-title", { hasText: title }) });

    await tab("alpha.md").click();
    const shows = (text) => async () => (await page.locator("#editor .ProseMirror").textContent()).includes(text);
    await waitFor("alpha active", async () => (await activeTitle(page)) === "alpha.md");
    await waitFor("alpha shown", shows("The cat sat"));
    await page.keyboard.press("Control+Tab");
    await waitFor("beta active", async () => (await activeTitle(page)) === "beta.md");
    await waitFor("beta shown", shows("Second document"));

    // Drag alpha past gamma. The bar redraws its tabs on every change, so a
    // tab read while it does has no box yet: read until both have one.
    const boxOf = async (title) => {
      let box = null;
      await waitFor(`${title} has a box`, async () => (box = await tab(title).boundingBox().catch(() => null)) !== null);
      return box;
    };
    const from = await boxOf("alpha.md");
    const to = await boxOf("gamma.md");
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    for (let x = from.x + from.width / 2; x <= to.x + to.width - 4; x += 10) await page.mouse.move(x, from.y + from.height / 2);
    await page.mouse.up();
    await waitForTabs(page, ["beta.md", "gamma.md", "alpha.md"]);
    assert.equal(await activeTitle(page), "beta.md", "the drag selects nothing");

    const menu = async (title, item) => {
      await tab(title).click({ button: "right" });
      await page.locator(".popup-menu .item", { hasText: item }).click();
    };
    await menu("beta.md", "关闭右侧标签页");
    await waitFor("one tab left, the bar hidden", async () =>
      !(await page.evaluate(() => document.body.classList.contains("tabs-open"))) && !(await page.locator("#tabbar").isVisible()));
    assert.match(await page.locator("#doc-name").textContent(), /beta\.md/);

    // Reopen both, then close the others from the middle one.
    await page.keyboard.press("Control+K");
    await page.keyboard.type("重新打开关闭");
    await page.keyboard.press("Enter");
    await waitFor("one reopened", async () => (await tabTitles(page)).length === 2 || (await tabTitles(page)));
    await tab("beta.md").click({ button: "right" });
    await page.locator(".popup-menu .item", { hasText: "重新打开关闭的标签页" }).click();
    await waitFor("two reopened", async () => (await tabTitles(page)).length === 3 || (await tabTitles(page)));
    const titles = await tabTitles(page);
    assert.deepEqual([...titles].sort(), ["alpha.md", "beta.md", "gamma.md"]);
    await menu(titles[1], "关闭其他标签页");
    await waitFor("only the middle one left", async () =>
      !(await page.evaluate(() => document.body.classList.contains("tabs-open"))));
    assert.match(await page.locator("#doc-name").textContent(), new RegExp(titles[1].replace(".", "\\.")));
    assert.deepEqual(errors, []);
  });

  test("the find bar finds and steps through matches in the rich editor", SLOW, async (t) => {
    const dir = await folderWith(t, "commands", DOCS);
    const host = await startTesthost({ args: [path.join(dir, "alpha.md")], cwd: dir });
    t.after(() => host.stop());
    const { page, errors, context } = await openPage(browser, host);
    t.after(() => context.close());
    await page.locator("#editor .ProseMirror").click();
    await page.keyboard.press("Control+F");
    await page.keyboard.type("CAT");
    const count = () => page.locator("#findbar .find-count").textContent();
    const current = () => page.locator("#editor .find-current").count();
    await waitFor("three matches", async () => (await count()) === "1/3" || (await count()));
    assert.equal(await page.locator("#editor .find-match").count(), 3);
    assert.equal(await current(), 1);
    await page.keyboard.press("Enter");
    assert.equal(await count(), "2/3");
    await page.keyboard.press("Shift+Enter");
    await page.keyboard.press("Shift+Enter");
    assert.equal(await count(), "3/3");
    await page.keyboard.press("Control+G");
    assert.equal(await count(), "1/3");
    // The search follows a moment after the key, once typing pauses.
    await page.keyboard.type("x");
    await waitFor("no match once the search has run", async () => (await count()) === "无结果");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#findbar").isVisible(), false);
    assert.equal(await page.locator("#editor .find-match").count(), 0);
    assert.deepEqual(errors, []);
  });

  test("the dark theme applies and survives a reload with a dark first paint", SLOW, async (t) => {
    const dir = await folderWith(t, "commands", DOCS);
    const host = await startTesthost({ args: [path.join(dir, "alpha.md")], cwd: dir });
    t.after(() => host.stop());
    // What the page looks like at its first animation frame, before anything is painted.
    const firstFrame = () => {
      requestAnimationFrame(() => {
        window.__firstFrame = {
          theme: document.documentElement.dataset.theme,
          background: getComputedStyle(document.documentElement).backgroundColor,
        };
      });
    };
    const { page, calls, errors, context } = await openPage(browser, host, { init: firstFrame });
    t.after(() => context.close());
    assert.equal((await page.evaluate(() => window.__firstFrame)).theme, "light");
    await page.keyboard.press("Control+Shift+D");
    await waitFor("set_setting sent", async () => calls.includes("set_setting") || calls);
    assert.equal(await page.evaluate(() => document.documentElement.style.colorScheme), "dark");
    const stored = async () => {
      try {
        return JSON.parse(await readFile(path.join(host.dataDir, "state.json"), "utf8")).settings?.theme;
      } catch {
        return undefined;
      }
    };
    await waitFor("the theme stored", async () => (await stored()) === "dark" || (await stored()));

    await page.reload({ waitUntil: "commit" });
    await mkdir(smokeDir, { recursive: true });
    // Taken as early as it can be: just after the commit the engine may have no frame to give yet.
    for (let attempt = 1; ; attempt++) {
      try {
        await page.screenshot({ path: path.join(smokeDir, "e2e-dark-first-frame.png") });
        break;
      } catch (e) {
        if (attempt === 20 || !/Unable to capture screenshot/.test(String(e))) throw e;
        await sleep(25);
      }
    }
    await page.waitForFunction(() => window.__firstFrame);
    assert.deepEqual(await page.evaluate(() => window.__firstFrame), { theme: "dark", background: "rgb(22, 23, 26)" });
    await page.locator("#editor .ProseMirror").waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
    assert.deepEqual(errors, []);

    // The look to compare with the desktop program's: three tabs, the palette, dark, at its window size.
    const dataHome = path.join(dir, ".data");
    await mkdir(path.join(dataHome, "local.tolva"), { recursive: true, mode: 0o700 });
    await writeFile(path.join(dataHome, "local.tolva", "state.json"), JSON.stringify({ settings: { theme: "dark" } }), { mode: 0o600 });
    const three = await startTesthost({ args: Object.keys(DOCS).map((n) => path.join(dir, n)), cwd: dir, env: { XDG_DATA_HOME: dataHome } });
    t.after(() => three.stop());
    const look = await browser.newContext({ viewport: { width: 1100, height: 760 } });
    t.after(() => look.close());
    const lookPage = await look.newPage();
    await lookPage.goto(three.pageUrl());
    await waitForTabs(lookPage, ["alpha.md", "beta.md", "gamma.md"]);
    await lookPage.keyboard.press("Control+K");
    await lookPage.locator(".palette input").waitFor();
    assert.equal(await lookPage.evaluate(() => document.documentElement.dataset.theme), "dark");
    await lookPage.screenshot({ path: path.join(smokeDir, "e2e-palette-dark.png") });
  });
});
