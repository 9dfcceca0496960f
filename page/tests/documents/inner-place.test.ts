// The place inside a tall block, read from the source view's text and put back
// into a text: the code line of a fenced block, else a share of the block.
import { describe, expect, test } from "vitest";
import { fenceAround, innerPlaceInText, isInnerPlace, lineAtInnerPlace } from "../../src/documents/inner-place";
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
    [null, false],
  ])("a stored place %j is %s", (value, ok) => {
    expect(isInnerPlace(value)).toBe(ok);
  });
});
