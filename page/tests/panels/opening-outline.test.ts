// The outline of a rich editor still taking a long text in: the entry of the
// place it opened at, and entries found again by a rendered heading's text.
import { describe, expect, test } from "vitest";
import { entryNamed, headingAtOffset } from "../../src/panels/opening-outline";
import { sourceHeadings } from "../../src/source/text";

const TEXT = ["# 甲", "one", "## 乙", "two", "```", "# not a heading", "```", "## 乙", "three", "## 丙  ", "four"].join("\n\n");
const headings = sourceHeadings(TEXT);

describe("the outline while the editor opens", () => {
  test.each([
    ["the text's start", 0, 0],
    ["a paragraph under the first 乙", TEXT.indexOf("two"), 1],
    ["inside the code block (no heading there)", TEXT.indexOf("# not"), 1],
    ["the second 乙 itself", TEXT.indexOf("## 乙", TEXT.indexOf("```")), 2],
    ["the end", TEXT.length, 3],
  ])("at %s the entry marked is %i", (_, offset, expected) => {
    expect(headingAtOffset(headings, TEXT, offset)).toBe(expected);
  });

  test("before the first heading nothing is marked", () => {
    expect(headingAtOffset(sourceHeadings("intro\n\n# 甲"), "intro\n\n# 甲", 2)).toBe(-1);
  });

  test("a rendered heading's text finds the entry of that name nearest the one marked, white space aside", () => {
    expect(entryNamed(headings, "乙", 0)).toBe(1);
    expect(entryNamed(headings, "乙", 3)).toBe(2);
    expect(entryNamed(headings, " 丙\n", 0)).toBe(3);
    expect(entryNamed(headings, "丁", 0)).toBe(-1);
  });
});
