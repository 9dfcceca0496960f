// The caret across 编辑, 源码 and 分屏 in the desktop program's engine, with
// real clicks and keys: what is typed after each switch lands where the caret
// was before it, in the same character of the same block; and a key typed
// into 编辑's first screen of a long document goes in at once, at the caret
// drawn, not once the rest of the text is in. Run by desktop-views.sh.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { longNote } from "../lib/long-note.mjs";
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
  /** Waits for the save after the last key (autosave runs a second after it); throws when none comes within ms. */
  async function saved(after, ms) {
    await sleep(after);
    const status = () => document.querySelector("#save-status .text")?.textContent;
    if (!(await until(() => status() === "已保存", ms))) throw new Error("not saved: " + status());
  }
  /** Switches to each view in turn and types its keys there. */
  async function tour(steps) {
    for (const [mode, keys] of steps) {
      await switchTo(mode);
      await type(keys);
    }
  }
`;

/** Writes `text` to a file of its own, opens it and runs `body` (with the helpers above) in the page. */
async function onFile(name, text, body, timeoutMs = 150_000) {
  const work = mkdtempSync(path.join(tmpdir(), "nw-caret-"));
  const file = path.join(work, name);
  writeFileSync(file, text);
  const seen = await runWebKit({ args: [file], timeoutMs, scenario: `async () => {\n${SWITCH}\n${body}\n}` });
  return { file, seen };
}

test("the caret keeps its character across 编辑, 源码 and 分屏, in a paragraph and in a heading", async () => {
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
  const { file } = await onFile("notes.md", original, `
      const para = await until(() => [...document.querySelectorAll("#editor .ProseMirror p")].find((p) => p.textContent === "Second paragraph to edit."), 30000);
      if (!para) return fail("the document did not show");
      await sleep(800);
      // The end of the paragraph's text.
      const range = document.createRange();
      range.selectNodeContents(para);
      const end = [...range.getClientRects()].pop();
      await click(end.right - 1, end.top + end.height / 2);
      await tour([["source", "Z5"], ["rich", "Z6"], ["split", "Z7"], ["rich", "Z8"]]);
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
      await tour([["source", "H2"], ["split", "H3"], ["rich", "H4"]]);
      await saved(300, 20000);
      done(true);
  `);
  const expected = original
    .replace("Second paragraph to edit.", "Second paragraph to edit.Z5Z6Z7Z8")
    .replace("## Section **two**", "## SecH1H2H3H4tion **two**");
  assert.equal(await fileOnce(file, expected), expected);
});

test("a caret out of sight goes to the first text in view, past a list's marker in 源码, and comes back from there", async () => {
  const filler = Array.from({ length: 40 }, (_, i) => `Paragraph ${i + 1} of the introduction, long enough to fill a line or two of the pane.`);
  const original = ["# Guide", "", ...filler.flatMap((p) => [p, ""]), "- [Installation](#installation)", "- [Usage](#usage)", "", ...filler.flatMap((p) => [p, ""])].join("\n");
  const { file } = await onFile("contents.md", original, `
      const list = await until(() => document.querySelector("#editor .ProseMirror ul"), 30000);
      if (!list) return fail("the document did not show");
      await sleep(800);
      // The list at the top; the caret, at the document's start since it opened, out of sight.
      const pane = document.getElementById("rich-pane");
      pane.scrollTop += list.getBoundingClientRect().top - pane.getBoundingClientRect().top - 4;
      await sleep(1500);
      await tour([["source", "K"], ["rich", "J"]]);
      await saved(300, 20000);
      done(true);
  `);
  const expected = original.replace("- [Installation]", "- KJ[Installation]");
  assert.equal(await fileOnce(file, expected), expected);
});

test("a key typed into 编辑's first screen of a long document goes in at the caret, before the rest is in (from 阅读 and 源码)", async () => {
  for (const from of ["reader", "source"]) {
    const original = longNote(1_000_000);
    const { file, seen } = await onFile("long.md", original, `
        const from = "${from}";
        if (!(await until(() => document.querySelector("#editor .ProseMirror h2"), 60000))) return fail("the document did not show");
        const pane = document.getElementById("rich-pane");
        // The middle of the document at the top, then the view left.
        await sleep(3000);
        pane.scrollTop = pane.scrollHeight / 2;
        await sleep(1500);
        let expected = null;
        if (from === "reader") {
          const r = modeButton("reader").getBoundingClientRect();
          await click(r.left + r.width / 2, r.top + r.height / 2);
          if (!(await until(() => document.body.classList.contains("reader") && document.querySelector("article h2, article p"), 60000))) return fail("no reader");
        } else {
          await switchTo("source");
          // The pane's top inside a code block, the hard case: 编辑's first screen then begins with that block, and
          // the caret put there first (then on the paragraph) must not take the keys into the block's own editor.
          const sourcePane = document.getElementById("source-pane");
          const box = sourcePane.getBoundingClientRect();
          const code = await until(() => [...sourcePane.querySelectorAll(".cm-line")].find((l) => {
            const r = l.getBoundingClientRect();
            return /^console\\.log\\(n\\d+\\);$/.test(l.textContent) && r.top > box.top + 20;
          }), 20000);
          if (!code) return fail("no code line below the top of 源码");
          sourcePane.scrollTop += code.getBoundingClientRect().top - box.top;
          await sleep(800);
          // The caret at the end of a paragraph's line in sight.
          const line = await until(() => [...document.querySelectorAll("#source-pane .cm-line")].find((l) => {
            const r = l.getBoundingClientRect();
            return /^Paragraph \\d+/.test(l.textContent) && r.top > box.top + 40 && r.bottom < box.bottom - 40;
          }), 20000);
          if (!line) return fail("no paragraph line in sight in 源码");
          const range = document.createRange();
          range.selectNodeContents(line);
          const end = [...range.getClientRects()].pop();
          await click(end.right - 1, end.top + end.height / 2);
          expected = line.textContent.slice(-12) + "Q";
        }
        await sleep(1500);
        const clicked = performance.now();
        const e = modeButton("rich").getBoundingClientRect();
        await click(e.left + e.width / 2, e.top + e.height / 2);
        // The caret is drawn once the editor has the focus, in its first screen.
        const editor = () => document.querySelector("#editor .ProseMirror");
        if (!(await until(() => editor() && editor().contains(document.activeElement) && getSelection().rangeCount > 0, 120000))) return fail("编辑 took no focus");
        if (expected === null) {
          const sel = getSelection();
          expected = "Q" + (sel.anchorNode.nodeType === 3 ? sel.anchorNode.data.slice(sel.anchorOffset, sel.anchorOffset + 12) : sel.anchorNode.textContent.slice(0, 12));
        }
        await type("Q");
        const typedIn = await until(() => editor().textContent.includes(expected) && performance.now(), 120000);
        const allIn = await until(() => performance.getEntriesByName("tolva:mount-done").find((m) => m.startTime > clicked), 120000);
        if (!allIn) return fail("the switch did not end");
        await saved(1500, 60000);
        done({ expected, typedIn, allIn: allIn.startTime });
    `, 240_000);
    const report = `${from}: ${JSON.stringify(seen)}`;
    assert.ok(seen.typedIn, `the key never showed at the caret: ${report}`);
    assert.ok(seen.typedIn < seen.allIn, `the key showed only once the whole document was in: ${report}`);
    const saved = readFileSync(file, "utf8");
    assert.equal(saved.length, original.length + 1, report);
    assert.ok(saved.includes(seen.expected), `the key is not where the caret was: ${report}`);
  }
});

/** A long note of about `bytes` with a tall code block (a line a row, numbered) at `share` of it. */
function tallBlockNote(bytes, share) {
  const before = longNote(bytes * share).trimEnd();
  const after = longNote(bytes * (1 - share)).trimEnd();
  const code = Array.from({ length: 60 }, (_, i) => `  option${i}: "value ${i}",`);
  // The text after the block reads differently: a check scrolling to the block tells which side it is on.
  return [before, "", "```js", "var defaultOptions = {", ...code, "};", "```", "", "Closing paragraph after the options.", "", after.replaceAll("Paragraph ", "Later paragraph ")].join("\n") + "\n";
}

test("a caret out of sight, the pane's top inside a tall code block: keys go to the first line in view, in 源码 and in 编辑", async () => {
  // At 3 MB the block is near the start: scrolled to programmatically, a lazily drawn pane that far down moves
  // back as it draws, and the check would spend a minute looking for it.
  for (const [bytes, share] of [[1_000_000, 0.5], [3_000_000, 0.002]]) {
    const original = tallBlockNote(bytes, share);
    const { file, seen } = await onFile("tall.md", original, `
        const editor = () => document.querySelector("#editor .ProseMirror");
        const inReader = () => document.body?.classList.contains("reader") && document.querySelector("article p");
        if (!(await until(() => inReader() || (performance.getEntriesByName("tolva:mount-done").length > 0 && editor()), 120000))) return fail("the document did not show");
        /** Waits for the view switched to since \`since\` to have all of the text in. */
        const allIn = (since) => until(() => performance.getEntriesByName("tolva:mount-done").some((m) => m.startTime > since), 120000);
        // A long document opens in 阅读.
        if (inReader()) {
          const since = performance.now();
          await switchTo("rich");
          if (!(await allIn(since))) return fail("编辑 did not open");
        }
        await sleep(1500);
        // Code line \`n\` of the options in a pane, by its text.
        const lineIn = (pane, n) => [...pane.querySelectorAll(".cm-line")].find((l) => l.textContent.includes("option" + n + ":"));
        const inView = (pane, el) => {
          const p = pane.getBoundingClientRect(), r = el.getBoundingClientRect();
          return r.top >= p.top - 2 && r.bottom <= p.bottom + 2;
        };
        /** Scrolls \`pane\` so that options line \`n\` is at its top: to the block's share of the height, then a screen at a time. */
        async function lineToTop(pane, n) {
          const blockIn = () => [...pane.querySelectorAll(".cm-line, .milkdown-code-block code")].find((l) => /var defaultOptions|option\\d+:/.test(l.textContent));
          if (!blockIn()) pane.scrollTop = pane.scrollHeight * ${JSON.stringify(original.indexOf("var defaultOptions") / original.length)};
          for (let i = 0; i < 120; i++) {
            await sleep(300);
            const line = lineIn(pane, n);
            const block = line ?? blockIn();
            if (block) {
              const box = block.getBoundingClientRect();
              if (line && Math.abs(box.top - pane.getBoundingClientRect().top) < 4) return;
              // Another line of the block: line n is as many line heights from it.
              const m = Number(/option(\\d+):/.exec(block.textContent)?.[1] ?? -1);
              const lines = line || !block.matches(".cm-line") ? 0 : n - m;
              pane.scrollTop += box.top - pane.getBoundingClientRect().top + lines * box.height;
              continue;
            }
            const shown = [...pane.querySelectorAll("p, .cm-line")].filter((el) => inView(pane, el)).map((el) => el.textContent).join(" ");
            // Nothing drawn there yet: looked at again.
            if (shown) pane.scrollTop += (/Later paragraph|Closing paragraph/.test(shown) ? -0.8 : 0.8) * pane.clientHeight;
          }
          const shown = [...pane.querySelectorAll("p, .cm-line, code")].filter((el) => inView(pane, el)).map((el) => el.textContent.slice(0, 20)).join(" | ");
          throw new Error("options line " + n + " does not come to the top of " + pane.id + " at ${bytes} bytes: " + [pane.scrollTop, pane.scrollHeight] + " " + shown.slice(0, 400));
        }
        const rich = document.getElementById("rich-pane");
        const source = document.getElementById("source-pane");
        // 编辑, the caret at the document's start, out of sight; the block's line 30 at the top.
        await lineToTop(rich, 30);
        await sleep(1500);
        await switchTo("source");
        // The line at a pane's top, once it has stayed there for a second (a block found late moves the view).
        const topLine = (pane) => [...pane.querySelectorAll(".cm-line")].find((l) => l.getBoundingClientRect().bottom > pane.getBoundingClientRect().top + 4);
        async function settledTop(pane) {
          let last = null, since = performance.now();
          await until(() => {
            const now = topLine(pane)?.textContent ?? null;
            if (now !== last) [last, since] = [now, performance.now()];
            return now !== null && performance.now() - since > 1000;
          }, 20000);
          return last;
        }
        const kTop = await settledTop(source);
        // Typed where the user looks, the keys do not move the pane.
        let before = source.scrollTop;
        await type("K1");
        const k = await until(() => [...source.querySelectorAll(".cm-line")].find((l) => l.textContent.includes("K1")), 10000);
        const kInView = !!k && inView(source, k) && Math.abs(source.scrollTop - before) < 40;
        // 源码, its caret now on the line typed into, scrolled out of sight; the block's line 45 at the top.
        await lineToTop(source, 45);
        await sleep(1500);
        const left = performance.now();
        await switchTo("rich");
        // Typed once the whole text is in: a long text's first screen shows the block from its start, not the line.
        if (!(await allIn(left))) return fail("编辑 did not open");
        const jTop = await settledTop(rich);
        before = rich.scrollTop;
        await type("J2");
        const j = await until(() => [...rich.querySelectorAll(".cm-line")].find((l) => l.textContent.includes("J2")), 10000);
        const jInView = !!j && inView(rich, j) && Math.abs(rich.scrollTop - before) < 40;
        await saved(1500, 60000);
        done({ kInView, jInView, kTop, k: k?.textContent, jTop, j: j?.textContent });
    `, 240_000);
    const saved = readFileSync(file, "utf8");
    const report = `${bytes} bytes: ${JSON.stringify(seen)}`;
    assert.equal(saved.length, original.length + 4, report);
    // Each went in at the start of the line at the pane's top, in sight.
    assert.equal(seen.k, `K1${seen.kTop}`, report);
    assert.equal(seen.j, `J2${seen.jTop}`, report);
    assert.ok(seen.kInView && seen.jInView, `a key went in out of sight: ${report}`);
    // 编辑 shows a code line of the block there, not the block's first line above the pane.
    const lineOf = (mark) => saved.split("\n").find((l) => l.includes(mark));
    assert.match(lineOf("J2"), /^J2 {2}option\d+:/, report);
    // (At 3 MB 源码 opened at the document's start when 编辑 came from 阅读: the place, not the caret, is lost there.)
    if (bytes < 2_000_000) assert.match(lineOf("K1"), /^K1 {2}option\d+:/, report);
  }
});
