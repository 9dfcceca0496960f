import { afterEach, describe, expect, it, vi } from "vitest";
import { markdownCount, plainCount, createRichWordCounter } from "../../src/editor/word-count";
import { mountRich, unmount, type Mounted } from "./mount";
import { until } from "../until";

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

  it("counts a long document's blocks in slices the first time, reports that count, and counts a change made meanwhile", async () => {
    const n = 400;
    const onWordCount = vi.fn();
    const m = await mountRich(blocks(n), { onWordCount });
    mounted.push(m);
    // Asked while nothing is counted yet: the last finished count (none) stands, the count goes on in the background.
    expect(m.handle.getWordCount()).toBe(0);
    // That 0 is no figure for the status bar to show.
    expect(m.handle.wordCountPending?.()).toBe(true);
    await until(() => expect(onWordCount).toHaveBeenCalledWith(3 + (n - 1)));
    expect(m.handle.getWordCount()).toBe(3 + (n - 1));
    expect(m.handle.wordCountPending?.()).toBe(false);

    // A word typed while a first count runs: the changed document's count wins, the stale one is never reported.
    const again = await mountRich(blocks(n), { onWordCount });
    mounted.push(again);
    onWordCount.mockClear();
    expect(again.handle.getWordCount()).toBe(0);
    const { view } = again.handle;
    view.dispatch(view.state.tr.insertText(" more", view.state.doc.child(0).nodeSize + view.state.doc.child(1).nodeSize - 1));
    await until(() => expect(again.handle.getWordCount()).toBe(3 + (n - 1) + 1));
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(onWordCount.mock.calls.flat().filter((c) => c !== 3 + (n - 1) + 1)).toEqual([]);
    expect(again.handle.getWordCount()).toBe(3 + (n - 1) + 1);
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
