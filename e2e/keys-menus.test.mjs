// Keys and menus of the page in Chromium against the testhost: Escape typed
// in the rich editor reaches focus mode, the find bar and the side drawer;
// Tab and Shift+Tab in a paragraph stay in the editor and save as typed; the
// slash menu stays inside a small window, its AI group follows the AI
// settings, and a diagram starter is typed over; find counts what raw HTML
// shows. And the frame around them: tab names, the outline of a new tab, the
// tidy hint and toasts kept clear of the panels and of open menus.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startPeer } from "./lib/peers.mjs";
import { launchBrowser, openHostPage, startTesthost } from "./lib/testhost.mjs";
import { waitFor } from "./lib/wait.mjs";
import { folderWith } from "./lib/work.mjs";

const WAIT = 20_000;
const SLOW = { timeout: 180_000 };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe("keys and menus in Chromium against the testhost", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(() => browser?.close());

  /**
   * A testhost on `files` opening `names` (the last one shown) with `settings`
   * set, and its page in a window of the given size.
   */
  async function open(t, files, names, { viewport = { width: 1200, height: 800 }, env = {}, settings = {} } = {}) {
    const list = [names].flat();
    const dir = await folderWith(t, "keys", files);
    const host = await startTesthost({ args: list.map((n) => path.join(dir, n)), cwd: dir, env });
    t.after(() => host.stop());
    for (const [key, value] of Object.entries(settings)) await host.ipc("set_setting", { key, value });
    const page = await openHostPage(t, browser, host, { viewport });
    // With two tabs the name shows in the tab bar only.
    await page.locator("#doc-name", { hasText: list.at(-1) }).waitFor({ state: "attached", timeout: WAIT });
    await page.locator("#editor .ProseMirror").waitFor({ timeout: WAIT });
    // Start-up puts the caret back where the document was last read once it is in; let it.
    await sleep(800);
    return { page, host, file: path.join(dir, list.at(-1)) };
  }

  /** A new paragraph after the one holding `text`, with the slash menu open in it. */
  async function slashAfter(page, text) {
    await clickText(page, text);
    await page.keyboard.press("End");
    await page.keyboard.press("Enter");
    await page.keyboard.type("/");
    const menu = page.locator(".milkdown-slash-menu[data-show='true']");
    await menu.waitFor({ timeout: WAIT });
    return menu;
  }

  /** Closes the slash menu and takes its paragraph away again. */
  async function dropSlash(page) {
    await page.keyboard.press("Escape");
    await page.keyboard.press("Backspace");
    await page.keyboard.press("Backspace");
  }

  const inEditor = (page) => page.evaluate(() => document.activeElement?.closest("#editor") != null);
  const clickText = (page, text) => page.locator("#editor .ProseMirror p", { hasText: text }).first().click();

  test("Escape typed in the rich editor leaves focus mode, closes the find bar and the drawer", SLOW, async (t) => {
    const { page } = await open(t, { "a.md": "# Title\n\nSome words to find here.\n" }, "a.md");
    const body = (cls) => page.evaluate((c) => document.body.classList.contains(c), cls);
    const cases = [
      {
        name: "focus mode",
        setup: async () => {
          await clickText(page, "Some words");
          await page.keyboard.press("F8");
          await waitFor("focus mode on", () => body("focus"));
        },
        closed: async () => !(await body("focus")),
      },
      {
        name: "find bar, the caret back in the text",
        setup: async () => {
          await page.keyboard.press("Control+F");
          await page.keyboard.type("words");
          await clickText(page, "Some words");
        },
        closed: async () => page.locator("#findbar").isHidden(),
      },
      {
        name: "side drawer of a narrow window",
        setup: async () => {
          await page.setViewportSize({ width: 640, height: 700 });
          await clickText(page, "Some words");
          // The first toggle turns the outline on, which makes the layout compact; the second makes it the drawer.
          for (let i = 0; i < 2 && !(await page.locator("#outline").isVisible()); i++) {
            await page.keyboard.press("Control+Shift+T");
            await sleep(300);
          }
          await waitFor("drawer shown", async () => (await body("panels-compact")) && (await page.locator("#outline").isVisible()));
        },
        closed: async () => page.locator("#outline").isHidden(),
      },
    ];
    for (const c of cases) {
      await c.setup();
      assert.equal(await inEditor(page), true, `${c.name}: the caret is in the editor`);
      assert.equal(await c.closed(), false, `${c.name}: open before Escape`);
      await page.keyboard.press("Escape");
      await waitFor(`${c.name}: closed by Escape`, c.closed);
      assert.equal(await inEditor(page), true, `${c.name}: the caret stays in the editor`);
    }
  });

  test("an open slash menu takes Escape first; the next one leaves focus mode", SLOW, async (t) => {
    const { page } = await open(t, { "a.md": "Words.\n" }, "a.md");
    await clickText(page, "Words.");
    await page.keyboard.press("F8");
    const menu = await slashAfter(page, "Words.");
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached", timeout: WAIT });
    assert.equal(await page.evaluate(() => document.body.classList.contains("focus")), true);
    await page.keyboard.press("Escape");
    await waitFor("focus mode left", () => page.evaluate(() => !document.body.classList.contains("focus")));
  });

  test("Tab and Shift+Tab in a paragraph stay in the editor, and the saved text reads as typed", SLOW, async (t) => {
    const { page, file } = await open(t, { "a.md": "第一段。\n\nSecond paragraph.\n" }, "a.md");
    const cases = [
      { keys: ["Home", "Tab"], typed: "", saved: "　　第一段。\n\nSecond paragraph.\n" },
      { keys: ["End", "Shift+Tab", "Shift+Tab"], typed: "x", saved: "第一段。x\n\nSecond paragraph.\n" },
    ];
    for (const c of cases) {
      await clickText(page, "第一段");
      for (const key of c.keys) {
        await page.keyboard.press(key);
        // As a person types: the editor reads where Home put the caret before the next key.
        await sleep(100);
      }
      assert.equal(await inEditor(page), true, `${c.keys.join(" ")}: still in the editor`);
      if (c.typed) await page.keyboard.type(c.typed);
      await waitFor(`${c.keys.join(" ")}: saved`, async () => {
        const text = await readFile(file, "utf8");
        return text === c.saved || text;
      });
    }
  });

  test("the slash menu stays inside a small window at the bottom and at the top of the pane", SLOW, async (t) => {
    const text = Array.from({ length: 40 }, (_, i) => `Paragraph ${i + 1}.`).join("\n\n") + "\n";
    const { page } = await open(t, { "a.md": text }, "a.md", { viewport: { width: 1000, height: 560 } });
    for (const target of ["Paragraph 40.", "Paragraph 1."]) {
      await slashAfter(page, target);
      await sleep(300);
      const boxes = await page.evaluate(() => {
        const rect = (el) => el.getBoundingClientRect().toJSON();
        const shown = document.querySelector(".milkdown-slash-menu[data-show='true']");
        return { pane: rect(document.getElementById("rich-pane")), menu: rect(shown), tabs: rect(shown.querySelector(".tab-group")) };
      });
      assert.ok(boxes.menu.top >= boxes.pane.top && boxes.menu.bottom <= boxes.pane.bottom, `${target}: ${JSON.stringify(boxes)}`);
      assert.ok(boxes.tabs.height > 0 && boxes.tabs.top >= boxes.pane.top, `${target}: tabs ${JSON.stringify(boxes)}`);
      await dropSlash(page);
    }
  });

  test("a diagram starter is selected after insertion and typed over", SLOW, async (t) => {
    const { page } = await open(t, { "a.md": "Words.\n" }, "a.md");
    await slashAfter(page, "Words.");
    await page.keyboard.type("甘特图");
    // Filtered down to the one entry, which Enter then runs.
    await waitFor("the menu filtered", async () => {
      const items = await page.locator(".milkdown-slash-menu[data-show='true'] .menu-groups li").allTextContents();
      return (items.length === 1 && items[0].trim() === "甘特图") || items.join(" ");
    });
    await page.keyboard.press("Enter");
    await page.locator("#editor .milkdown-code-block .cm-content").waitFor({ timeout: WAIT });
    await waitFor("the starter selected", () =>
      page.evaluate(() => (document.activeElement?.closest(".cm-editor") != null && getSelection()?.toString().startsWith("gantt")) || getSelection()?.toString()),
    );
    await page.keyboard.type("pie");
    await waitFor("the starter replaced", async () => {
      const code = await page.locator("#editor .milkdown-code-block .cm-content").textContent();
      return code === "pie" || code;
    });
  });

  test("find counts and replaces what raw HTML blocks show", SLOW, async (t) => {
    const readme = await readFile(createRequire(import.meta.url).resolve("../page/node_modules/picomatch/README.md"), "utf8");
    // Link targets (#basic-globbing…) are not shown as text and stay, so links keep working.
    const inTargets = [...readme.matchAll(/\]\(([^)]*)\)/g)].reduce((n, m) => n + (m[1].toLowerCase().match(/glob/g) ?? []).length, 0);
    const total = (readme.toLowerCase().match(/glob/g) ?? []).length;
    const { page, file } = await open(t, { "README.md": readme }, "README.md");
    await page.keyboard.press("Control+H");
    await page.locator("#findbar .find-query").fill("glob");
    await waitFor("the count", async () => {
      const count = await page.locator("#findbar .find-count").textContent();
      return count === `1/${total - inTargets}` || count;
    });
    await page.locator("#findbar .find-replacement").fill("pattern");
    await page.locator("#findbar .replace-all").click();
    await waitFor("every shown glob replaced on disk", async () => {
      const saved = (await readFile(file, "utf8")).toLowerCase();
      return (saved.match(/glob/g) ?? []).length === inTargets || (saved.match(/glob/g) ?? []).length;
    });
  });

  test("the slash menu's AI group follows the AI settings while the document stays open", SLOW, async (t) => {
    const peer = await startPeer("chat.mjs");
    t.after(() => peer.stop());
    const { page } = await open(t, { "a.md": "Words.\n" }, "a.md", { env: { no_proxy: "127.0.0.1,localhost" } });
    const aiTab = async () => {
      const menu = await slashAfter(page, "Words.");
      const entries = await menu.locator(".menu-group").evaluateAll((groups) =>
        groups.filter((g) => g.querySelector("h6")?.textContent === "AI 改写").flatMap((g) => [...g.querySelectorAll("li")].map((li) => li.textContent.trim())),
      );
      await dropSlash(page);
      return entries;
    };
    const settings = async (change) => {
      await page.keyboard.press("Control+K");
      await page.keyboard.type("AI 设置");
      await page.keyboard.press("Enter");
      await page.locator(".ai-panel").waitFor({ timeout: WAIT });
      await change();
      await page.locator(".ai-panel .ai-save").click();
      await page.locator(".ai-panel").waitFor({ state: "detached", timeout: WAIT });
    };
    const cases = [
      { name: "nothing configured", change: null, expect: (e) => e.length === 0 },
      {
        name: "a service of one's own",
        change: async () => {
          await page.locator(".ai-panel .ai-base").fill(`${peer.url}/v1`);
          await page.locator(".ai-panel .ai-key").fill("sk-keys-menus-0123");
        },
        expect: (e) => e.includes("润色（上一段）") && e.length === 8,
      },
      {
        name: "a custom action added",
        change: async () => {
          await page.locator(".ai-panel .ai-custom-add").click();
          await page.locator(".ai-panel .ai-custom-name").last().fill("公文");
          await page.locator(".ai-panel .ai-custom-instruction").last().fill("改成正式公文语气");
        },
        expect: (e) => e.at(-1) === "公文（上一段）" && e.length === 9,
      },
      {
        name: "AI switched off",
        change: async () => page.locator(".ai-panel .ai-switch input").first().uncheck(),
        expect: (e) => e.length === 0,
      },
    ];
    for (const c of cases) {
      if (c.change) await settings(c.change);
      const entries = await aiTab();
      assert.ok(c.expect(entries), `${c.name}: ${JSON.stringify(entries)}`);
    }
  });

  test("tab names show whole while the bar has room; a new tab shows none of the last file's outline", SLOW, async (t) => {
    // Both fit the bar of a 1100 px window; the first is wider than tabs used to be allowed.
    const names = ["项目周报-第三季度总结.md", "notes.md"];
    const files = Object.fromEntries(names.map((n, i) => [n, `# Heading ${i}\n\ntext\n`]));
    const { page } = await open(t, files, names, { viewport: { width: 1100, height: 760 }, settings: { outline: true } });
    await waitFor("two tabs", async () => (await page.locator("#tabbar .doc-tab").count()) === 2);
    await page.locator("#outline .outline-item", { hasText: "Heading 1" }).waitFor({ timeout: WAIT });
    const cut = await page.locator("#tabbar .doc-tab-title").evaluateAll((titles) => titles.filter((el) => el.scrollWidth > el.clientWidth).map((el) => el.textContent));
    assert.deepEqual(cut, [], "names cut short");
    // Every frame from the new tab on: the outline never lists the previous file's heading under it.
    await page.evaluate(() => {
      window.__stale = [];
      const sample = () => {
        const active = document.querySelector("#tabbar .doc-tab.active .doc-tab-title")?.textContent;
        const outline = document.getElementById("outline").textContent;
        if (active === "未命名" && outline.includes("Heading 1")) window.__stale.push(outline);
        if (!window.__stopSampling) requestAnimationFrame(sample);
      };
      requestAnimationFrame(sample);
    });
    await page.keyboard.press("Control+T");
    await page.locator("#outline .panel-empty").waitFor({ timeout: WAIT });
    await sleep(300);
    assert.deepEqual(await page.evaluate(() => ((window.__stopSampling = true), window.__stale)), []);
  });

  test("the tidy hint stays in the text's column, clear of the outline panel", SLOW, async (t) => {
    const plain = ["项目周报", "本周完成了接口开发和联调工作，进展顺利。", "一、本周进展", "完成登录模块", "二、下周计划", "1、上线准备", "2、性能测试"].join("\n") + "\n";
    const { page } = await open(t, { "周报.md": plain }, "周报.md", { viewport: { width: 1100, height: 760 }, settings: { outline: true } });
    await page.locator("#tidy-hint.show").waitFor({ timeout: WAIT });
    const boxes = await page.evaluate(() => {
      const rect = (id) => document.getElementById(id).getBoundingClientRect().toJSON();
      return { hint: rect("tidy-hint"), outline: rect("outline"), content: rect("content") };
    });
    assert.ok(boxes.outline.width > 0, JSON.stringify(boxes));
    assert.ok(boxes.hint.right <= boxes.content.right && boxes.hint.right <= boxes.outline.left, JSON.stringify(boxes));
  });

  test("open menus are drawn over a toast; the toast keeps to the text's column", SLOW, async (t) => {
    const text = Array.from({ length: 40 }, (_, i) => `Paragraph ${i + 1}.`).join("\n\n") + "\n";
    const { page } = await open(t, { "a.md": text }, "a.md", { viewport: { width: 1000, height: 560 }, settings: { outline: true } });
    await page.locator("#outline .panel-header").waitFor({ timeout: WAIT });
    // A long toast, as the one-time hints are; shown the way the page shows every toast.
    const showToast = () =>
      page.evaluate(() => {
        const toast = document.getElementById("toast");
        toast.textContent = "文件夹已打开。右上角的「大纲」能列出所有章节，点一下直接跳过去。这是一条很长的提示。";
        toast.classList.add("show");
      });
    // Which of the toast and the menu is drawn on top where they overlap (the toast takes no pointer, so it lends it for the probe).
    const onTop = (menuSelector) =>
      page.evaluate((selector) => {
        const toast = document.getElementById("toast");
        const menu = document.querySelector(selector);
        const a = toast.getBoundingClientRect();
        const b = menu.getBoundingClientRect();
        const left = Math.max(a.left, b.left), right = Math.min(a.right, b.right);
        const top = Math.max(a.top, b.top), bottom = Math.min(a.bottom, b.bottom);
        if (right <= left || bottom <= top) return "apart";
        toast.style.pointerEvents = "auto";
        const hit = document.elementFromPoint((left + right) / 2, (top + bottom) / 2);
        toast.style.pointerEvents = "";
        return toast.contains(hit) ? "toast" : menu.contains(hit) ? "menu" : hit?.className;
      }, menuSelector);

    // Near the top of the pane: the menu opens below the caret, down to where toasts show.
    await slashAfter(page, "Paragraph 2.");
    await showToast();
    await sleep(300);
    assert.equal(await onTop(".milkdown-slash-menu[data-show='true']"), "menu");
    const boxes = await page.evaluate(() => ({
      toast: document.getElementById("toast").getBoundingClientRect().toJSON(),
      outline: document.getElementById("outline").getBoundingClientRect().toJSON(),
    }));
    assert.ok(boxes.toast.right <= boxes.outline.left, JSON.stringify(boxes));
    await page.keyboard.press("Escape");

    await page.locator("#open-more").click();
    await page.locator(".popup-menu").waitFor({ timeout: WAIT });
    await showToast();
    await sleep(300);
    assert.equal(await onTop(".popup-menu"), "menu");
  });
});
