import { describe, expect, it } from "vitest";
import { setup, type Setup } from "./harness";

const closeRequested = (t: Setup, quitting = false) => t.docs.runTabOperation(() => t.docs.onCloseRequested({ quitting }));
const answers = (t: Setup) => t.shell.calls.filter((c) => c.name === "close_window" || c.name === "cancel_quit").map((c) => c.name);

async function untitledDraft() {
  const t = await setup();
  t.editor().type("没保存的草稿");
  await t.docs.flushSave();
  expect(t.state.hasDraftContent).toBe(true);
  return t;
}

describe("the close request", () => {
  it("closes a window with nothing to ask about", async () => {
    const t = await setup({ files: { "/n/a.md": "A" } });
    await t.docs.openPath("/n/a.md");
    t.editor().type("A 改了");
    await closeRequested(t);
    // Pending edits are saved before the window goes.
    expect(t.shell.files.get("/n/a.md")).toBe("A 改了");
    expect(answers(t)).toEqual(["close_window"]);
    expect(t.shell.named("confirm")).toHaveLength(0);
  });

  it.each([
    ["cancel", ["cancel_quit"], 1],
    ["discard", ["close_window"], 0],
  ] as const)("asks about an untitled draft: %s", async (choice, answered, draftsLeft) => {
    const t = await untitledDraft();
    t.shell.answerOnce("confirm_close_draft", choice);
    await closeRequested(t);
    expect(answers(t)).toEqual(answered);
    expect(t.shell.drafts.size).toBe(draftsLeft);
  });

  it("keeps the draft without asking when the application quits", async () => {
    const t = await untitledDraft();
    await closeRequested(t, true);
    expect(t.shell.named("confirm_close_draft")).toHaveLength(0);
    expect(answers(t)).toEqual(["close_window"]);
    expect(t.shell.drafts.size).toBe(1);
  });

  it("closes only once the draft was saved elsewhere when the user chooses to save it", async () => {
    const t = await untitledDraft();
    t.shell.answerAlways("confirm_close_draft", "save");
    await closeRequested(t);
    // The save dialog was cancelled.
    expect(answers(t)).toEqual(["cancel_quit"]);

    t.shell.answerOnce("save_as", { path: "/n/草稿.md", bytes: 18, content: "没保存的草稿", position: null, rewritten: false });
    await closeRequested(t);
    expect(t.shell.named("save_as").map((c) => c.args)).toEqual([["没保存的草稿"], ["没保存的草稿"]]);
    expect(answers(t)).toEqual(["cancel_quit", "close_window"]);
  });

  it("asks before dropping a failed save, with its reason", async () => {
    const t = await setup({ files: { "/n/a.md": "A" } });
    await t.docs.openPath("/n/a.md");
    t.shell.failAlways("write_document", "磁盘已满");
    t.editor().type("A 改了");
    t.shell.answerOnce("confirm", false);
    await closeRequested(t);
    expect(t.shell.named("confirm").map((c) => c.args)).toEqual([["文档还没有保存", "保存失败：磁盘已满。仍要关闭吗？", "仍要关闭"]]);
    expect(answers(t)).toEqual(["cancel_quit"]);
    await closeRequested(t);
    expect(answers(t)).toEqual(["cancel_quit", "close_window"]);
  });

  it("asks about a held large deletion and saves it before closing", async () => {
    const long = "字".repeat(1000);
    const t = await setup({ files: { "/n/a.md": long } });
    await t.docs.openPath("/n/a.md");
    t.editor().type("");
    await closeRequested(t);
    expect(t.shell.named("confirm").map((c) => c.args[0])).toEqual(["检测到大段删除"]);
    expect(t.shell.files.get("/n/a.md")).toBe("");
    expect(answers(t)).toEqual(["close_window"]);
  });

  it("judges the outcome of the approved deletion's save before closing", async () => {
    const long = "字".repeat(1000);
    const t = await setup({ files: { "/n/a.md": long } });
    await t.docs.openPath("/n/a.md");
    t.editor().type("");
    await t.docs.flushSave();
    t.shell.failOnce("write_document", "磁盘已满");
    t.shell.answerOnce("confirm", true);
    t.shell.answerOnce("confirm", false);
    await closeRequested(t);
    expect(t.shell.named("confirm").map((c) => c.args[1])).toEqual([
      "自动保存尚未继续。要保存这次删除并关闭吗？",
      "保存失败：磁盘已满。仍要关闭吗？",
    ]);
    expect(answers(t)).toEqual(["cancel_quit"]);
  });

  it("switches to each background tab that needs attention and stops at the first refusal", async () => {
    const t = await setup({ files: { "/n/a.md": "A", "/n/b.md": "B", "/n/c.md": "C" } });
    await t.docs.openPath("/n/a.md");
    t.shell.failOnce("write_document", "只读文件");
    t.editor().type("A 改了");
    await t.docs.flushSave();
    await t.docs.openPath("/n/b.md");
    await t.docs.openPath("/n/c.md");
    const [a] = t.state.tabs;
    t.shell.answerOnce("confirm", false);
    await closeRequested(t);
    expect(t.state.activeTabId).toBe(a.id);
    expect(t.banner().hidden).toBe(true);
    expect(t.chip().text).toBe("保存失败");
    expect(answers(t)).toEqual(["cancel_quit"]);
  });
});

describe("the close guard", () => {
  it("is off for one empty untitled tab and follows what there is to lose", async () => {
    const t = await setup({ files: { "/n/a.md": "A" } });
    t.docs.updateCloseGuard();
    expect(t.shell.named("set_close_guard")).toHaveLength(0);
    t.editor().type("写了点东西");
    await t.docs.flushSave();
    expect(t.shell.named("set_close_guard").map((c) => c.args[0])).toEqual([true]);
    // Cleared again: the draft goes once the deletion is approved, and with it the guard.
    t.editor().type("");
    await t.docs.flushSave();
    t.click("立即保存");
    await t.docs.flushSave();
    expect(t.state.hasDraftContent).toBe(false);
    expect(t.shell.named("set_close_guard").map((c) => c.args[0])).toEqual([true, false]);
    await t.docs.openPath("/n/a.md");
    expect(t.shell.named("set_close_guard").map((c) => c.args[0])).toEqual([true, false, true]);
  });
});

describe("closing tabs", () => {
  async function threeTabs() {
    const t = await setup({ files: { "/n/a.md": "A", "/n/b.md": "B", "/n/c.md": "C" } });
    for (const name of ["a", "b", "c"]) await t.docs.openPath(`/n/${name}.md`);
    return t;
  }

  it("activates the right neighbour, or the left one for the last tab, and tells the shell", async () => {
    const t = await threeTabs();
    const [a, b, c] = t.state.tabs;
    await t.docs.switchToTab(b.id);
    expect(await t.docs.closeTabWithChecks()).toBe(true);
    expect(t.state.activeTabId).toBe(c.id);
    expect(t.editor().text).toBe("C");
    expect(await t.docs.closeTabWithChecks(c.id)).toBe(true);
    expect(t.state.activeTabId).toBe(a.id);
    expect(t.shell.named("close_tab").map((call) => call.args)).toEqual([[b.id, false], [c.id, false]]);
    // The only tab closes the window through its own close path.
    expect(await t.docs.closeTabWithChecks()).toBe(true);
    expect(t.closeRequests).toBe(1);
    expect(t.state.tabs).toHaveLength(1);
  });

  it("keeps a tab whose checks are refused", async () => {
    const t = await threeTabs();
    const [, , c] = t.state.tabs;
    t.shell.failOnce("write_document", "只读文件");
    t.editor().type("C 改了");
    await t.docs.flushSave();
    t.shell.answerOnce("confirm", false);
    expect(await t.docs.closeTabWithChecks(c.id)).toBe(false);
    expect(t.state.tabs.map((tab) => tab.id)).toContain(c.id);
    expect(t.shell.named("close_tab")).toHaveLength(0);
  });

  it("reopens closed tabs newest first, each path once, split tabs in the default mode", async () => {
    const t = await threeTabs();
    await t.docs.switchMode("split");
    await t.docs.closeTabWithChecks();
    await t.docs.openPath("/n/c.md");
    await t.docs.closeTabWithChecks();
    expect(t.state.closedTabs).toEqual([{ path: "/n/c.md", mode: "rich" }]);
    await t.docs.closeTabWithChecks();
    expect(t.state.closedTabs.map((e) => e.path)).toEqual(["/n/b.md", "/n/c.md"]);
    await t.docs.reopenClosedTab();
    expect(t.state.doc.path).toBe("/n/b.md");
    await t.docs.reopenClosedTab();
    await t.docs.reopenClosedTab();
    expect(t.toasts).toContain("没有最近关闭的标签页");
  });
});
