import { describe, expect, it } from "vitest";
import { shouldUseReader } from "../../src/documents/open";
import { cycleTab, isBlankTab, needsAttention, nthTab, removeTab, tabTitles } from "../../src/documents/tabs";
import { createTabRecord, type TabRecord } from "../../src/ui-state";

const tab = (patch: Partial<TabRecord> = {}): TabRecord => ({ ...createTabRecord(), ...patch });

describe("the tab list", () => {
  it.each([
    ["a fresh tab", {}, true, false],
    ["only white space typed", { content: " \n\t" }, true, false],
    ["text typed", { content: "字" }, false, false],
    ["a document", { path: "/n/a.md" }, false, false],
    ["a draft on disk", { draftId: "d-1", hasDraftContent: true }, false, true],
    ["pending edits", { pending: true }, false, true],
    ["a failed save", { status: "error" as const }, false, true],
    ["a conflict", { status: "conflict" as const }, false, true],
    ["a held deletion", { deletionGuard: { content: "", deadline: 0, approved: false, timer: null } }, false, true],
  ])("%s: blank %s, needs attention %s", (_name, patch, blank, attention) => {
    expect(isBlankTab(tab(patch))).toBe(blank);
    expect(needsAttention(tab(patch))).toBe(attention);
  });

  it("hands the active place to the right neighbour, or the left one for the last tab", () => {
    const tabs = [tab(), tab(), tab()];
    const [a, b, c] = tabs;
    expect(removeTab(tabs, b.id, b.id, []).activeId).toBe(c.id);
    expect(removeTab(tabs, c.id, c.id, []).activeId).toBe(b.id);
    expect(removeTab(tabs, a.id, c.id, []).activeId).toBe(a.id);
    expect(removeTab([a], a.id, a.id, []).activeId).toBeNull();
  });

  it("keeps ten closed paths, newest first, each once, split tabs as split", () => {
    let stack = Array.from({ length: 10 }, (_, i) => ({ path: `/n/${i}.md`, mode: "rich" }));
    const again = tab({ path: "/N/3.md".toLowerCase(), mode: "source", split: true });
    stack = removeTab([again], again.id, again.id, stack).closedStack;
    expect(stack).toHaveLength(10);
    expect(stack[0]).toEqual({ path: "/n/3.md", mode: "split" });
    expect(stack.filter((e) => e.path === "/n/3.md")).toHaveLength(1);
    const untitled = tab();
    expect(removeTab([untitled], untitled.id, untitled.id, stack).closedStack).toEqual(stack);
  });

  it("numbers and cycles tabs", () => {
    const tabs = [tab(), tab(), tab()];
    expect(nthTab(tabs, 9)).toBe(tabs[2]);
    expect(nthTab(tabs, 2)).toBe(tabs[1]);
    expect(nthTab(tabs, 4)).toBeUndefined();
    expect(cycleTab(tabs, tabs[2].id, 1)).toBe(tabs[0].id);
    expect(cycleTab(tabs, tabs[0].id, -1)).toBe(tabs[2].id);
    expect(cycleTab(tabs, "unknown", 1)).toBe(tabs[0].id);
    expect(cycleTab(tabs.slice(0, 1), tabs[0].id, 1)).toBe(tabs[0].id);
  });

  it("titles tabs by file name, with the folder when names repeat", () => {
    const titles = tabTitles([tab({ path: "/a/README.md" }), tab({ path: "/b/README.md" }), tab({ path: "/b/x.md" }), tab()]);
    expect(titles).toEqual([
      { title: "README.md", dir: "a", tooltip: "/a/README.md" },
      { title: "README.md", dir: "b", tooltip: "/b/README.md" },
      { title: "x.md", dir: "", tooltip: "/b/x.md" },
      { title: "未命名", dir: "", tooltip: "未命名" },
    ]);
  });
});

describe("shouldUseReader", () => {
  const table = (rows: number) => ["| a | b |", "|---|:-:|", ...Array.from({ length: rows }, (_, i) => `| ${i} | x |`)].join("\n");
  const long = (body: string) => body + "\n\n" + "正文。\n".repeat(Math.max(0, Math.ceil((40_000 - body.length) / 4)));

  it.each([
    ["a file of 2 MiB", "短", 2_097_152, true],
    ["one byte less", "短", 2_097_151, false],
    ["a short file with a huge table", table(450), 10_000, false],
    ["a long file with a 450-row table", long(table(450)), 60_000, true],
    ["a long file with a 399-row table (400 with its delimiter row)", long(table(399)), 60_000, true],
    ["a long file with a 398-row table", long(table(398)), 60_000, false],
    ["a table broken by a heading", long(table(300) + "\n## 小节\n" + Array.from({ length: 200 }, () => "| y | z |").join("\n")), 60_000, false],
    ["rows without a delimiter row", long(Array.from({ length: 500 }, () => "| y | z |").join("\n")), 60_000, false],
  ])("%s", (_name, text, bytes, reader) => {
    expect(shouldUseReader(text, bytes)).toBe(reader);
  });
});
