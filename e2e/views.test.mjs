// The four views in Chromium against the testhost: each mode shows the
// document, switching through all of them keeps the block at the top of the
// pane, the outline lists the headings and jumps to one, a 20 MB file opens
// in the reader, edits in the source view autosave, and a file's own line
// breaks survive a trip through the views.
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openHostPage, startTesthost } from "./lib/testhost.mjs";

const WAIT = 30_000;
const SLOW = { timeout: 180_000 };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Headings every 20 paragraphs; every paragraph names its number. */
function longNote(paragraphs = 150) {
  const out = ["# 笔记 Notes"];
  for (let i = 1; i <= paragraphs; i += 1) {
    if (i % 20 === 0) out.push(`## 第 ${i / 20} 章 Chapter ${i / 20}`);
    out.push(`P${i}. 第 ${i} 段：这是一段用来测试阅读位置的文字。Paragraph ${i} has enough words to wrap once or twice in a normal window width.`);
  }
  return out.join("\n\n") + "\n";
}

async function workFolder(t, files) {
  const dir = await mkdtemp(path.join(tmpdir(), "nw-e2e-views-"));
  t.after(() => rm(dir, { recursive: true, force: true }));
  for (const [name, text] of Object.entries(files)) await writeFile(path.join(dir, name), text);
  return dir;
}

// In the page: the text of the first block in the visible pane whose bottom lies below the pane's top.
function topBlockText() {
  const visible = (el) => el && !el.hidden && el.offsetParent !== null;
  const source = document.getElementById("source-pane");
  const rich = document.getElementById("rich-pane");
  const pane = visible(source) ? source : rich;
  const top = pane.getBoundingClientRect().top;
  const blocks = pane.querySelector(".cm-content")
    ? pane.querySelectorAll(".cm-line")
    : pane.querySelector(".reader-document")
      ? pane.querySelectorAll(".reader-page [data-offset]")
      : pane.querySelectorAll(".ProseMirror > *");
  for (const el of blocks) {
    if (el.getBoundingClientRect().bottom > top + 1 && el.textContent.trim() !== "") return el.textContent.trim().slice(0, 40);
  }
  return null;
}

/** The view places the block over the next frames, as its heights get measured. */
async function expectTopBlock(page, expected, view) {
  let top;
  const deadline = Date.now() + 5000;
  while (!expected.test((top = await page.evaluate(topBlockText)) ?? "") && Date.now() < deadline) await sleep(100);
  assert.match(top ?? "", expected, `in ${view} the top block reads ${JSON.stringify(top)}`);
}

describe("views in Chromium against the testhost", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(() => browser?.close());

  async function open(t, files, name, { settings = {}, wait = WAIT } = {}) {
    const work = await workFolder(t, files);
    const file = path.join(work, name);
    const host = await startTesthost({ args: [file], cwd: work });
    t.after(() => host.stop());
    for (const [key, value] of Object.entries(settings)) {
      const answer = await host.ipc("set_setting", { key, value });
      assert.equal(answer.status, 200, answer.text);
    }
    const page = await openHostPage(t, browser, host);
    await page.locator("#doc-name", { hasText: name }).waitFor({ timeout: wait });
    return { page, file, host };
  }

  const modeButton = (page, mode) => page.locator(`#mode-switch button[data-mode="${mode}"]`);

  async function switchTo(page, mode, ready) {
    await modeButton(page, mode).click();
    await page.waitForFunction((m) => document.querySelector(`#mode-switch button[data-mode="${m}"]`)?.classList.contains("on"), mode, { timeout: WAIT });
    await page.locator(ready).first().waitFor({ timeout: WAIT });
    // The view scrolls its block into place on the next frames.
    await sleep(400);
  }

  test("each mode shows the document; rich → source → split → reader → rich keeps the block at the top", SLOW, async (t) => {
    const { page } = await open(t, { "long.md": longNote() }, "long.md");
    await page.locator("#editor .ProseMirror p", { hasText: "P150." }).waitFor({ timeout: WAIT });

    // Put paragraph 97 at the top of the rich pane.
    await page.evaluate(() => {
      const pane = document.getElementById("rich-pane");
      const p = [...document.querySelectorAll("#editor .ProseMirror p")].find((el) => el.textContent.startsWith("P97."));
      pane.scrollTop += p.getBoundingClientRect().top - pane.getBoundingClientRect().top + 2;
    });
    await sleep(200);
    assert.match(await page.evaluate(topBlockText), /^P97\./);

    const steps = [
      ["source", "#source-pane .cm-content"],
      ["split", "#source-pane .cm-content"],
      ["reader", ".reader-document .reader-page[data-filled='1']"],
      ["rich", "#editor .ProseMirror"],
    ];
    const expected = /^P97\./;
    for (const [mode, ready] of steps) {
      await switchTo(page, mode, ready);
      await expectTopBlock(page, expected, mode);
    }
    // Split shows the read-only preview beside the source.
    await switchTo(page, "split", "#source-pane .cm-content");
    assert.equal(await page.locator("#editor .ProseMirror[contenteditable='false']").count(), 1);
    assert.ok(await page.evaluate(() => document.body.classList.contains("split")));
  });

  // The longer note opens in 编辑 at the block itself, before the rest of it is parsed.
  for (const paragraphs of [400, 2400]) test(`the reader opens at the block left; keys typed while 编辑 opens go in there, none lost (${paragraphs} paragraphs)`, SLOW, async (t) => {
    const { page, file } = await open(t, { "long.md": longNote(paragraphs) }, "long.md");
    await page.locator("#editor .ProseMirror p", { hasText: "P1." }).waitFor({ timeout: WAIT });
    await page.evaluate(async (fraction) => {
      const pane = document.getElementById("rich-pane");
      // The paragraph is far below the rendered window: go near it first, then exactly to it.
      pane.scrollTop = pane.scrollHeight * fraction;
      for (let i = 0; i < 100; i += 1) {
        await new Promise((r) => requestAnimationFrame(r));
        const shown = [...document.querySelectorAll("#editor .ProseMirror > p")];
        const p = shown.find((el) => el.textContent.startsWith("P237."));
        if (p) {
          pane.scrollTop += p.getBoundingClientRect().top - pane.getBoundingClientRect().top + 2;
          return;
        }
        const past = shown.some((el) => Number(/^P(\d+)\./.exec(el.textContent)?.[1]) > 237 && el.getBoundingClientRect().top < pane.getBoundingClientRect().bottom);
        pane.scrollTop += (past ? -1 : 1) * (pane.clientHeight / 2);
      }
    }, 240 / paragraphs);
    await sleep(300);
    assert.match(await page.evaluate(topBlockText), /^P237\./);

    await modeButton(page, "reader").click();
    await page.locator(".reader-document .reader-page[data-filled='1']").first().waitFor({ timeout: WAIT });
    await expectTopBlock(page, /^P237\./, "the reader");

    // A slower page, so the keys surely arrive while the rich editor is still being built.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 4 });
    const mountsBefore = await page.evaluate(() => {
      window.__mountsAtFirstKey = null;
      addEventListener("keydown", () => (window.__mountsAtFirstKey ??= performance.getEntriesByName("tolva:mount-done").length), true);
      return performance.getEntriesByName("tolva:mount-done").length;
    });
    await modeButton(page, "rich").click();
    await page.keyboard.type("kept");
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
    assert.equal(await page.evaluate(() => window.__mountsAtFirstKey), mountsBefore, "the keys came after the switch had finished");

    // Back at the block left, with the keys typed at its start, and saved.
    const deadline = Date.now() + WAIT;
    while (!(await readFile(file, "utf8")).includes("\n\nkeptP237.")) {
      if (Date.now() > deadline) assert.fail(`the file does not hold the keys at P237: ${JSON.stringify((await readFile(file, "utf8")).match(/.{0,20}kept.{0,20}/s)?.[0] ?? "no kept")}`);
      await sleep(100);
    }
    assert.match(await page.evaluate(topBlockText), /^keptP237\./);
    // Nothing before or after the block went missing.
    const saved = await readFile(file, "utf8");
    assert.equal(saved, longNote(paragraphs).replace("\n\nP237.", "\n\nkeptP237."));
  });

  // On the reader's first page and on a later one.
  // The 6000-paragraph note opened in 编辑 and scrolled, while it still goes in, to paragraph n at the top.
  async function scrolledWhileOpening(t, n) {
    const { page } = await open(t, { "long.md": longNote(6000) }, "long.md");
    // Slowed down, so the rest of the note is surely still going in when another view is asked for.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 8 });
    t.after(() => cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 }).catch(() => {}));
    const opening = () => page.evaluate(() => performance.getEntriesByName("tolva:mount-done").length === 0);
    await page.locator("#editor .ProseMirror p", { hasText: "P1." }).waitFor({ timeout: WAIT });
    // Down the part already in, a screen at a time, until the paragraph is at the top.
    await page.evaluate(async (n) => {
      const pane = document.getElementById("rich-pane");
      for (let i = 0; i < 200; i += 1) {
        const p = [...document.querySelectorAll("#editor .ProseMirror > p")].find((el) => el.textContent.startsWith(`P${n}.`));
        if (p) {
          pane.scrollTop += p.getBoundingClientRect().top - pane.getBoundingClientRect().top + 2;
          return;
        }
        pane.scrollTop += pane.clientHeight / 2;
        await new Promise((r) => requestAnimationFrame(r));
      }
    }, n);
    assert.match(await page.evaluate(topBlockText), new RegExp(`^P${n}\\.`));
    assert.ok(await opening(), "the note was all in before another view was asked for");
    return { page, fullSpeed: () => cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 }) };
  }

  for (const n of [12, 150]) test(`a long note left for the reader while it still opens: the reader opens at the paragraph scrolled to meanwhile (P${n})`, SLOW, async (t) => {
    const { page, fullSpeed } = await scrolledWhileOpening(t, n);
    await modeButton(page, "reader").click();
    await fullSpeed();
    await page.locator(".reader-document .reader-page[data-filled='1']").first().waitFor({ timeout: WAIT });
    await expectTopBlock(page, new RegExp(`^P${n}\\.`), "the reader");
  });

  test("a long note left for 源码 while it still opens: 源码 opens at the paragraph scrolled to, and keys typed then go into it", SLOW, async (t) => {
    const { page, fullSpeed } = await scrolledWhileOpening(t, 150);
    await modeButton(page, "source").click();
    await fullSpeed();
    await page.locator("#source-pane .cm-content").waitFor({ timeout: WAIT });
    await expectTopBlock(page, /^P150\./, "源码");
    // The caret was left at the note's start, far above: it comes to the first text in view, where the keys go.
    await page.keyboard.type("QZ");
    await page.waitForFunction(() => [...document.querySelectorAll("#source-pane .cm-line")].some((l) => l.textContent.includes("QZ")), null, { timeout: WAIT });
    const line = await page.evaluate(() => [...document.querySelectorAll("#source-pane .cm-line")].find((l) => l.textContent.includes("QZ")).textContent);
    assert.match(line, /^QZP150\./);
    await expectTopBlock(page, /^QZP150\./, "源码 after the keys");
  });

  test("the outline lists the headings and a click scrolls to one", SLOW, async (t) => {
    const { page } = await open(t, { "long.md": longNote() }, "long.md", { settings: { outline: true } });
    await page.locator("#editor .ProseMirror h2").first().waitFor({ timeout: WAIT });
    const items = page.locator("#outline .outline-item");
    await page.waitForFunction(() => document.querySelectorAll("#outline .outline-item").length === 8, null, { timeout: WAIT });
    assert.deepEqual(await items.allTextContents(), ["笔记 Notes", ...Array.from({ length: 7 }, (_, i) => `第 ${i + 1} 章 Chapter ${i + 1}`)]);
    assert.equal(await page.locator("#outline").isVisible(), true);

    await items.nth(5).click();
    await page.waitForFunction(() => {
      const pane = document.getElementById("rich-pane");
      // The heading's own text: the caret lands in it, and its "## " marker is drawn then.
      const own = (el) => [...el.childNodes].filter((n) => !n.classList?.contains("md-marker")).map((n) => n.textContent).join("");
      const h = [...document.querySelectorAll("#editor .ProseMirror h2")].find((el) => own(el).startsWith("第 5 章"));
      const dy = h.getBoundingClientRect().top - pane.getBoundingClientRect().top;
      return dy >= 0 && dy < 40;
    }, null, { timeout: WAIT });
    await page.waitForFunction(() => document.querySelector("#outline .outline-item.active")?.textContent.startsWith("第 5 章"), null, { timeout: WAIT });

    // The same in the source view.
    await switchTo(page, "source", "#source-pane .cm-content");
    await page.locator("#outline .outline-item").nth(2).click();
    await page.waitForFunction(() => {
      const pane = document.getElementById("source-pane");
      const line = [...document.querySelectorAll("#source-pane .cm-line")].find((el) => el.textContent.startsWith("## 第 2 章"));
      if (!line) return false;
      // The source view places a line to within a pixel: where it lands in that pixel depends on the lines measured before.
      const dy = line.getBoundingClientRect().top - pane.getBoundingClientRect().top;
      return dy > -1 && dy < 40;
    }, null, { timeout: WAIT });
  });

  test("a 20 MB file opens in the reader by itself and its last page can be reached", SLOW, async (t) => {
    const paragraphs = [];
    let size = 0;
    for (let i = 0; size < 20_000_000; i += 1) {
      const block = i % 50 === 0 ? `## 第 ${i / 50} 节` : `第 ${i} 段 paragraph ${i}：${"文字内容 words ".repeat(12)}`;
      paragraphs.push(block);
      size += Buffer.byteLength(block) + 2;
    }
    paragraphs.push("THE-END-MARKER 最后一段。");
    // Reading 20 MB and starting the worker takes a while on a busy machine.
    const headings = paragraphs.filter((p) => p.startsWith("## ")).length;
    const { page } = await open(t, { "huge.md": paragraphs.join("\n\n") }, "huge.md", { wait: 120_000, settings: { outline: true } });
    // The outline lists every heading while the text is still paged: only the lead is shown, no numbered page.
    const outlined = await page.waitForFunction(
      () => {
        const items = document.querySelectorAll("#outline .outline-item").length;
        return items > 0 && { items, pages: document.querySelectorAll(".reader-page[data-page]").length };
      },
      null,
      { timeout: 120_000, polling: 50 },
    );
    const early = await outlined.jsonValue();
    assert.equal(early.items, headings);
    assert.equal(early.pages, 0, "the outline came only once the text was paged");
    await page.locator(".reader-document .reader-page[data-filled='1']").first().waitFor({ timeout: 120_000 });
    assert.ok(await page.evaluate(() => document.body.classList.contains("reader")));
    assert.ok(await modeButton(page, "reader").evaluate((b) => b.classList.contains("on")));
    // Only pages near the view exist in the page.
    const sections = await page.locator(".reader-page").count();
    assert.ok(sections < 20, `${sections} pages in the DOM`);
    await page.evaluate(() => {
      const pane = document.getElementById("rich-pane");
      pane.scrollTop = pane.scrollHeight;
    });
    await page.locator(".reader-page", { hasText: "THE-END-MARKER" }).waitFor({ timeout: WAIT });
    // A stack taller than the engines lay out stands for its pages at a smaller scale:
    // the middle of the scroll range still shows the middle of the text.
    const last = paragraphs.length - 2;
    const middle = await page.evaluate(async () => {
      const pane = document.getElementById("rich-pane");
      pane.scrollTop = pane.scrollHeight / 2;
      for (let i = 0; i < 200; i += 1) {
        await new Promise((r) => setTimeout(r, 50));
        const top = pane.getBoundingClientRect().top;
        const shown = [...document.querySelectorAll(".reader-page[data-filled='1'] p")].find((p) => p.getBoundingClientRect().bottom > top);
        const n = shown && /第 (\d+) 段/.exec(shown.textContent);
        if (n) return { n: Number(n[1]), height: pane.scrollHeight };
      }
      return null;
    });
    assert.ok(middle, "nothing shown in the middle");
    assert.ok(middle.height < 4_500_000, `the pane is laid out ${middle.height} px tall`);
    assert.ok(Math.abs(middle.n / last - 0.5) < 0.1, `paragraph ${middle.n} of ${last} at the middle`);
    // The word count arrives from the worker.
    await page.waitForFunction(() => /[1-9]/.test(document.getElementById("word-count").textContent), null, { timeout: 120_000 });
  });

  test("edits in the source view autosave like the rich view's", SLOW, async (t) => {
    const ORIGINAL = "# Title\n\n* keep my bullets\n\nLast line.\n";
    const { page, file } = await open(t, { "note.md": ORIGINAL }, "note.md");
    await page.locator("#editor .ProseMirror h1").waitFor({ timeout: WAIT });
    await switchTo(page, "source", "#source-pane .cm-content");
    // Unedited, the source view shows the file's own text, not a re-serialisation.
    assert.equal(await page.evaluate(() => [...document.querySelectorAll("#source-pane .cm-line")].map((l) => l.textContent).join("\n")), ORIGINAL.trimEnd() + "\n");
    await page.locator("#source-pane .cm-line", { hasText: "Last line." }).click();
    await page.keyboard.press("End");
    await page.keyboard.type(" 源码里加的字。");
    const expected = ORIGINAL.replace("Last line.", "Last line. 源码里加的字。");
    const deadline = Date.now() + WAIT;
    while ((await readFile(file, "utf8")) !== expected) {
      if (Date.now() > deadline) assert.fail(`the file holds ${JSON.stringify(await readFile(file, "utf8"))}`);
      await sleep(50);
    }
    await page.waitForFunction(() => document.querySelector("#save-status .text")?.textContent === "已保存", null, { timeout: WAIT });
  });

  // Package READMEs joined as they come: a code block's README with LF lines, then one written with CRLF lines.
  const MIXED_BREAKS = [
    "  /** Infers the output type of a Standard. */\n```\n\n",
    "# Installation\r\n> `npm install --save @types/chai`\r\n\r\n# Summary\r\nThis package contains type definitions for chai (http://chaijs.com/).\r\n\r\n",
    "# Details\r\nFiles were exported from https://github.com/DefinitelyTyped/DefinitelyTyped/tree/master/types/chai.\r\n\r\n",
    "### Additional Details\r\n * Last updated: Mon, 20 Oct 2025 23:32:35 GMT\r\n * Dependencies: [@types/deep-eql](https://npmjs.com/package/@types/deep-eql)\r\n\r\n",
    "# Credits\r\nThese definitions were written by [Bart van der Schoor](https://github.com/Bartvds).\r\n",
  ];

  test("a file of LF and CRLF lines keeps every line break through 编辑 → 源码 → 编辑 and a key typed there", SLOW, async (t) => {
    const original = `# Standard types\n\n\`\`\`ts\nexport interface Types {\n${MIXED_BREAKS.join("")}`;
    const { page, file } = await open(t, { "joined.md": original }, "joined.md");
    await page.locator("#editor .ProseMirror h1", { hasText: "Installation" }).waitFor({ timeout: WAIT });
    await switchTo(page, "source", "#source-pane .cm-content");
    await switchTo(page, "rich", "#editor .ProseMirror");
    await page.keyboard.type("x");
    const deadline = Date.now() + WAIT;
    let saved = original;
    while ((saved = await readFile(file, "utf8")) === original) {
      if (Date.now() > deadline) assert.fail("the key was not saved");
      await sleep(50);
    }
    // The key where it landed, and nothing else changed: not one line break.
    let at = 0;
    while (at < original.length && saved[at] === original[at]) at += 1;
    assert.equal(saved[at], "x", `the file holds ${JSON.stringify(saved)}`);
    assert.equal(saved.slice(0, at) + saved.slice(at + 1), original);
  });
});
