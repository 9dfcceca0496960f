import { afterEach, describe, expect, it, vi } from "vitest";
import { markdownCount, plainCount, createRichWordCounter } from "../../src/editor/word-count";
import { mountRich, unmount, type Mounted } from "./mount";

describe("plain count", () => {
  it.each([
    ["Hello, world", 2],
    ["中文测试", 4],
    ["don't", 1],
    ["it’s", 1],
    ["well-known", 1],
    ["3.14", 2],
    ["日本語のテキスト", 8],
    ["한국어 문장", 5],
    ["混合mixed文字text。", 6],
    ["  -- ' - ", 0],
    ["café naïve", 2],
  ])("%s counts %i", (text, count) => {
    expect(plainCount(text)).toBe(count);
  });
});

describe("Markdown count", () => {
  it.each([
    ["link targets", "[click here](https://example.com/a-b-c) now", 3],
    ["image sources", "![a cat](img/cat-1.png)", 2],
    ["fence lines", "```typescript\nconst x\n```", 2],
    ["tilde fences", "~~~ python3\nprint\n~~~", 1],
    ["HTML tags", "<kbd>Ctrl</kbd> <span class=\"x\">C</span>", 2],
    ["list numbers and markers", "1. first\n2) second\n- third\n> quoted\n### title", 5],
    ["task boxes", "- [ ] todo\n- [x] done", 2],
    ["escapes", "\\*not\\* \\# tag", 2],
    ["emphasis markers", "**bold** _snake_case_ ~~gone~~ `code`", 4],
    ["front matter at the top", "---\ntitle: Long title here\n---\n\nBody text", 2],
    ["rules around a section", "intro\n\n---\n\nmiddle words\n\n---\n\nend", 4],
    ["a heading number", "## 2024 plans", 2],
  ])("skips %s", (_what, text, count) => {
    expect(markdownCount(text)).toBe(count);
  });
});

describe("rich editor count", () => {
  const mounted: Mounted[] = [];
  afterEach(async () => {
    for (const m of mounted.splice(0)) await unmount(m);
  });

  const blocks = (n: number) => Array.from({ length: n }, (_, i) => (i === 0 ? "[link text](https://example.com/x-y-z) **done**" : `word${i}`)).join("\n\n") + "\n";

  it.each([
    // Below the threshold the Markdown is counted (no link target); from it on, block text.
    [199, 3 + 198],
    [200, 3 + 199],
  ])("counts a document of %i blocks", async (n, expected) => {
    const m = await mountRich(blocks(n));
    mounted.push(m);
    expect(m.handle.view.state.doc.childCount).toBe(n);
    expect(m.handle.getWordCount()).toBe(expected);
  });

  it("counts a leaf's alternative text in long documents, and asks for an unchanged document's count only once", async () => {
    const m = await mountRich(Array.from({ length: 199 }, (_, i) => `w${i}`).join("\n\n") + '\n\n![two words](a.png "cap")\n');
    mounted.push(m);
    expect(m.handle.getWordCount()).toBe(201);

    const markdownOf = vi.fn(() => "one two");
    const counter = createRichWordCounter(markdownOf);
    const doc = m.handle.view.state.doc.type.schema.topNodeType.createAndFill()!;
    expect(counter.count(doc)).toBe(2);
    expect(counter.count(doc)).toBe(2);
    expect(markdownOf).toHaveBeenCalledTimes(1);
  });
});
