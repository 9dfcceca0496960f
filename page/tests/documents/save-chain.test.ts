import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { isDestructiveChange } from "../../src/documents/guard";
import { setup, type Setup } from "./harness";

const LONG = "甲".repeat(10_000);

describe("isDestructiveChange", () => {
  it.each([
    ["499 of 10000 removed", LONG, LONG.slice(499), false],
    ["500 of 10000 removed", LONG, LONG.slice(500), true],
    ["45 of 200 (0.225)", "x".repeat(200), "x".repeat(155), true],
    ["45 of 199 (below 200 characters)", "x".repeat(199), "x".repeat(154), false],
    ["non-blank to blank", "短文", "  \n", true],
    ["an empty previous text", "", "anything", false],
    ["a growing text", "ab", "abc", false],
  ])("%s", (_name, previous, next, destructive) => {
    expect(isDestructiveChange(previous, next).destructive).toBe(destructive);
  });

  it("counts UTF-16 code units", () => {
    expect(isDestructiveChange("😀😀", "😀")).toEqual({ destructive: false, removed: 2, ratio: 0.5 });
  });
});

describe("the save chain", () => {
  let t: Setup;
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  async function openFile(path: string, content: string) {
    t.shell.files.set(path, content);
    await t.docs.openPath(path);
  }

  it("shows 正在保存… while typing and writes once, 1000 ms after the last edit, then 已保存", async () => {
    t = await setup();
    await openFile("/n/a.md", "# 旧\n");
    expect(t.chip()).toMatchObject({ text: "已保存", hidden: false });
    t.editor().type("# 旧\n\n一");
    await vi.advanceTimersByTimeAsync(600);
    t.editor().type("# 旧\n\n一二");
    expect(t.chip().text).toBe("正在保存…");
    await vi.advanceTimersByTimeAsync(999);
    expect(t.shell.named("write_document")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.shell.named("write_document").map((c) => c.args)).toEqual([["# 旧\n\n一二", false]]);
    expect(t.shell.files.get("/n/a.md")).toBe("# 旧\n\n一二");
    // The text the file held before is kept as a history snapshot first.
    expect(t.shell.history).toEqual(["# 旧\n"]);
    expect(t.chip().text).toBe("已保存");
    expect(t.state.pending).toBe(false);
  });

  it("writes nothing for an edit that was taken back before the autosave", async () => {
    t = await setup();
    await openFile("/n/a.md", "原文");
    t.editor().type("原文!");
    await vi.advanceTimersByTimeAsync(1000);
    t.editor().type("原文!!");
    t.editor().type("原文!");
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.shell.named("write_document").map((c) => c.args[0])).toEqual(["原文!"]);
    expect(t.chip().text).toBe("已保存");
    expect(t.state.pending).toBe(false);
  });

  it("keeps the edits pending after a failed write, shows 保存失败 with the reason, and retries on saveNow", async () => {
    t = await setup();
    await openFile("/n/a.md", "a");
    t.shell.failOnce("write_document", "磁盘已满");
    t.editor().type("ab");
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.chip()).toMatchObject({ text: "保存失败", title: "磁盘已满\n点击重试" });
    expect(t.state.pending).toBe(true);
    // An error holds the autosave back only until the user retries.
    await t.docs.saveNow();
    expect(t.shell.files.get("/n/a.md")).toBe("ab");
    expect(t.chip()).toMatchObject({ text: "已保存", title: null });
  });

  it("saves an untitled document as a draft, and deletes the draft once the text is cleared", async () => {
    t = await setup();
    t.editor().type("草稿正文");
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.chip().text).toBe("草稿已自动保存");
    expect([...t.shell.drafts.values()]).toEqual(["草稿正文"]);
    expect(t.state.doc.draftId).toBe("draft-1");
    expect(t.state.hasDraftContent).toBe(true);

    t.editor().type("");
    await vi.advanceTimersByTimeAsync(1000);
    // Clearing all text is a large deletion: held first, then carried out.
    expect(t.banner().hidden).toBe(false);
    expect(t.shell.named("draft_delete")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(5000);
    expect(t.shell.named("draft_delete")).toHaveLength(1);
    expect(t.shell.drafts.size).toBe(0);
    expect(t.state.doc.draftId).toBeNull();
    expect(t.chip().hidden).toBe(true);
    // Before the draft was overwritten by nothing, its text went to the history.
    expect(t.shell.history).toEqual(["草稿正文"]);
  });

  it("runs one save at a time: a flush during a save waits for it", async () => {
    t = await setup();
    await openFile("/n/a.md", "a");
    let writing = 0;
    let most = 0;
    t.shell.bridge.writeDocument.mockImplementation(async (content: string) => {
      writing += 1;
      most = Math.max(most, writing);
      await new Promise((r) => setTimeout(r, 50));
      t.shell.files.set("/n/a.md", content);
      writing -= 1;
      return { status: "saved" as const };
    });
    t.editor().type("ab");
    void t.docs.flushSave();
    t.editor().type("abc");
    void t.docs.flushSave();
    await vi.advanceTimersByTimeAsync(200);
    expect(most).toBe(1);
    expect(t.shell.files.get("/n/a.md")).toBe("abc");
  });
});

describe("the large-deletion guard", () => {
  let t: Setup;
  beforeEach(async () => {
    vi.useFakeTimers();
    t = await setup({ files: { "/n/long.md": LONG } });
    await t.docs.openPath("/n/long.md");
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("holds the save with the banner and carries it out after 5 seconds", async () => {
    t.editor().type("");
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.banner()).toEqual({
      hidden: false,
      message: "检测到大段删除，约 10,000 字，自动保存将在 5 秒后继续。",
      buttons: ["撤销这次删除", "立即保存"],
    });
    expect(t.shell.named("write_document")).toHaveLength(0);
    // A focus change in the meantime flushes, but the guard still holds.
    await t.docs.flushSave();
    expect(t.shell.named("write_document")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(4999);
    expect(t.shell.named("write_document")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.shell.files.get("/n/long.md")).toBe("");
    expect(t.banner().hidden).toBe(true);
    expect(t.chip().text).toBe("已保存");
  });

  it("undoes the deletion on 撤销这次删除 and writes nothing", async () => {
    t.editor().type("");
    await vi.advanceTimersByTimeAsync(1000);
    t.click("撤销这次删除");
    expect(t.editor().text === LONG).toBe(true);
    expect(t.banner().hidden).toBe(true);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(t.shell.named("write_document")).toHaveLength(0);
    expect(t.shell.files.get("/n/long.md") === LONG).toBe(true);
  });

  it("saves at once on 立即保存", async () => {
    t.editor().type(LONG.slice(600));
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.banner().message).toBe("检测到大段删除，约 600 字，自动保存将在 5 秒后继续。");
    t.click("立即保存");
    await vi.advanceTimersByTimeAsync(0);
    expect(t.shell.files.get("/n/long.md")?.length).toBe(10_000 - 600);
  });

  it("drops the banner when the user types again, and tests the next save afresh", async () => {
    t.editor().type(LONG.slice(600));
    await vi.advanceTimersByTimeAsync(1000);
    t.editor().type(LONG.slice(700));
    expect(t.banner().hidden).toBe(true);
    expect(t.state.deletionGuard).toBeNull();
    await vi.advanceTimersByTimeAsync(1000);
    // A new guard for the new text, with its own five seconds.
    expect(t.banner().message).toBe("检测到大段删除，约 700 字，自动保存将在 5 秒后继续。");
    await vi.advanceTimersByTimeAsync(4999);
    expect(t.shell.named("write_document")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.shell.files.get("/n/long.md")?.length).toBe(10_000 - 700);
  });
});

describe("save as and the history", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("lets no autosave write a draft while the save dialog is open", async () => {
    vi.useFakeTimers();
    const t = await setup();
    t.editor().type("新文档");
    const release = t.shell.hold("save_as");
    t.shell.answerOnce("save_as", { path: "/n/新文档.md", bytes: 9, content: "新文档", position: null, rewritten: false });
    const saving = t.docs.saveNow();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.shell.named("save_as").map((c) => c.args)).toEqual([["新文档"]]);
    // The dialog takes the focus (which flushes) and the autosave delay passes.
    void t.docs.flushSave();
    await vi.advanceTimersByTimeAsync(3000);
    release();
    expect(await saving).toBe(true);
    await vi.advanceTimersByTimeAsync(3000);
    expect(t.shell.named("draft_write")).toHaveLength(0);
    expect(t.shell.named("write_document")).toHaveLength(0);
    expect(t.state.doc).toMatchObject({ path: "/n/新文档.md", draftId: null, raw: "新文档", saved: "新文档" });
    expect(t.chip().text).toBe("已保存");
    expect(t.toasts).toContain("已保存到磁盘。常用文件可以在 ⋯ 菜单里「置顶此文件」，固定到左侧。");
    expect(document.getElementById("doc-name")!.textContent).toBe("新文档.md");
  });

  it("restores the version kept before the last save, and saves it again", async () => {
    const t = await setup({ files: { "/n/a.md": "第一版" } });
    await t.docs.openPath("/n/a.md");
    await t.docs.restoreLatestHistory();
    expect(t.toasts.at(-1)).toBe("没有可恢复的保存版本");

    t.editor().type("第二版");
    await t.docs.flushSave();
    expect(t.shell.history).toEqual(["第一版"]);
    t.shell.answerOnce("confirm", false);
    await t.docs.restoreLatestHistory();
    expect(t.shell.named("confirm").map((c) => c.args)).toEqual([
      ["恢复上次保存版本", "当前编辑器会载入最近一次自动保存前的内容，并再次作为未保存修改写入。", "恢复"],
    ]);
    expect(t.editor().text).toBe("第二版");

    await t.docs.restoreLatestHistory();
    await t.state.saving;
    expect(t.editor().text).toBe("第一版");
    expect(t.shell.files.get("/n/a.md")).toBe("第一版");
    expect(t.toasts.at(-1)).toBe("已恢复上次保存版本");

    t.shell.history.push("第一版");
    await t.docs.restoreLatestHistory();
    expect(t.toasts.at(-1)).toBe("没有比当前内容更早的版本");
  });
});
