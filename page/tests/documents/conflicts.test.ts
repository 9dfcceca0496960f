import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeEditorFactory, setup, type FakeEditor, type Setup } from "./harness";
import type { EditorFactory } from "../../src/documents/editor";
import { until } from "../until";

describe("conflicts", () => {
  let t: Setup;
  beforeEach(async () => {
    vi.useFakeTimers();
    t = await setup({ files: { "/n/a.md": "原文" } });
    await t.docs.openPath("/n/a.md");
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each([
    ["missing", "这个文件已被移动或删除，你的修改还没有保存。", ["在原位置重新保存", "另存为…"]],
    ["redirected", "这个文件已被换成指向别处的链接，不能在这里覆盖。请另存为，或重新打开文稿。", ["另存为…", "重新打开"]],
    ["unverified", "无法确认这个文件还是刚才打开的那一份，已停止保存。请另存为。", ["另存为…"]],
    ["changed", "这个文件已被其他程序修改。", ["载入外部版本", "保留我的版本"]],
  ])("a write answered with conflict %s shows its banner and stops autosaving", async (reason, message, buttons) => {
    t.shell.answerOnce("write_document", { status: "conflict", reason } as never);
    t.editor().type("我的修改");
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.banner()).toEqual({ hidden: false, message, buttons });
    expect(t.chip().text).toBe("文件已在外部修改");
    expect(t.state.conflictReason).toBe(reason);
    // Typing on keeps the conflict: nothing more is written until the user chooses.
    t.editor().type("我的修改，继续");
    await vi.advanceTimersByTimeAsync(5000);
    expect(t.shell.named("write_document").map((c) => c.args)).toEqual([["我的修改", false]]);
    expect(t.shell.files.get("/n/a.md")).toBe("原文");
    expect(t.chip().text).toBe("文件已在外部修改");
  });

  it("保留我的版本 writes with force; 载入外部版本 loads the file's text", async () => {
    t.shell.answerOnce("write_document", { status: "conflict", reason: "changed" });
    t.editor().type("我的修改");
    await vi.advanceTimersByTimeAsync(1000);
    t.click("保留我的版本");
    await vi.advanceTimersByTimeAsync(0);
    expect(t.shell.named("write_document").map((c) => c.args)).toEqual([
      ["我的修改", false],
      ["我的修改", true],
    ]);
    expect(t.shell.files.get("/n/a.md")).toBe("我的修改");
    expect(t.chip().text).toBe("已保存");
    expect(t.banner().hidden).toBe(true);

    t.shell.answerOnce("write_document", { status: "conflict", reason: "changed" });
    t.shell.files.set("/n/a.md", "他们的版本");
    t.editor().type("又改了");
    await vi.advanceTimersByTimeAsync(1000);
    t.click("载入外部版本");
    await vi.advanceTimersByTimeAsync(0);
    expect(t.editor().text).toBe("他们的版本");
    expect(t.state.pending).toBe(false);
    expect(t.chip().text).toBe("已保存");
    expect(t.shell.files.get("/n/a.md")).toBe("他们的版本");
  });
});

describe("change notices", () => {
  let t: Setup;
  beforeEach(async () => {
    t = await setup({ files: { "/n/a.md": "原文", "/n/b.md": "B" } });
    await t.docs.openPath("/n/a.md");
  });

  it("reload the active document quietly with a toast when nothing is pending", async () => {
    t.shell.files.set("/n/a.md", "外部修改");
    t.shell.answers.check = { status: "changed", content: "外部修改" };
    await t.docs.onFsChanged({ docChanged: true, changedPaths: ["/n/a.md"], dirs: [] });
    expect(t.editor().text).toBe("外部修改");
    expect(t.toasts).toContain("文件已在其他程序中修改，已载入最新内容");
    expect(t.banner().hidden).toBe(true);
    expect(t.chip().text).toBe("已保存");
  });

  it("show the conflict banner instead when there are local edits, and write nothing", async () => {
    t.shell.answers.check = { status: "changed", content: "外部修改" };
    t.editor().type("本地修改");
    const notice = t.docs.onFsChanged({ docChanged: true, changedPaths: ["/n/a.md"], dirs: [] });
    t.editor().type("本地修改，还在打字");
    await notice;
    expect(t.banner().message).toBe("这个文件已被其他程序修改。");
    expect(t.editor().text).toBe("本地修改，还在打字");
    expect(t.toasts).not.toContain("文件已在其他程序中修改，已载入最新内容");
  });

  it("show the link banner and keep the text when the reload finds a link where the file was", async () => {
    t.shell.answers.check = { status: "changed", content: "外部修改" };
    t.shell.answerOnce("read_document", { status: "conflict", reason: "redirected" } as never);
    await t.docs.onFsChanged({ docChanged: true, changedPaths: ["/n/a.md"], dirs: [] });
    expect(t.banner().message).toBe("这个文件已被换成指向别处的链接，不能在这里覆盖。请另存为，或重新打开文稿。");
    expect(t.editor().text).toBe("原文");
    expect(t.state.status).toBe("conflict");
    expect(t.toasts).not.toContain("文件已在其他程序中修改，已载入最新内容");
    expect(t.shell.named("read_document").at(-1)?.args).toEqual(["/n/a.md", t.state.activeTabId]);
  });

  it("show the missing banner for a deleted file", async () => {
    t.shell.answers.check = { status: "missing" };
    await t.docs.onFsChanged({ docChanged: true, changedPaths: ["/n/a.md"], dirs: [] });
    expect(t.banner().buttons).toEqual(["在原位置重新保存", "另存为…"]);
    expect(t.state.status).toBe("conflict");
  });

  it("ask nothing for the page's own writes", async () => {
    await t.docs.onFsChanged({ docChanged: true, changedPaths: ["/n/a.md"], dirs: [] });
    expect(t.shell.named("check_document")).toHaveLength(1);
    expect(t.shell.named("read_document")).toHaveLength(1);
    expect(t.banner().hidden).toBe(true);
  });

  it("mark a changed background tab and read it again when it is entered clean", async () => {
    const refreshed: string[][] = [];
    t.components.sidebar = { refreshFolders: (dirs: string[]) => void refreshed.push(dirs) } as never;
    const a = t.state.activeTabId;
    await t.docs.openPath("/n/b.md");
    t.shell.files.set("/n/a.md", "A 外部");
    await t.docs.onFsChanged({ docChanged: false, changedPaths: ["/n/a.md"], dirs: ["/n"] });
    expect(t.shell.named("check_document")).toHaveLength(0);
    expect(t.state.tabs.find((tab) => tab.id === a)!.diskChanged).toBe(true);
    expect(refreshed).toEqual([["/n"]]);
    await t.docs.switchToTab(a);
    expect(t.editor().text).toBe("A 外部");
    expect(t.state.tabs.find((tab) => tab.id === a)!.diskChanged).toBe(false);
  });
});

describe("the place kept as a text position", () => {
  const lines = Array.from({ length: 300 }, (_, i) => `段落 ${String(i).padStart(3, "0")} 的正文`);
  const text = lines.join("\n\n");
  const at = text.indexOf(lines[200]!);
  let t: Setup;
  beforeEach(async () => {
    t = await setup({ files: { "/n/a.md": text, "/n/b.md": "B" } });
    await t.docs.openPath("/n/a.md");
    await t.docs.switchMode("source");
  });
  /** The mounted fake shows paragraph 200 at its top. */
  const showPlace = () => Object.assign(t.editor(), { topOffset: () => ({ offset: at, inset: 4 }) });

  it("a tab entered again opens its view at the paragraph left at the top", async () => {
    showPlace();
    const a = t.state.activeTabId;
    await t.docs.openNewTab();
    await t.docs.switchToTab(a);
    expect(t.editor().options.openAt).toBe(at);
  });

  it("a reload after an outside change opens at that paragraph, moved by what was added above, and keeps the outline meanwhile", async () => {
    const editors: unknown[] = [];
    t.components.layout = { refreshOutline: () => void editors.push(t.state.editor) } as never;
    showPlace();
    const above = "外部程序在开头加了一段。\n\n";
    t.shell.files.set("/n/a.md", above + text);
    t.shell.answers.check = { status: "changed", content: above + text };
    await t.docs.onFsChanged({ docChanged: true, changedPaths: ["/n/a.md"], dirs: [] });
    expect(t.editor().text).toBe(above + text);
    expect(t.editor().options.openAt).toBe(at + above.length);
    expect(editors.length).toBeGreaterThan(0);
    expect(editors).not.toContain(null);
  });

  it("another view of the document keeps the outline until it lists the headings; another tab empties it meanwhile", async () => {
    const editors: unknown[] = [];
    t.components.layout = { refreshOutline: () => void editors.push(t.state.editor) } as never;
    await t.docs.switchMode("rich");
    await t.docs.switchMode("reader");
    expect(t.state.mode).toBe("reader");
    expect(editors.length).toBeGreaterThan(1);
    expect(editors).not.toContain(null);
    await t.docs.openNewTab();
    expect(editors).toContain(null);
  });
});

it("a click on 源码 while a tab's long text still goes into the rich editor opens 源码 at that tab's place", async () => {
  const lines = Array.from({ length: 300 }, (_, i) => `段落 ${String(i).padStart(3, "0")} 的正文`);
  const text = lines.join("\r\n\r\n");
  const plain = text.replace(/\r\n/g, "\n");
  const at = plain.indexOf(lines[200]!);
  const made: FakeEditor[] = [];
  const rich = fakeEditorFactory("rich", made);
  // The long text is still going in until the view is left.
  let opening = false;
  const slowRich: EditorFactory = (options) =>
    options.content === text
      ? new Promise((_, reject) => {
          opening = true;
          options.signal?.addEventListener("abort", () => reject(new Error("left")));
        })
      : rich(options);
  const t = await setup({ files: { "/n/a.md": text }, setup: { editors: { rich: slowRich, source: fakeEditorFactory("source", made) } } });
  await t.docs.openPath("/n/a.md", { mode: "source" });
  const a = t.state.activeTabId;
  await t.docs.openNewTab();
  const tab = t.state.tabs.find((x) => x.id === a)!;
  tab.mode = "rich";
  tab.position = { mode: "rich", anchor: 0, scrollTop: 0, place: { offset: at, text: plain.slice(at, at + 64) } };
  const marked: (string | null)[] = [];
  t.components.sidebar = { markActive: (path: string | null) => void marked.push(path) } as never;
  const entering = t.docs.switchToTab(a);
  await until(() => expect(opening).toBe(true));
  // The side list names the document while its text still goes in.
  expect(marked).toEqual(["/n/a.md"]);
  await Promise.all([entering, t.docs.switchMode("source")]);
  expect(t.state.mode).toBe("source");
  const rawAt = text.indexOf(lines[200]!);
  expect(t.editor().options.openAt).toBe(rawAt);
});
