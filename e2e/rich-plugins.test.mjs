// The rich editor's plug-ins in Chromium against the testhost: remembered
// table widths, code-block languages, formulas, diagrams, find and replace,
// and link paste. "Unchanged on disk" means the bytes and the modification
// time stay.
import assert from "node:assert/strict";
import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openHostPage, startTesthost } from "./lib/testhost.mjs";
import { solidPng } from "./lib/pictures.mjs";
import { fileState, folderWith } from "./lib/work.mjs";

const WAIT = 30_000;
const SLOW = { timeout: 180_000 };
const AUTOSAVE_SETTLE_MS = 2500;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(check, what, timeout = WAIT) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

describe("rich editor plug-ins in Chromium against the testhost", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(() => browser?.close());

  async function open(t, dir, name, { settings = {}, init } = {}) {
    const file = path.join(dir, name);
    const host = await startTesthost({ args: [file], cwd: dir });
    t.after(() => host.stop());
    for (const [key, value] of Object.entries(settings)) {
      const answer = await host.ipc("set_setting", { key, value });
      assert.equal(answer.status, 200, answer.text);
    }
    const page = await openHostPage(t, browser, host, { init });
    await page.locator("#doc-name", { hasText: name }).waitFor({ timeout: WAIT });
    await page.locator("#editor .ProseMirror").waitFor({ timeout: WAIT });
    return { page, file, host };
  }

  test("a column dragged wider keeps its width after reopening, and the file is untouched", SLOW, async (t) => {
    // The first table as people write them, unpadded and aligned, not as the editor would write it.
    const text = "# Tables\n\n|name|value|\n|:-|-:|\n|中文|1|\n\nBetween.\n\n| x | y |\n| - | - |\n| 1 | 2 |\n";
    const dir = await folderWith(t, "plugins", { "t.md": text });
    const { page, file, host } = await open(t, dir, "t.md");
    const before = await fileState(file);
    const firstCell = page.locator("#editor table.children").first().locator("th, td").first();
    await firstCell.waitFor({ timeout: WAIT });
    const box = await firstCell.boundingBox();
    const startWidth = box.width;
    // The column-resizing plug-in shows its handle when the pointer is at the cell's right border.
    const x = box.x + box.width - 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x - 20, y);
    await page.mouse.move(x, y, { steps: 4 });
    await page.mouse.down();
    await page.mouse.move(x + 60, y, { steps: 5 });
    await page.mouse.move(x + 120, y, { steps: 5 });
    await page.mouse.up();
    const widened = (await firstCell.boundingBox()).width;
    assert.ok(widened > startWidth + 80, `the column is ${widened}px wide after the drag (was ${startWidth}px)`);

    const stored = await waitFor(async () => {
      const answer = await host.ipc("get_setting", { key: "tableWidths" });
      return answer.body?.[file] ?? null;
    }, "the widths to be stored");
    assert.equal(stored.length, 2);
    assert.equal(stored[1], null);
    assert.ok(Math.abs(stored[0][0] - widened) <= 1, `stored ${JSON.stringify(stored)} for a ${widened}px column`);

    await sleep(AUTOSAVE_SETTLE_MS);
    assert.deepEqual(await fileState(file), before, "the resize wrote the file");

    // Reopened in a new window of a new host that starts with the stored setting.
    const again = await open(t, dir, "t.md", { settings: { tableWidths: { [file]: stored } } });
    const reopened = again.page.locator("#editor table.children").first().locator("th, td").first();
    await waitFor(async () => Math.abs((await reopened.boundingBox())?.width - stored[0][0]) <= 1, "the width to come back");
    const otherCols = await again.page.evaluate(() =>
      [...document.querySelectorAll("#editor table.children")[1].querySelectorAll(":scope > colgroup > col")].map((c) => c.style.width),
    );
    assert.deepEqual(otherCols, ["", ""]);
    assert.deepEqual(await fileState(file), before);
  });

  test("a size preset resizes the picture at once and writes the ratio", SLOW, async (t) => {
    const dir = await folderWith(t, "plugins", { "p.md": "# Picture\n\n![wide](wide.png)\n\nAfter.\n" });
    await writeFile(path.join(dir, "wide.png"), solidPng(1200, 600, [40, 120, 200]));
    const { page, file } = await open(t, dir, "p.md");
    const img = page.locator("#editor .milkdown-image-block .image-wrapper img");
    await waitFor(async () => (await img.evaluate((i) => i.complete && i.naturalWidth)) === 1200, "the picture to load");
    const full = (await img.boundingBox()).width;
    await img.click();
    const bar = page.locator(".image-actions:not([hidden])");
    await bar.waitFor({ timeout: WAIT });
    for (const [label, ratio, written] of [
      ["小", 0.33, "![wide|0.33](wide.png)"],
      ["大", 0.75, "![wide|0.75](wide.png)"],
      ["原始", 1, "![wide](wide.png)"],
    ]) {
      await bar.locator("button", { hasText: label }).click();
      // At once: no reload, no reopening.
      await waitFor(async () => Math.abs((await img.boundingBox()).width - full * ratio) <= 2, `the picture at ${label} (${ratio} of ${full}px)`, 1000);
      await waitFor(async () => (await readFile(file, "utf8")).includes(written), `${written} in the file`);
      assert.equal(await bar.locator("button.active").textContent(), label);
    }
  });

  test("the web-image placeholder shows whole in a column narrower than itself", SLOW, async (t) => {
    const dir = await folderWith(t, "plugins", { "w.md": "# Web\n\n![block](https://example.com/block.png)\n\nAfter.\n" });
    const { page } = await open(t, dir, "w.md");
    await page.setViewportSize({ width: 700, height: 760 });
    const img = page.locator("#editor .milkdown-image-block .image-wrapper img");
    await waitFor(async () => (await img.evaluate((i) => i.complete && i.src.startsWith("data:image/svg+xml") && i.naturalWidth)) > 0, "the placeholder");
    // How much of the picture's width and height the box paints, by its object-fit.
    const shown = await img.evaluate((i) => {
      const { width, height } = i.getBoundingClientRect();
      const fit = getComputedStyle(i).objectFit;
      const scale = fit === "cover" ? Math.max(width / i.naturalWidth, height / i.naturalHeight) : fit === "fill" ? null : Math.min(width / i.naturalWidth, height / i.naturalHeight);
      if (scale === null) return { x: 1, y: 1, box: [width, height] };
      return { x: Math.min(1, width / (i.naturalWidth * scale)), y: Math.min(1, height / (i.naturalHeight * scale)), box: [width, height] };
    });
    assert.ok(shown.box[0] < 480, `the column is not narrower than the placeholder: ${shown.box}`);
    assert.deepEqual([shown.x, shown.y].map((f) => f > 0.999), [true, true], `only ${JSON.stringify(shown)} of the placeholder shows`);
  });

  test("a click in a cell puts the caret where it was clicked, and what is typed goes in beside the cell's text", SLOW, async (t) => {
    const text = "# Tables\n\n| name | value |\n| ---- | ----- |\n| alpha | 1 |\n\nAfter.\n";
    const dir = await folderWith(t, "plugins", { "t.md": text });
    const { page, file } = await open(t, dir, "t.md");
    const cell = page.locator("#editor table.children td").first();
    await cell.waitFor({ timeout: WAIT });
    // Into the cell from elsewhere (the caret starts in the heading), just after its text's end.
    const end = await cell.evaluate((td) => {
      const range = document.createRange();
      range.selectNodeContents(td);
      const rect = range.getBoundingClientRect();
      return { x: rect.right - 1, y: rect.top + rect.height / 2 };
    });
    await page.mouse.click(end.x, end.y);
    await sleep(300);
    assert.equal(await page.evaluate(() => getSelection().isCollapsed), true, "a click selected text");
    await page.keyboard.type("Z");
    await waitFor(async () => (await readFile(file, "utf8")).includes("alphaZ"), "the typed key beside the cell's text");
  });

  test("a code block's language and code round-trip to the file; a latex listing stays a listing", SLOW, async (t) => {
    const text = "Intro.\n\n```\nprint(1)\n```\n\n```latex\n\\section{A}\n```\n";
    const dir = await folderWith(t, "plugins", { "c.md": text });
    const { page, file } = await open(t, dir, "c.md");
    const block = page.locator("#editor .milkdown-code-block").first();
    await block.locator(".cm-content").waitFor({ timeout: WAIT });
    // The listing's button shows the display name of its language.
    await waitFor(async () => (await page.locator("#editor .milkdown-code-block .language-button").nth(1).textContent()).trim() === "公式", "the relabelled button");
    assert.equal((await block.locator(".language-button").textContent()).trim(), "纯文本");

    await block.locator(".language-button").click();
    await block.locator(".search-input").fill("python");
    await block.locator(".language-list-item", { hasText: "Python" }).first().click();
    await waitFor(async () => (await block.locator(".language-button").textContent()).trim() === "Python", "the language to be set");

    await block.locator(".cm-line", { hasText: "print(1)" }).click();
    await page.keyboard.press("End");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.type("2");
    const saved = "Intro.\n\n```Python\nprint(12)\n```\n\n```latex\n\\section{A}\n```\n";
    await waitFor(async () => (await readFile(file, "utf8")) === saved, "the edited code block on disk");

    // Editing the TeX listing keeps it a fenced listing.
    await page.locator("#editor .milkdown-code-block").nth(1).locator(".cm-line", { hasText: "section" }).click();
    await page.keyboard.press("End");
    await page.keyboard.type("%");
    await waitFor(async () => (await readFile(file, "utf8")) === saved.replace("\\section{A}", "\\section{A}%"), "the edited listing on disk");
  });

  test("formulas render with KaTeX and their source stays on disk", SLOW, async (t) => {
    const text = "Inline $x^2$ here.\n\n$$\n\\frac{a}{b}\n$$\n";
    const dir = await folderWith(t, "plugins", { "m.md": text });
    const { page, file } = await open(t, dir, "m.md");
    const before = await fileState(file);
    await page.locator("#editor [data-type='math_inline'] .katex").waitFor({ timeout: WAIT });
    await page.locator("#editor .milkdown-code-block .preview .katex-display, #editor .milkdown-code-block .katex").first().waitFor({ timeout: WAIT });
    assert.ok((await page.locator("#editor .katex .mfrac").count()) >= 1);
    // Looking is not editing: click into the text and wait past the autosave.
    await page.locator("#editor .ProseMirror p").first().click();
    await sleep(AUTOSAVE_SETTLE_MS);
    assert.deepEqual(await fileState(file), before);
  });

  // The script among those the page has run that carries KaTeX, or null.
  const katexScript = (page) =>
    page.evaluate(async () => {
      const scripts = performance.getEntriesByType("resource").map((e) => e.name).filter((u) => /\.js$/.test(new URL(u).pathname));
      for (const url of scripts) if ((await (await fetch(url)).text()).includes("KaTeX parse error")) return url;
      return null;
    });

  test("KaTeX comes with the first formula: a plain document opens without it, a formula and a diagram in one document both render", SLOW, async (t) => {
    const mixed = "Inline $x^2$ here.\n\n```mermaid\ngraph LR\n  A[开始] --> B[结束]\n```\n\n$$\n\\frac{a}{b}\n$$\n";
    const dir = await folderWith(t, "plugins", { "plain.md": "# Plain\n\nJust text.\n", "mixed.md": mixed });
    const plain = await open(t, dir, "plain.md");
    await plain.page.locator("#editor .ProseMirror h1", { hasText: "Plain" }).waitFor({ timeout: WAIT });
    await plain.page.waitForLoadState("networkidle");
    assert.equal(await katexScript(plain.page), null);

    const { page, file } = await open(t, dir, "mixed.md");
    const before = await fileState(file);
    await page.locator("#editor [data-type='math_inline'] .katex").waitFor({ timeout: WAIT });
    await page.locator("#editor .milkdown-code-block .preview .katex-display .mfrac").first().waitFor({ timeout: WAIT });
    await page.locator("#editor .milkdown-code-block .preview svg").first().waitFor({ timeout: WAIT });
    assert.match(await page.locator("#editor .milkdown-code-block .preview svg").first().textContent(), /开始/);
    assert.notEqual(await katexScript(page), null);
    await sleep(AUTOSAVE_SETTLE_MS);
    assert.deepEqual(await fileState(file), before);
  });

  // Whether a script the page has run carries CodeMirror's view (a message of its own).
  const codeMirrorRan = (page) =>
    page.evaluate(async () => {
      const scripts = performance.getEntriesByType("resource").map((e) => e.name).filter((u) => /\.js$/.test(new URL(u).pathname));
      for (const url of scripts) if ((await (await fetch(url)).text()).includes("Trying to update state with a transaction")) return true;
      return false;
    });

  test("CodeMirror comes with the first code block: a plain document opens without it, a code block gets its editor and takes keys", SLOW, async (t) => {
    const code = "Intro.\n\n```js\nlet a = 1;\n```\n";
    const dir = await folderWith(t, "plugins", { "plain.md": "# Plain\n\nJust text.\n", "code.md": code });
    const plain = await open(t, dir, "plain.md");
    await plain.page.locator("#editor .ProseMirror h1", { hasText: "Plain" }).waitFor({ timeout: WAIT });
    await plain.page.waitForLoadState("networkidle");
    assert.equal(await codeMirrorRan(plain.page), false);

    const { page, file } = await open(t, dir, "code.md");
    const line = page.locator("#editor .milkdown-code-block .cm-line", { hasText: "let a = 1;" });
    await line.waitFor({ timeout: WAIT });
    assert.equal(await codeMirrorRan(page), true);
    // The card the text showed on is the one the editor is built in: one card, no leftover text.
    assert.equal(await page.locator("#editor .milkdown-code-block").count(), 1);
    assert.equal(await page.locator("#editor .milkdown-code-block-placeholder").count(), 0);
    await line.click();
    await page.keyboard.press("End");
    await page.keyboard.type(" // b");
    await waitFor(async () => (await readFile(file, "utf8")) === code.replace("1;", "1; // b"), "the typed code on disk");
  });

  test("a Mermaid block previews as SVG, a broken one shows its error, and the document still saves", SLOW, async (t) => {
    const text = "Diagrams.\n\n```mermaid\ngraph LR\n  A[开始] --> B[结束]\n```\n\n```mermaid\ngraph ???\n```\n";
    const dir = await folderWith(t, "plugins", { "d.md": text });
    const { page, file } = await open(t, dir, "d.md");
    const blocks = page.locator("#editor .milkdown-code-block");
    await blocks.first().locator(".preview svg").waitFor({ timeout: WAIT });
    assert.match(await blocks.first().locator(".preview svg").textContent(), /开始/);
    await blocks.nth(1).locator(".diagram-error").waitFor({ timeout: WAIT });
    assert.match(await blocks.nth(1).locator(".diagram-error").textContent(), /^无法绘制这个流程图/);
    // Mermaid's measuring elements do not stay in the page (the previews hold the diagrams themselves).
    assert.equal(await page.locator("body > [id^='tolva-diagram-'], body > [id^='dtolva-diagram-']").count(), 0);

    await page.locator("#editor .ProseMirror p", { hasText: "Diagrams." }).click();
    await page.keyboard.press("End");
    await page.keyboard.type(" Saved");
    await waitFor(async () => (await readFile(file, "utf8")) === text.replace("Diagrams.", "Diagrams. Saved"), "the save");
  });

  test("a diagram shows only in its block, also while Mermaid lays it out", SLOW, async (t) => {
    // Kinds that lay out differently (labels as HTML, text measured, width taken from the holder), as in the Mermaid README.
    const text = [
      "# 图",
      "```mermaid\nflowchart LR\n  A[Hard] -->|Text| B(Round)\n  B --> C{Decision}\n  C -->|Two| E[Result 2]\n```",
      "```mermaid\nsequenceDiagram\n  Alice->>John: Hello John\n  John-->>Alice: Great!\n```",
      "```mermaid\ngantt\n  section Section\n  Parallel 2 : des4, 2014-01-06, 1d\n```",
      "",
    ].join("\n\n");
    const dir = await folderWith(t, "plugins", { "d.md": text });
    // Every diagram that appears in the page outside the window's own frame while it could be painted.
    const watch = () => {
      const outside = (window.__diagramsOutside = new Set());
      new MutationObserver((records) => {
        for (const record of records) {
          for (const node of record.addedNodes) {
            // A node already gone again was added and removed before any painting.
            if (!(node instanceof Element) || !node.isConnected || node.closest("#workspace")) continue;
            const drawn = [node, ...node.querySelectorAll("*")].filter((e) => e.matches("svg[id^='tolva-diagram-']"));
            for (const svg of drawn) {
              const box = svg.getBoundingClientRect();
              if (svg.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true }) && box.width * box.height > 0) {
                outside.add(`${svg.id} at ${Math.round(box.x)},${Math.round(box.y)}`);
              }
            }
          }
        }
      }).observe(document, { childList: true, subtree: true });
    };
    const { page } = await open(t, dir, "d.md", { init: watch });
    const blocks = page.locator("#editor .milkdown-code-block");
    for (const i of [0, 1, 2]) await blocks.nth(i).locator(".preview svg").waitFor({ timeout: WAIT });
    assert.deepEqual(await page.evaluate(() => [...window.__diagramsOutside]), []);
    // Afterwards no diagram text is left anywhere outside the blocks either.
    const left = await page.evaluate(() =>
      [...document.querySelectorAll("svg")]
        .filter((svg) => !svg.closest("#workspace") && svg.checkVisibility({ checkVisibilityCSS: true }))
        .map((svg) => svg.textContent.slice(0, 40)),
    );
    assert.deepEqual(left, []);
  });

  test("replace-all replaces every match as one undo step", SLOW, async (t) => {
    const text = "cat and **cat**\n\n- a cat\n- no dog\n\n> cat\n";
    const dir = await folderWith(t, "plugins", { "f.md": text });
    const { page, file } = await open(t, dir, "f.md");
    await page.locator("#editor .ProseMirror p").first().click();
    await page.keyboard.press("Control+h");
    await page.locator("#findbar .find-query").fill("cat");
    await waitFor(async () => (await page.locator("#editor .find-match").count()) === 4, "four matches");
    await page.locator("#findbar .find-replacement").fill("dog");
    await page.locator("#findbar .replace-all").click();
    const replaced = "dog and **dog**\n\n- a dog\n- no dog\n\n> dog\n";
    await waitFor(async () => (await readFile(file, "utf8")) === replaced, "the replaced file");
    await page.keyboard.press("Escape");
    await page.locator("#editor .ProseMirror p").first().click();
    await page.keyboard.press("Control+z");
    await waitFor(async () => (await readFile(file, "utf8")) === text, "one undo to bring every match back");
  });

  test("pasting a URL over selected text makes a link", SLOW, async (t) => {
    const text = "Read the manual first.\n";
    const dir = await folderWith(t, "plugins", { "l.md": text });
    const { page, file } = await open(t, dir, "l.md");
    await page.locator("#editor .ProseMirror p").first().click();
    // Select "manual", then paste a link over it. The selection is made on the page itself: caret keys
    // pressed within a few milliseconds of the click were lost about once in ten runs under load.
    await page.evaluate(() => {
      const text = document.querySelector("#editor .ProseMirror p").firstChild;
      const range = document.createRange();
      range.setStart(text, "Read the ".length);
      range.setEnd(text, "Read the manual".length);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
    });
    await waitFor(async () => (await page.evaluate(() => getSelection().toString())) === "manual", "the selection");
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.setData("text/plain", " https://example.com/docs ");
      document.querySelector("#editor .ProseMirror").dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    });
    await waitFor(async () => (await readFile(file, "utf8")) === "Read the [manual](https://example.com/docs) first.\n", "the link on disk");
  });

  test("footnotes typed with real keys are saved as footnotes, not as escaped text", SLOW, async (t) => {
    const dir = await folderWith(t, "plugins", { "n.md": "正文\n\n[^src]: 出处。\n" });
    const { page, file } = await open(t, dir, "n.md");
    const first = page.locator("#editor .ProseMirror p").first();
    await first.click();
    await page.keyboard.press("End");
    await page.keyboard.type("More[^src] and [^1].");
    await page.keyboard.press("Enter");
    await page.keyboard.type("[^1]: The note.");
    await waitFor(async () => (await readFile(file, "utf8")) === "正文More[^src] and [^1].\n\n[^1]: The note.\n\n[^src]: 出处。\n", "the footnotes on disk");
  });

  test("what is shown is what is saved: a link typed in Markdown is a link at once, a new caption shows when it is set", SLOW, async (t) => {
    const dir = await folderWith(t, "plugins", { "s.md": "设计见\n\n![wide](wide.png)\n" });
    await writeFile(path.join(dir, "wide.png"), solidPng(600, 300, [40, 120, 200]));
    const { page, file } = await open(t, dir, "s.md");
    const first = page.locator("#editor .ProseMirror p").first();
    await first.click();
    await page.keyboard.press("End");
    await page.keyboard.type("[设计文档](https://example.com/design) 。");
    const link = page.locator('#editor .ProseMirror p a[href="https://example.com/design"]');
    await link.waitFor({ timeout: WAIT });
    assert.equal(await link.textContent(), "设计文档");
    assert.equal(await first.textContent(), "设计见设计文档 。");
    await waitFor(async () => (await readFile(file, "utf8")).startsWith("设计见[设计文档](https://example.com/design) 。\n"), "the link on disk");

    const img = page.locator("#editor .milkdown-image-block .image-wrapper img");
    await waitFor(async () => (await img.evaluate((i) => i.complete && i.naturalWidth)) === 600, "the picture to load");
    await img.click();
    await page.locator(".image-actions:not([hidden]) button", { hasText: "说明" }).click();
    await page.locator(".prompt input").fill("蓝色方块");
    await page.locator(".prompt .ok").click();
    const caption = page.locator("#editor .milkdown-image-block .caption-input");
    await waitFor(async () => (await caption.count()) === 1 && (await caption.inputValue()) === "蓝色方块", "the caption shown", 2000);
    await waitFor(async () => (await readFile(file, "utf8")).includes('![wide](wide.png "蓝色方块")'), "the caption on disk");
  });
});
