// The caret's place carried between the rich editor's document and the
// Markdown text: the same character of the same block both ways, whatever
// markup lies around it. The rich documents come from the real editor.
import { afterEach, describe, expect, it } from "vitest";
import { markersBefore } from "../../src/documents/anchor";
import { carryOffset, markdownOffset, markdownPlace, richCaretPlace, richPosOf } from "../../src/documents/caret-place";
import { mountRich, type Mounted } from "../editor/mount";

const CARET = "‸";
const split = (marked: string) => ({ text: marked.replace(CARET, ""), offset: marked.indexOf(CARET) });

let mounted: Mounted | null = null;
afterEach(async () => {
  await mounted?.handle.destroy();
  mounted?.pane.remove();
  mounted = null;
});

/** Text of the rich editor's text block around `pos`, with the caret marked. */
function aroundRich(handle: Mounted["handle"], pos: number): string {
  const $pos = handle.view.state.doc.resolve(pos);
  const block = $pos.parent;
  return block.textBetween(0, $pos.parentOffset) + CARET + block.textBetween($pos.parentOffset, block.content.size);
}

describe("a caret carried from the text to the rich editor and back", () => {
  // [Markdown with the caret, the rich text block with the caret]
  const cases: [string, string][] = [
    ["# Title\n\nSecond paragraph to edit.‸\n\n## Next\n", "Second paragraph to edit.‸"],
    ["# Title\n\n## Sec‸tion **two**\n", "Sec‸tion two"],
    ["Intro\n\n- one\n- tw‸o items\n- three\n", "tw‸o items"],
    ["A [li‸nk](https://example.com) here\n", "A li‸nk here"],
    ["A [link](https://example.com) he‸re\n", "A link he‸re"],
    ["**bold** te‸xt and `code`\n", "bold te‸xt and code"],
    ["**bold** text and `co‸de`\n", "bold text and co‸de"],
    ["Before\n\n```js\nvar a‸ = 1;\n```\n", "var a‸ = 1;"],
    ["| a | b |\n| - | - |\n| c | d‸ |\n", "d‸"],
    ["> quoted li‸ne\n", "quoted li‸ne"],
    ["line one\nline t‸wo\n", "line one\nline t‸wo"],
    ["Escaped \\*sta‸rs\\*\n", "Escaped *sta‸rs*"],
  ];

  it.each(cases)("%j", async (marked, rich) => {
    const { text, offset } = split(marked);
    mounted = await mountRich(text);
    const doc = mounted.handle.view.state.doc;
    // Which top-level block: the one whose Markdown holds the offset.
    const starts = mounted.handle.blockOffsets(text)!;
    const block = starts.filter((s) => s <= offset).length - 1;
    const end = starts[block + 1] ?? text.length;
    const segment = text.slice(starts[block], end);
    const pos = richPosOf(doc, { block, ...markdownPlace(segment, offset - starts[block]!) });
    expect(pos).not.toBeNull();
    expect(aroundRich(mounted.handle, pos!)).toBe(rich);
    // And back: the same offset.
    const place = richCaretPlace(doc, pos!)!;
    expect(place.block).toBe(block);
    expect(starts[block]! + markdownOffset(segment, place)).toBe(offset);
  });

  it("puts a caret from before a heading's or a list's marker after it", async () => {
    const text = "## Heading\n\n- item\n";
    mounted = await mountRich(text);
    const doc = mounted.handle.view.state.doc;
    for (const [block, segment] of [[0, "## Heading\n"], [1, "- item\n"]] as const) {
      const pos = richPosOf(doc, { block, ...markdownPlace(segment, 0) })!;
      expect(aroundRich(mounted.handle, pos)).toBe(CARET + (block === 0 ? "Heading" : "item"));
      expect(markdownOffset(segment, richCaretPlace(doc, pos)!)).toBe(block === 0 ? 3 : 2);
    }
  });
});

describe("carryOffset", () => {
  it.each([
    // The file's own bullets and emphasis, against the editor's.
    ["* one\n* tw‸o\n\nafter\n", "- one\n- two\n\nafter\n"],
    ["Intro __bo‸ld__\n\nafter\n", "Intro **bold**\n\nafter\n"],
    // Before and after the stretch that differs, offsets shift by its difference.
    ["Fir‸st\n\n* x\n", "First\n\n- x\n"],
    ["* x\n* y\n\nLa‸st\n", "- x\n- y\n\nLast\n"],
    ["Title\n=====\n\nTe‸xt\n", "# Title\n\nText\n"],
    ["Title\n=====\n\nText\n".replace("Title", "Ti‸tle"), "# Title\n\nText\n"],
  ])("%j into %j", (marked, to) => {
    const { text, offset } = split(marked);
    const expected = split(marked.replace(/\* /g, "- ").replace(/__/g, "**").replace("Ti‸tle\n=====", "# Ti‸tle").replace("Title\n=====", "# Title"));
    expect(expected.text).toBe(to);
    expect(carryOffset(text, offset, to)).toBe(expected.offset);
  });
});

describe("markersBefore: where a caret put at a line's start in 源码 goes, past the line's markers", () => {
  it.each([
    ["## Heading", 3],
    ["- [link](https://example.com)", 2],
    ["> - [ ] a task", 8],
    ["12. item", 4],
    ["   * item", 5],
    ["> quoted", 2],
    ["plain text", 0],
    ["#hashtag", 0],
    ["####### seven", 0],
    ["", 0],
  ] as const)("%j", (line, length) => {
    expect(markersBefore(line)).toBe(length);
  });
});
