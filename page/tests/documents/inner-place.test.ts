// The place inside a tall block, read from the source view's text and put back
// into a text: the code line of a fenced block, else a share of the block.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { applyInnerPlace, fenceAround, innerPlaceInText, isInnerPlace, lineAtInnerPlace, readInnerPlace } from "../../src/documents/inner-place";
import { lineAtPlace } from "../../src/documents/anchor";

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
    expect(fenceAround(TEXT, at)).toBe(block);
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
    expect(fenceAround(TEXT, start("- a"))).toBe(-1);
    expect(fenceAround(TEXT, start("Last."))).toBe(-1);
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
