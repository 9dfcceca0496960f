// Carrying the block at the top across a mode switch: a position in each view
// maps to the same block in the others.
import { beforeAll, describe, expect, test, vi } from "vitest";
import type { Node } from "@milkdown/kit/prose/model";
import { rawOffset } from "../../src/markdown/line-breaks";
import { indexAtOrBefore, placeIn, readAnchor, showAnchor, textPlaceOf, withTextPlace } from "../../src/documents/anchor";
import type { DocumentEditor } from "../../src/documents/editor";
import { blockStarts } from "../../src/editor/position";
import { blockOffsets, createMarked } from "../../src/reader/markdown";
import { paginate } from "../../src/reader/paging";
import { createKit, type Kit } from "../markdown/kit";

const TEXT = [
  "# 第一章 Opening",
  "这是中文段落，含有 **粗体** 和 `代码`。",
  "- one\n- two\n  continued",
  "```ts\nconst a = 1;\n\nconst b = 2;\n```",
  "| 名称 | 值 |\n| --- | --- |\n| 甲 | 1 |",
  "> quoted\n> lines",
  "---",
  "![图](pic.png)",
  "[ref]: http://example.com",
  "1. first\n2. second",
  "## Closing 结尾",
  "Last paragraph.",
].join("\n\n");

let kit: Kit;
let doc: Node;
beforeAll(async () => {
  kit = await createKit();
  doc = kit.parse(TEXT);
});

const richEditor = (pos: number) =>
  ({ kind: "rich", view: { state: { doc } }, getPosition: () => ({ mode: "rich", anchor: 0, scrollTop: 0, top: { pos, offset: 3 } }), setPosition: vi.fn() }) as unknown as DocumentEditor & { setPosition: ReturnType<typeof vi.fn> };
const textEditor = (offset: number, block?: number) =>
  ({ kind: "source", topOffset: () => ({ offset, inset: 0, ...(block === undefined ? {} : { block }) }), scrollToOffset: vi.fn(), getPosition: () => ({}), setPosition: vi.fn() }) as unknown as DocumentEditor & {
    scrollToOffset: ReturnType<typeof vi.fn>;
    setPosition: ReturnType<typeof vi.fn>;
  };

describe("the same block in every view", () => {
  test("the text's blocks, the rich editor's top-level blocks and the reader's blocks line up one to one", () => {
    const offsets = blockOffsets(TEXT);
    expect(doc.childCount).toBe(offsets.length);
    const starts = blockStarts(doc);
    const readerBlocks = paginate(TEXT, createMarked()).pages.flatMap((p) => p.tokens.filter((t) => t.block >= 0));
    expect(readerBlocks.map((t) => t.offset)).toEqual(offsets);
    // The first word of each rich block lies in the text block of the same number.
    offsets.forEach((offset, i) => {
      const word = /[\p{L}\p{N}]+/u.exec(doc.child(i).textBetween(0, doc.child(i).content.size, " "))?.[0];
      if (word) expect(TEXT.slice(offset, offsets[i + 1] ?? TEXT.length)).toContain(word);
      expect(indexAtOrBefore(starts, starts[i]!)).toBe(i);
    });
  });

  const offsets = () => blockOffsets(TEXT);
  test.each([2, 3, 5, 9, 10])("block %i: rich → text → rich", async (i) => {
    const starts = blockStarts(doc);
    const fromRich = await readAnchor(richEditor(starts[i]!), "")!.full();
    expect(fromRich).toEqual({ block: i });
    const source = textEditor(0);
    expect(await showAnchor(source, fromRich!, TEXT, false)).toBe(true);
    expect(source.scrollToOffset).toHaveBeenCalledWith(offsets()[i]);
    // Typing goes on at the block placed at the top.
    expect(source.setPosition).toHaveBeenCalledWith({ mode: "source", anchor: offsets()[i] });
    // A line in the middle of the block maps back to the block's start.
    // A text view's block number is looked up after the fact; at once only its offset is known.
    const fromText = readAnchor(textEditor(offsets()[i]! + 2), TEXT)!;
    expect(fromText.now).toMatchObject({ offset: offsets()[i]! + 2 });
    const back = await fromText.full();
    expect(back).toMatchObject({ block: i, offset: offsets()[i]! + 2 });
    const rich = richEditor(0);
    await showAnchor(rich, back!, TEXT, false);
    expect(rich.setPosition).toHaveBeenCalledWith({ mode: "rich", anchor: starts[i], top: { pos: starts[i], offset: 0 } });
  });

  test("between the two text views the exact offset carries over; the reader's own block number is trusted", async () => {
    const anchor = readAnchor(textEditor(123, 7), TEXT)!.now;
    expect(anchor).toMatchObject({ block: 7, offset: 123 });
    const source = textEditor(0);
    await showAnchor(source, anchor!, TEXT, true);
    expect(source.scrollToOffset).toHaveBeenCalledWith(123);
  });

  test("nothing to carry: an editor without a top block, or a block beyond the end, clamps or declines", async () => {
    expect(readAnchor({ kind: "rich", getPosition: () => ({ mode: "rich" }) } as unknown as DocumentEditor, "")).toBeNull();
    const rich = richEditor(0);
    await showAnchor(rich, { block: 999 }, TEXT, false);
    const last = blockStarts(doc).at(-1);
    expect(rich.setPosition).toHaveBeenCalledWith({ mode: "rich", anchor: last, top: { pos: last, offset: 0 } });
    expect(await showAnchor(textEditor(0), {}, TEXT, false)).toBe(false);
  });

  test("a text view's offset (a CRLF counted as one character) is found in the text itself", () => {
    const text = "# a\r\n\r\nb\rc\r\nd\n\ne";
    const viewed = text.replace(/\r\n?/g, "\n");
    for (const ch of ["#", "a", "b", "c", "d", "e"]) expect(text[rawOffset(text, viewed.indexOf(ch))]).toBe(ch);
    expect(rawOffset("no breaks", 4)).toBe(4);
  });
});

test.each([
  // how far the top block lies above the pane's top (of its 40 px), the block read as the one at the top
  [0, 3],
  [27, 3],
  [30, 4],
  [39, 4],
])("a top block %i px up of its 40 is read as block %i (a sliver of it is the next one's place)", (offset, expected) => {
  const starts = blockStarts(doc);
  const el = document.createElement("p");
  el.getBoundingClientRect = () => ({ top: 100, bottom: 140, left: 0, right: 0, width: 0, height: 40, x: 0, y: 100, toJSON: () => ({}) });
  const editor = {
    kind: "rich",
    view: { state: { doc }, nodeDOM: () => el },
    getPosition: () => ({ mode: "rich", anchor: 0, scrollTop: 0, top: { pos: starts[3], offset } }),
  } as unknown as DocumentEditor;
  expect(readAnchor(editor, "")?.now.block).toBe(expected);
});

describe("a remembered place as a text position", () => {
  // Many lines alike: only the text after the offset tells them apart.
  const lines = Array.from({ length: 400 }, (_, i) => `line ${String(i).padStart(3, "0")} of a long text`);
  const text = lines.join("\n\n");
  const at = (n: number) => text.indexOf(lines[n]!);

  test("a text view's top line and a rich editor's top block are kept with the text there", () => {
    const source = { ...textEditor(at(250)), getMarkdown: () => text } as unknown as DocumentEditor;
    const place = textPlaceOf(source, "ignored: a text view reads its own text");
    expect(place).toEqual({ offset: at(250), text: text.slice(at(250), at(250) + 64) });
    expect(withTextPlace({ mode: "source", scrollTop: 9 }, source, text)).toEqual({ mode: "source", scrollTop: 9, place });
    // The rich editor knows where its blocks start only in the text it opened with, and only unedited.
    const block = 4;
    const starts = blockStarts(doc);
    const rich = { ...richEditor(starts[block]!), blockOffset: (b: number, t: string) => (t === TEXT ? blockOffsets(TEXT)[b]! : null) } as unknown as DocumentEditor;
    expect(textPlaceOf(rich, TEXT)?.offset).toBe(blockOffsets(TEXT)[block]);
    expect(textPlaceOf(rich, "another text")).toBeNull();
    // A file with CRLF line breaks, opened as it is or with plain ones: the place is in the plain text either way.
    const crlf = TEXT.replace(/\n/g, "\r\n");
    const plainAt = blockOffsets(TEXT)[block]!;
    for (const opened of [crlf, TEXT]) {
      const fromFile = {
        ...richEditor(starts[block]!),
        blockOffset: (b: number, t: string) => (t !== opened ? null : opened === crlf ? rawOffset(crlf, blockOffsets(TEXT)[b]!) : blockOffsets(TEXT)[b]!),
      } as unknown as DocumentEditor;
      expect(textPlaceOf(fromFile, crlf)).toEqual({ offset: plainAt, text: TEXT.slice(plainAt, plainAt + 64) });
    }
    expect(withTextPlace({ mode: "rich" }, rich, "another text")).toEqual({ mode: "rich" });
  });

  const place = { offset: at(250), text: text.slice(at(250), at(250) + 64) };
  const above = "a new paragraph written above by another program\n\n";
  test.each([
    ["the same text", text, { at: at(250), exact: true }],
    ["a paragraph added above", above + text, { at: at(250) + above.length, exact: false }],
    ["the lines around it taken out", text.slice(0, at(200)) + text.slice(at(300)), undefined],
    ["CRLF line breaks", text.replace(/\n/g, "\r\n"), { at: rawOffset(text.replace(/\n/g, "\r\n"), at(250)), exact: true }],
  ])("found again in %s", (_, content, expected) => {
    expect(placeIn(content, { mode: "source", place })).toEqual(expected);
  });

  test.each([null, {}, { place: { offset: -1, text: "line" } }, { place: { offset: 3, text: "" } }, { place: "line 250" }])(
    "no place in %j",
    (position) => expect(placeIn(text, position)).toBeUndefined(),
  );
});
