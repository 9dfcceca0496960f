// Handing a long text to the reader's worker in slices: the worker must get
// back exactly the text the page had, whatever falls on a slice boundary.
import { describe, expect, test } from "vitest";
import { createTextAssembler, packHeadings, packPages, sendText, sliceEnds, unpackHeadings, unpackPages, type TextMessage } from "../../src/reader/transfer";

// CJK, a character outside the BMP (a surrogate pair), a fenced code block and CRLF line ends.
const TEXT = "# 标题\r\n\r\n中文段落𠀀𠀁 mixed words。\r\n\r\n```js\nconst a = '代码';\n```\n\n| a | b |\n| --- | --- |\n| 表 | 格 |\n";

async function roundTrip(text: string, size: number) {
  const messages: TextMessage[] = [];
  await sendText((m) => messages.push(m), text, { size, pause: async () => undefined });
  const assembler = createTextAssembler();
  const results = messages.map((m) => assembler.take(m));
  return { messages, results };
}

describe("slices of a long text", () => {
  test.each([1, 2, 3, 5, 7, 16, TEXT.length - 1, TEXT.length, TEXT.length + 5])("size %i: the worker gets the very text, in order", async (size) => {
    const { messages, results } = await roundTrip(TEXT, size);
    // Only the last message opens; every earlier one is gathered.
    expect(messages.map((m) => m.type)).toEqual([...Array(messages.length - 1).fill("text"), "open"]);
    expect(results.slice(0, -1).every((r) => r === null)).toBe(true);
    expect(results.at(-1)).toBe(TEXT);
    // No slice ends inside a surrogate pair.
    for (const m of messages) expect(m.text).not.toMatch(/[\ud800-\udbff]$|^[\udc00-\udfff]/);
  });

  test("a short text is a single open; a second document starts afresh", async () => {
    const assembler = createTextAssembler();
    const first = await roundTrip(TEXT, 4);
    first.messages.forEach((m) => assembler.take(m));
    const second = await roundTrip("短文", 1 << 20);
    expect(second.messages).toEqual([{ type: "open", text: "短文" }]);
    expect(assembler.take(second.messages[0]!)).toBe("短文");
  });

  test("slice ends cover the text and step over a surrogate pair", () => {
    expect(sliceEnds("ab𠀀cd", 3)).toEqual([4, 6]);
    expect(sliceEnds("", 3)).toEqual([]);
  });

  test("a reader destroyed while sending stops before open", async () => {
    const messages: TextMessage[] = [];
    let cancelled = false;
    await sendText((m) => messages.push(m), TEXT, { size: 8, pause: async () => void (cancelled = true), cancelled: () => cancelled });
    expect(messages).toHaveLength(1);
    expect(messages[0]!.type).toBe("text");
  });
});

test("headings and pages cross packed and come back as they were", () => {
  const headings = [
    { id: "intro", text: "Intro", level: 1, pos: 0, page: 0 },
    { id: "多行标题", text: "多行\n标题 😀", level: 2, pos: 123456789, page: 7 },
    { id: "heading", text: "", level: 6, pos: 2 ** 40, page: 4000 },
  ];
  const { packed, transfer } = packHeadings(headings);
  expect(transfer).toHaveLength(4);
  expect(unpackHeadings(structuredClone(packed))).toEqual(headings);
  expect(unpackHeadings(packHeadings([]).packed)).toEqual([]);
  const pages = [
    { offset: 0, height: 32, block: 0 },
    { offset: 4800, height: 1234.5, block: 17 },
    { offset: 9000, height: 75, block: 17, note: "reader-note-1" },
  ];
  expect(unpackPages(structuredClone(packPages(pages).packed))).toEqual(pages);
});
