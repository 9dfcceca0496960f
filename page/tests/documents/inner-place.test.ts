// The place inside a tall block, read from the source view's text and put back
// into a text: the code line of a fenced block, else a share of the block.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { applyInnerPlace, blockAround, innerPlaceInText, isInnerPlace, lineAtInnerPlace, readInnerPlace } from "../../src/documents/inner-place";
import { lineAtPlace } from "../../src/documents/anchor";
import { blockOffsets } from "../../src/reader/markdown";

const code = (n: number, fence = "```") => `${fence}js\n${Array.from({ length: n }, (_, i) => `line${i}();`).join("\n")}\n${fence}`;
const para = "word ".repeat(40).trim();
const TEXT = ["# Title", para, code(50), "- a\n- b\n- c\n- d", code(5, "~~~~"), "Last."].join("\n\n");
const start = (needle: string, from = 0) => TEXT.indexOf(needle, from);

describe("a place inside a block, through the text", () => {
  test.each([
    ["a code line deep in a tall block", "line42();", { line: 42 }],
    ["the first code line", "line0();", { line: 0 }],
    ["a tilde-fenced block's line", "line3();", { line: 3 }, "~~~~js"],
  ])("%s goes back to the same line", (_, needle, expected, after = "```js") => {
    const block = start(after);
    const at = start(needle, block);
    const inner = innerPlaceInText(TEXT, at)!;
    expect(inner).toMatchObject(expected);
    expect(blockAround(TEXT, at)).toMatchObject({ start: block, fenced: true });
    expect(lineAtInnerPlace(TEXT, block, inner)).toBe(at);
  });

  test("a list's third line comes back near the same line, by its share of the block", () => {
    const block = start("- a");
    const at = start("- c");
    const inner = innerPlaceInText(TEXT, at)!;
    expect(inner.line).toBeUndefined();
    expect(lineAtInnerPlace(TEXT, block, inner)).toBe(at);
  });

  test("a block's start, the fence line or text after a closed fence carry nothing", () => {
    expect(innerPlaceInText(TEXT, start("```js"))).toBeNull();
    expect(innerPlaceInText(TEXT, start("- a"))).toBeNull();
    expect(blockAround(TEXT, start("- a"))).toMatchObject({ start: start("- a"), fenced: false });
    expect(blockAround(TEXT, start("Last."))).toMatchObject({ start: start("Last."), fenced: false });
  });

  test("an offset that is already a line inside a block stays; CRLF text counts each break as two", () => {
    const at = start("line7();");
    expect(lineAtInnerPlace(TEXT, at, { line: 30, share: 0.5 })).toBe(at);
    const crlf = TEXT.replace(/\n/g, "\r\n");
    const block = crlf.indexOf("```js");
    expect(lineAtPlace(crlf, block, { line: 42, share: 0.8 })).toBe(crlf.indexOf("line42();"));
    expect(lineAtPlace(crlf, block, undefined)).toBe(block);
  });

  test.each([
    [{ share: 0.5 }, true],
    [{ line: 3, share: 0 }, true],
    [{ share: 1 }, false],
    [{ line: -1, share: 0.2 }, false],
    [{ line: 1.5, share: 0.2 }, false],
    [{ share: 0.2, chars: 0.5 }, true],
    [{ share: 0.2, chars: 1 }, false],
    [null, false],
  ])("a stored place %j is %s", (value, ok) => {
    expect(isInnerPlace(value)).toBe(ok);
  });
});

// Each block shape as the reader's lexer splits it: no blank line between a paragraph line and the block after it,
// blank lines inside a block, and blocks inside a list item.
const lines = (prefix: string, n: number, indent = "") => Array.from({ length: n }, (_, i) => `${indent}${prefix}${i} text`).join("\n");
const SHAPES: [string, string][] = [
  ["a fence right after a paragraph line", `Some text:\n\`\`\`js\n${lines("fa", 30)}\n\n${lines("fb", 5)}\n\`\`\``],
  ["a list right after a paragraph line", `Some text:\n${lines("- la", 12)}`],
  ["a loose list with blank lines and a block in an item", `Intro\n\n- li0 one\n\n- li1 two\n\n  li2 more of two\n\n  \`\`\`\n  li3 code\n\n  li4 code\n  \`\`\`\n- li5 three\n${lines("  li6", 3)}`],
  ["a quote right after a paragraph line, with a lazy line", `Some text:\n> qa0\n> qa1\nqa2 lazy\n> qa3`],
  ["a table right after a paragraph line", `Some text:\n| ta0 | b |\n|---|---|\n${lines("| tr", 20).replace(/$/gm, " | x |")}\ntz0 unpiped row`],
  ["setext headings", `sa0 title\nsa1 title\n=====\nsb0 second\n---`],
  ["an indented code block with a blank line", `Para\n\n${lines("ic", 5, "    ")}\n\n${lines("id", 5, "    ")}`],
  ["a heading and a rule right after a paragraph line", `pa0\npa1\n# ha0 heading\npb0\n***\npc0`],
  ["an HTML block right after a paragraph line", `pd0\n<div>\nhd0\nhd1\n</div>\n\npe0`],
];

/** Starts of the lines of `text` that hold the given marks (a mark is a word ending in a digit, as `la3`). */
const marked = (text: string) => [...text.matchAll(/^.*?\b([a-z]{2}\d+)\b/gm)].map((m) => ({ mark: m[1]!, at: m.index }));

describe("the block around a line is the reader's block, whatever its shape", () => {
  test.each(SHAPES)("%s", (_, shape) => {
    const text = `First paragraph.\n\n${shape}\n\nLast paragraph.`;
    const starts = blockOffsets(text);
    expect(marked(text).length).toBeGreaterThanOrEqual(3);
    for (const { mark, at } of marked(text)) {
      const start = starts.filter((s) => s <= at).pop()!;
      const block = blockAround(text, at);
      expect({ mark, start: block?.start }).toEqual({ mark, start });
      // From the line, its place inside the block, and back from the block's start to the line.
      const inner = innerPlaceInText(text, at);
      expect({ mark, line: inner ? lineAtInnerPlace(text, start, inner) : start }).toEqual({ mark, line: at });
      // The same with CRLF line breaks, counted as two.
      const crlf = text.replace(/\n/g, "\r\n");
      const raw = (i: number) => i + text.slice(0, i).split("\n").length - 1;
      expect({ mark, crlf: lineAtPlace(crlf, raw(start), inner ?? undefined) }).toEqual({ mark, crlf: raw(at) });
    }
  });

  test("a code line read in the rich view, a fence right after a paragraph line: the source view opens at that line", () => {
    const text = `Some text:\n${code(50)}\n\nAfter.`;
    const fence = text.indexOf("```js");
    expect(lineAtPlace(text, fence, { line: 30, share: 0.6 })).toBe(text.indexOf("line30();"));
  });
});

describe("a place inside a rendered block holding code", () => {
  // Boxes as the engine lays them out: the pane's top at 0, the block's top above it.
  const box = (el: Element, top: number, height: number) =>
    (el.getBoundingClientRect = () => ({ top, bottom: top + height, height, left: 0, right: 0, width: 0, x: 0, y: top, toJSON: () => ({}) }));
  const layout = (codeTop: number) => {
    const pane = document.createElement("div");
    const list = document.createElement("ul");
    list.innerHTML = `<li><pre><code>${Array.from({ length: 5 }, (_, i) => `c${i}`).join("\n")}</code></pre></li><li>more</li>`;
    pane.append(list);
    box(pane, 0, 600);
    Object.defineProperty(pane, "scrollTop", { value: 0, writable: true });
    box(list, -1000, 2000);
    box(list.querySelector("code")!, codeTop, 100);
    return { pane, list };
  };

  test.each([
    ["the pane's top in the item's code names its line", -40, { line: 2, share: 0.5 }],
    ["the pane's top far below the item's code is a share of the list, not the code's last line", -900, { share: 0.5 }],
  ])("%s", (_, codeTop, expected) => {
    const { pane, list } = layout(codeTop);
    const inner = readInnerPlace(pane, list)!;
    expect(inner).toEqual(expected);
    // Put back in the same layout, the pane stays where it is (the boxes do not move: the scroll asked for is the error).
    applyInnerPlace(pane, list, inner);
    expect(Math.abs(pane.scrollTop)).toBeLessThan(20);
    });
  });

// A paragraph laid out by a simple model: `perLine` characters a line, lines LINE px high, its top at `top`.
const LINE = 24;
interface Layout {
  top: number;
  perLine: number;
}

function laidOut(words: string, layout: Layout) {
  const block = document.createElement("p");
  block.textContent = words;
  const lines = Math.ceil(words.length / layout.perLine);
  block.getBoundingClientRect = () => new DOMRect(0, layout.top, 600, lines * LINE);
  const pane = document.createElement("div");
  let scrolled = 0;
  Object.defineProperty(pane, "scrollTop", { get: () => scrolled, set: (v: number) => void (scrolled = v) });
  pane.getBoundingClientRect = () => new DOMRect(0, 100 + scrolled, 600, 500);
  document.body.append(pane, block);
  return { block, pane, scrolled: () => scrolled };
}

describe("a place inside a paragraph wrapped otherwise in the next view", () => {
  let layout: Layout;
  const proto = Range.prototype as { getBoundingClientRect?: () => DOMRect };
  const own = proto.getBoundingClientRect;
  beforeAll(() => {
    proto.getBoundingClientRect = function (this: Range) {
      const line = Math.floor(this.startOffset / layout.perLine);
      return new DOMRect((this.startOffset % layout.perLine) * 10, layout.top + line * LINE, 10, LINE);
    };
  });
  afterAll(() => {
    if (own) proto.getBoundingClientRect = own;
    else delete proto.getBoundingClientRect;
  });
  const words = "abcdefghij".repeat(12);

  test.each([
    // Wide (60 a line, 2 lines), the pane's top 10 px into its first line: the narrow view (30 a line, 4 lines)
    // shows that first line at its top, not the second, which a share of the height would give.
    ["the first line cut at the top", 60, 0, 30, null],
    // The pane's top in the wide view's second line (characters 60 on): the narrow view's third line.
    ["the second line", 60, 1, 30, 2],
    // The other way: the narrow view's fourth line (characters 90 on) is in the wide view's second line.
    ["the fourth line of four", 30, 3, 60, 1],
  ])("%s comes back on the line holding the same words", (_, fromPerLine, fromLine, toPerLine, line) => {
    // The pane's top (100) 10 px into that line.
    layout = { top: 100 - fromLine * LINE - 10, perLine: fromPerLine };
    const from = laidOut(words, layout);
    const inner = readInnerPlace(from.pane, from.block);
    if (line === null) {
      expect(inner).toBeNull();
      return;
    }
    expect(inner?.chars).toBeCloseTo((fromLine * fromPerLine) / words.length, 2);
    layout = { top: 300, perLine: toPerLine };
    const to = laidOut(words, layout);
    expect(applyInnerPlace(to.pane, to.block, inner!)).toBe(true);
    // The pane's top (100) moved onto that line's top.
    expect(to.scrolled()).toBe(300 + line * LINE - 100);
  });
});
