// The tab queue and the save chain under interleaving: each case here is an
// order of events that, handled naively, writes one tab's text into another
// tab's file, deadlocks, or loses an edit.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { EditorFactory } from "../../src/documents/editor";
import { deferred, fakeEditorFactory, serializeGate, settle, setup, type FakeEditor, type Setup } from "./harness";
import { until } from "../until";

async function twoFiles(files: Record<string, string> = {}) {
  const t = await setup({ files: { "/n/a.md": "A 原文", "/n/b.md": "B 原文", ...files } });
  await t.docs.openPath("/n/a.md");
  await t.docs.openPath("/n/b.md");
  const [a, b] = t.state.tabs;
  return { t, a, b };
}

describe("the tab queue", () => {
  it("runs operations one after another; a failure reaches its caller and the queue goes on", async () => {
    const t = await setup();
    const order: string[] = [];
    const gate = deferred();
    const first = t.docs.runTabOperation(async () => {
      order.push("first starts");
      await gate.promise;
      order.push("first ends");
      throw "first failed";
    });
    const second = t.docs.runTabOperation(() => void order.push("second"));
    await settle();
    expect(order).toEqual(["first starts"]);
    gate.resolve();
    await expect(first).rejects.toBe("first failed");
    await second;
    expect(order).toEqual(["first starts", "first ends", "second"]);
  });

  it("runs queued operations that need other queued operations inline", async () => {
    const { t, a } = await twoFiles();
    // Opening an open file switches to its tab and then its mode, both inside the one operation.
    await t.docs.openPath("/n/a.md", { mode: "source" });
    expect(t.state.activeTabId).toBe(a.id);
    expect(t.state.mode).toBe("source");
    expect(t.shell.named("read_document")).toHaveLength(2);

    // Closing others closes tab by tab; reopening opens the file again.
    await t.docs.closeOtherTabs(a.id);
    expect(t.state.tabs.map((tab) => tab.path)).toEqual(["/n/a.md"]);
    await t.docs.reopenClosedTab();
    expect(t.state.tabs.map((tab) => tab.path)).toEqual(["/n/a.md", "/n/b.md"]);

    // The window's close request runs in the queue and switches to the tab that needs attention.
    t.state.tabs[0].pending = true;
    t.state.tabs[0].status = "error";
    await t.docs.runTabOperation(() => t.docs.onCloseRequested({ quitting: false }));
    expect(t.state.activeTabId).toBe(a.id);
    expect(t.shell.named("close_window")).toHaveLength(1);
  });

  // Each of these rewrites or replaces the editor under the document, so it
  // must wait for an open that is still reading.
  it.each([
    ["a mode switch", (t: Setup) => t.docs.switchMode("source"), (t: Setup) => t.made.some((e) => e.kind === "source")],
    ["a reload", (t: Setup) => t.docs.reloadDocument(), (t: Setup) => t.shell.named("read_document").length > 1],
    ["a history restore", (t: Setup) => t.docs.restoreLatestHistory(), (t: Setup) => t.shell.named("history_latest").length > 0],
    ["save as", (t: Setup) => t.docs.saveDocumentAs(), (t: Setup) => t.shell.named("save_as").length > 0],
    ["an image refresh", (t: Setup) => t.docs.refreshImages(), (t: Setup) => t.editor().positions.length > 0],
  ])("holds %s until an open in progress has mounted", async (_name, run, started) => {
    const t = await setup({ files: { "/n/a.md": "A 原文" } });
    const release = t.shell.hold("read_document");
    const opening = t.docs.openPath("/n/a.md");
    const waiting = run(t);
    await settle();
    expect(started(t)).toBe(false);
    release();
    await opening;
    await waiting;
    expect(started(t)).toBe(true);
    expect(t.state.doc.path).toBe("/n/a.md");
  });

  it("switches the mode of the newly opened file, with its text, when the switch was asked during the open", async () => {
    const t = await setup({ files: { "/n/a.md": "A 原文" } });
    t.editor().type("未命名里的字");
    const release = t.shell.hold("read_document");
    const opening = t.docs.openPath("/n/a.md");
    const switching = t.docs.switchMode("source");
    await settle();
    release();
    await Promise.all([opening, switching]);
    expect(t.editor().kind).toBe("source");
    expect(t.editor().text).toBe("A 原文");
  });

  it("stops a reader that still pages its text when the view is switched away, instead of waiting for it", async () => {
    const made: FakeEditor[] = [];
    const signals: AbortSignal[] = [];
    // A reader whose worker never finishes: it gives up only when told to.
    const paging: EditorFactory = (options) =>
      new Promise((_resolve, reject) => {
        signals.push(options.signal!);
        options.signal!.addEventListener("abort", () => reject(new Error("left")));
      });
    const editors = { rich: fakeEditorFactory("rich", made), source: fakeEditorFactory("source", made), reader: paging };
    const t = await setup({ files: { "/n/a.md": "A 原文" }, setup: { editors } });
    await t.docs.openPath("/n/a.md");
    t.toasts.length = 0;
    const toReader = t.docs.switchMode("reader");
    await until(() => expect(signals).toHaveLength(1));
    await Promise.all([toReader, t.docs.switchMode("rich")]);
    expect(signals[0]!.aborted).toBe(true);
    expect(t.state.mode).toBe("rich");
    expect((t.state.editor as FakeEditor).kind).toBe("rich");
    expect((t.state.editor as FakeEditor).text).toBe("A 原文");
    // Neither the read-only fallback nor its notice: the reader was left, it did not fail.
    expect(t.toasts).toEqual([]);
    expect(made.map((e) => e.kind)).toEqual(["rich", "rich", "rich"]);
  });
});

describe("leaving a long text that is still going in", () => {
  // A rich editor that is still putting its first text in: it gives up only when told to.
  function slowFirstRich(made: FakeEditor[]) {
    const signals: AbortSignal[] = [];
    const rich: EditorFactory = (options) => {
      if (signals.length > 0 || options.content !== "A 原文") return fakeEditorFactory("rich", made)(options);
      return new Promise((_resolve, reject) => {
        signals.push(options.signal!);
        // As the editor does, it looks at the signal from its start: it may have been told before it began.
        if (options.signal!.aborted) reject(new Error("left"));
        options.signal!.addEventListener("abort", () => reject(new Error("left")));
      });
    };
    return { rich, signals };
  }

  const leaving = [
    ["opening another document", (t: Awaited<ReturnType<typeof setup>>) => t.docs.openPath("/n/b.md"), "B 原文"],
    ["a new tab", (t: Awaited<ReturnType<typeof setup>>) => t.docs.openNewTab(), ""],
  ] as const;

  it.each(leaving)("%s stops it instead of waiting for it; its tab keeps the text", async (_what, leave, shown) => {
    const made: FakeEditor[] = [];
    const { rich, signals } = slowFirstRich(made);
    const t = await setup({ files: { "/n/a.md": "A 原文", "/n/b.md": "B 原文" }, setup: { editors: { rich } } });
    const opening = t.docs.openPath("/n/a.md");
    await until(() => expect(signals).toHaveLength(1));
    t.toasts.length = 0;
    const a = t.state.activeTabId;
    await Promise.all([opening, leave(t)]);
    expect(signals[0]!.aborted).toBe(true);
    expect(t.editor().text).toBe(shown);
    await t.docs.switchToTab(a);
    expect(t.editor().text).toBe("A 原文");
    expect(t.toasts).toEqual([]);
  });

  // The user clicked another document while the first was still read: its editor is not there yet to be stopped.
  it.each(leaving)("%s asked while it is still read stops it as it starts; its tab keeps the text", async (_what, leave, shown) => {
    const made: FakeEditor[] = [];
    const { rich, signals } = slowFirstRich(made);
    const t = await setup({ files: { "/n/a.md": "A 原文", "/n/b.md": "B 原文" }, setup: { editors: { rich } } });
    const release = t.shell.hold("read_document");
    const opening = t.docs.openPath("/n/a.md");
    await settle();
    expect(signals).toHaveLength(0);
    const left = leave(t);
    release();
    await Promise.all([opening, left]);
    expect(signals).toHaveLength(1);
    expect(signals[0]!.aborted).toBe(true);
    expect(t.editor().text).toBe(shown);
    await t.docs.switchToTab(t.state.tabs.find((tab) => tab.path === "/n/a.md")!.id);
    expect(t.editor().text).toBe("A 原文");
  });

  it("opening the same document again does not stop it", async () => {
    const made: FakeEditor[] = [];
    const { rich, signals } = slowFirstRich(made);
    const t = await setup({ files: { "/n/a.md": "A 原文" }, setup: { editors: { rich } } });
    void t.docs.openPath("/n/a.md");
    await until(() => expect(signals).toHaveLength(1));
    void t.docs.openPath("/n/a.md");
    await settle();
    expect(signals[0]!.aborted).toBe(false);
  });
});

describe("saves and tab changes", () => {
  afterEach(() => {
    serializeGate.current = null;
  });

  it("saves a tab's pending edits to its own file when the user switches away before the autosave", async () => {
    const { t, a } = await twoFiles();
    t.editor().type("B 新的");
    await t.docs.switchToTab(a.id);
    t.editor().type("A 新的");
    await t.docs.switchToTab(t.state.tabs[1].id);
    expect(Object.fromEntries(t.shell.files)).toEqual({ "/n/a.md": "A 新的", "/n/b.md": "B 新的" });
    expect(t.shell.named("write_document").map((c) => [c.tab, c.args[0]])).toEqual([
      [t.state.tabs[1].id, "B 新的"],
      [a.id, "A 新的"],
    ]);
  });

  it("does not let a save that starts while a tab is being entered write the old editor's text", async () => {
    const { t, a, b } = await twoFiles();
    // Tab A failed to save: leaving it does not flush, so it is entered again with edits pending.
    await t.docs.switchToTab(a.id);
    t.shell.failOnce("write_document", "磁盘已满");
    t.editor().type("A 改了");
    await t.docs.flushSave();
    expect(t.state.status).toBe("error");
    await t.docs.switchToTab(b.id);
    t.editor().type("B 改了但还没保存");

    // Entering A: the shell has switched, B's editor is still mounted, and the window loses focus.
    const release = t.shell.hold("activate_tab");
    const entering = t.docs.switchToTab(a.id);
    await until(() => expect(t.state.activeTabId).toBe(a.id));
    expect(t.editor().text).toBe("B 改了但还没保存");
    await t.docs.flushSave();
    release();
    await entering;

    expect(t.shell.files.get("/n/a.md")).toBe("A 原文");
    expect(t.shell.files.get("/n/b.md")).toBe("B 改了但还没保存");
    expect(t.state.doc.raw).toBe("A 原文");
    // A's own edits are still there and still to be saved.
    expect(t.editor().text).toBe("A 改了");
    expect(t.state.pending).toBe(true);
  });

  it("does not let a save of a replaced editor write over the text mounted in its place", async () => {
    vi.useFakeTimers();
    try {
      const t = await setup({ files: { "/n/a.md": "原文" } });
      await t.docs.openPath("/n/a.md");
      const gate = deferred();
      serializeGate.current = gate.promise;
      t.editor().type("第一版");
      const saving = t.docs.flushSave();
      await vi.advanceTimersByTimeAsync(0);
      serializeGate.current = null;
      // As a reload does: the file's text is mounted and counts as saved.
      t.shell.files.set("/n/a.md", "外部版");
      await t.docs.mountEditor("外部版");
      gate.resolve();
      await saving;
      await vi.advanceTimersByTimeAsync(2000);
      expect(t.shell.named("write_document")).toHaveLength(0);
      expect(t.shell.files.get("/n/a.md")).toBe("外部版");
      expect(t.state.pending).toBe(false);
      expect(t.chip().text).toBe("已保存");
    } finally {
      vi.useRealTimers();
    }
  });

  it("drops a change notice's answer when its tab was left meanwhile, and re-reads that tab on return", async () => {
    const { t, a, b } = await twoFiles();
    await t.docs.switchToTab(a.id);
    t.shell.answers.check = { status: "changed", content: "A 外部" };
    const release = t.shell.hold("check_document");
    const handled = t.docs.onFsChanged({ docChanged: true, changedPaths: ["/n/a.md"], dirs: [] });
    await until(() => expect(t.shell.named("check_document")).toHaveLength(1));
    await t.docs.switchToTab(b.id);
    release();
    await handled;
    expect(t.state.activeTabId).toBe(b.id);
    expect(t.editor().text).toBe("B 原文");
    expect(t.state.status).toBe("saved");
    expect(t.banner().hidden).toBe(true);
    expect(t.toasts).not.toContain("文件已在其他程序中修改，已载入最新内容");

    t.shell.files.set("/n/a.md", "A 外部");
    await t.docs.switchToTab(a.id);
    expect(t.editor().text).toBe("A 外部");
  });
});

describe("the large-deletion guard while the user is away", () => {
  it("does not expire in the background: on return it waits for 立即保存, whatever flushes meanwhile", async () => {
    vi.useFakeTimers();
    try {
      const long = "字".repeat(3000);
      const t = await setup({ files: { "/n/long.md": long, "/n/b.md": "B" } });
      await t.docs.openPath("/n/long.md");
      const longTab = t.state.activeTabId;
      t.editor().type("");
      await vi.advanceTimersByTimeAsync(1000);
      expect(t.banner().message).toBe("检测到大段删除，约 3,000 字，自动保存将在 5 秒后继续。");

      await t.docs.openPath("/n/b.md");
      await vi.advanceTimersByTimeAsync(60_000);
      await t.docs.switchToTab(longTab);
      expect(t.banner()).toEqual({ hidden: false, message: "检测到大段删除，自动保存已暂停。", buttons: ["立即保存"] });
      // The window losing focus flushes; a mode switch would too.
      await t.docs.flushSave();
      await vi.advanceTimersByTimeAsync(60_000);
      expect(t.shell.named("write_document")).toHaveLength(0);

      t.click("立即保存");
      await vi.advanceTimersByTimeAsync(0);
      expect(t.shell.files.get("/n/long.md")).toBe("");
      expect(t.banner().hidden).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("keys typed while a tab's editor is mounted", () => {
  const press = (key: string, target: EventTarget = document.body) =>
    target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));

  it("go into the tab entered once its caret is back, and are saved there; the editor left takes none", async () => {
    vi.useFakeTimers();
    try {
      const { t, a } = await twoFiles();
      const left = t.editor();
      // The focus is in the text of the tab being left, as after typing in it.
      const text = document.createElement("div");
      text.tabIndex = 0;
      document.getElementById("editor")!.append(text);
      text.focus();
      const release = t.shell.hold("activate_tab");
      const switching = t.docs.switchToTab(a.id);
      await vi.advanceTimersByTimeAsync(0);
      expect(document.activeElement).toBe(document.body);
      press("x");
      press("y");
      release();
      await switching;
      expect(t.editor().log).toEqual(["position", "x", "y"]);
      expect(t.editor().text).toBe("A 原文xy");
      expect(left.text).toBe("B 原文");
      await vi.advanceTimersByTimeAsync(1000);
      expect(t.shell.files.get("/n/a.md")).toBe("A 原文xy");
      expect(t.shell.files.get("/n/b.md")).toBe("B 原文");
    } finally {
      vi.useRealTimers();
    }
  });

  it("leave the remembered place unapplied once the user clicked, scrolled or moved in the new view", async () => {
    const text = () => document.getElementById("editor")!;
    const wheel = () => document.getElementById("rich-pane")!.dispatchEvent(new Event("wheel", { bubbles: true }));
    // What the user does, and whether it comes while the old view is still being taken down.
    const cases: [string, () => void, boolean, boolean][] = [
      ["a click in the text", () => text().dispatchEvent(new Event("pointerdown", { bubbles: true })), false, false],
      ["a scroll of the pane", wheel, false, false],
      ["a caret key in the text", () => press("Home", text()), false, false],
      ["Shift alone", () => press("Shift", text()), false, true],
      ["a key held for the view (focus on the page)", () => press("q"), false, true],
      ["a scroll of the view being left", wheel, true, true],
    ];
    for (const [what, act, whileLeaving, restored] of cases) {
      let gate: Promise<void> | null = null;
      const made: FakeEditor[] = [];
      const rich: EditorFactory = async (options) => {
        if (gate) await gate;
        return fakeEditorFactory("rich", made)(options);
      };
      const t = await setup({ setup: { editors: { rich } } });
      const step = deferred();
      const old = t.editor() as { destroy(): void | Promise<void> };
      if (whileLeaving) old.destroy = () => step.promise;
      else gate = step.promise;
      const mounting = t.docs.mountEditor("正文", { mode: "rich", anchor: 2, scrollTop: 40 });
      await settle();
      act();
      step.resolve();
      await mounting;
      expect(t.editor().positions.length > 0, what).toBe(restored);
    }
  });
});
