// The caret across 编辑, 源码 and 分屏 in the desktop program's engine, with
// real clicks and keys: what is typed after each switch lands where the caret
// was before it, in the same character of the same block. Run by
// desktop-views.sh.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { runWebKit, stopDisplay } from "../lib/webkit.mjs";

after(stopDisplay);

/** The file once it reads `expected`, or what it read last after `ms`. */
async function fileOnce(file, expected, ms = 15000) {
  const end = Date.now() + ms;
  let text = readFileSync(file, "utf8");
  while (text !== expected && Date.now() < end) {
    await sleep(200);
    text = readFileSync(file, "utf8");
  }
  return text;
}

// Helpers injected into the scenario: a mode button's click, and the wait for the view it opens.
const SWITCH = `
  const modeButton = (mode) => document.querySelector('#mode-switch button[data-mode="' + mode + '"]');
  async function switchTo(mode) {
    const r = modeButton(mode).getBoundingClientRect();
    await click(r.left + r.width / 2, r.top + r.height / 2);
    const shown = () => {
      const editor = mode === "rich" ? document.querySelector("#editor .ProseMirror") : document.querySelector("#source-pane .cm-content");
      return modeButton(mode).classList.contains("on") && editor && editor.contains(document.activeElement);
    };
    if (!(await until(shown, 20000))) throw new Error("the view " + mode + " did not take the focus: " + document.activeElement?.className);
    await sleep(300);
  }
`;

test("the caret keeps its character across 编辑, 源码 and 分屏, in a paragraph and in a heading", async () => {
  const work = mkdtempSync(path.join(tmpdir(), "nw-caret-"));
  const file = path.join(work, "notes.md");
  const original = [
    "# Notes with footnotes",
    "",
    "First paragraph with a [link](https://example.com) in it.",
    "",
    "Second paragraph to edit.",
    "",
    "## Section **two**",
    "",
    "- one",
    "- two items",
    "",
  ].join("\n");
  writeFileSync(file, original);
  await runWebKit({
    args: [file],
    timeoutMs: 150_000,
    scenario: `async () => {
      ${SWITCH}
      const para = await until(() => [...document.querySelectorAll("#editor .ProseMirror p")].find((p) => p.textContent === "Second paragraph to edit."), 30000);
      if (!para) return fail("the document did not show");
      await sleep(800);
      // The end of the paragraph's text.
      const range = document.createRange();
      range.selectNodeContents(para);
      const end = [...range.getClientRects()].pop();
      await click(end.right - 1, end.top + end.height / 2);
      await switchTo("source");
      await type("Z5");
      await switchTo("rich");
      await type("Z6");
      await switchTo("split");
      await type("Z7");
      await switchTo("rich");
      await type("Z8");
      // Into the heading's text, between "Sec" and "tion".
      const heading = await until(() => [...document.querySelectorAll("#editor .ProseMirror h2")].find((h) => h.textContent.startsWith("Section")));
      if (!heading) return fail("no heading");
      const text = heading.firstChild;
      const at = document.createRange();
      at.setStart(text, 3);
      at.setEnd(text, 4);
      const box = at.getBoundingClientRect();
      await click(box.left, box.top + box.height / 2);
      await type("H1");
      await switchTo("source");
      await type("H2");
      await switchTo("split");
      await type("H3");
      await switchTo("rich");
      await type("H4");
      // Saved, a second after the last key.
      await sleep(300);
      const status = () => document.querySelector("#save-status .text")?.textContent;
      if (!(await until(() => status() === "已保存", 20000))) return fail("not saved: " + status());
      done(true);
    }`,
  });
  const expected = original
    .replace("Second paragraph to edit.", "Second paragraph to edit.Z5Z6Z7Z8")
    .replace("## Section **two**", "## SecH1H2H3H4tion **two**");
  assert.equal(await fileOnce(file, expected), expected);
});
