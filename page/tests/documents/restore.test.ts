import { describe, expect, it } from "vitest";
import { setup } from "./harness";

const number = (id: string) => Number(/^tab-(\d+)$/.exec(id)![1]);

describe("tabs brought back after the page ended", () => {
  it("numbers a tab without an id past every id the plan keeps, so no two tabs share one", async () => {
    const t = await setup({ files: { "/n/a.md": "A", "/n/b.md": "B", "/n/c.md": "C" } });
    // The id the first unnamed tab would otherwise be given.
    const next = `tab-${number(t.state.tabs[0].id) + 1}`;
    await t.docs.restoreTabs({
      tabs: [{ path: "/n/a.md" }, { id: next, path: "/n/b.md" }, { draftId: "d-1", content: "草稿" }, { path: "/n/c.md" }],
      activeTabId: next,
    });
    const ids = t.state.tabs.map((tab) => tab.id);
    expect(t.state.tabs.map((tab) => tab.path)).toEqual(["/n/a.md", "/n/b.md", null, "/n/c.md"]);
    expect(new Set(ids).size).toBe(4);
    expect(ids[1]).toBe(next);
    expect(Math.min(...[0, 2, 3].map((i) => number(ids[i]!)))).toBeGreaterThan(number(next));
    // The shell read each document into its own tab, and the kept id is the active one.
    expect(t.shell.named("read_document").map((c) => c.args[1])).toEqual([ids[0], ids[1], ids[3]]);
    expect(t.state.activeTabId).toBe(next);
    expect(t.editor().text).toBe("B");
  });
});
