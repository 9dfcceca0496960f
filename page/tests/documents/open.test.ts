import { afterEach, describe, expect, it, vi } from "vitest";
import type { EditorFactory } from "../../src/documents/editor";
import { deferred, fakeEditorFactory, setup, type FakeEditor } from "./harness";
import { PRELOAD_AFTER_MS } from "../../src/documents/mount";
import { until } from "../until";

const title = () => document.getElementById("doc-name")!.textContent;

describe("opening documents", () => {
  it("reads into the blank tab, then into a new tab after the active one, and names the window", async () => {
    const t = await setup({ files: { "/n/a.md": "A", "/n/b.md": "B" } });
    const first = t.state.activeTabId;
    await t.docs.openPath("/n/a.md");
    expect(t.state.tabs.map((tab) => tab.id)).toEqual([first]);
    expect(t.shell.named("read_document").map((c) => c.args)).toEqual([["/n/a.md", first]]);
    expect(t.shell.named("set_title").at(-1)!.args).toEqual(["a.md - NoteWisp"]);
    expect(title()).toBe("a.md");
    expect(t.chip().text).toBe("已保存");
    // Its folder opens with the one-time hint.
    expect(t.shell.named("set_root").map((c) => c.args)).toEqual([["/n"]]);
    expect(t.toasts).toEqual(["文件夹已打开。右上角的「大纲」能列出所有章节，点一下直接跳过去。"]);

    await t.docs.openPath("/n/b.md");
    expect(t.state.tabs.map((tab) => tab.path)).toEqual(["/n/a.md", "/n/b.md"]);
    expect(t.state.activeTabId).toBe(t.state.tabs[1].id);
    expect(t.editor().text).toBe("B");
    expect(t.shell.named("set_root")).toHaveLength(1);

    // Already open: switch to it, no second read.
    await t.docs.openPath("/n/a.md");
    expect(t.state.activeTabId).toBe(first);
    expect(t.editor().text).toBe("A");
    expect(t.shell.named("read_document")).toHaveLength(2);
  });

  it("opens beside an untitled draft rather than over it", async () => {
    const t = await setup({ files: { "/n/a.md": "A" } });
    t.editor().type("草稿");
    await t.docs.flushSave();
    await t.docs.openPath("/n/a.md");
    expect(t.state.tabs.map((tab) => tab.path)).toEqual([null, "/n/a.md"]);
    expect(t.state.tabs[0]).toMatchObject({ content: "草稿", draftId: "draft-1", hasDraftContent: true });
  });

  it("leaves the tabs as they were when a read fails, and the previous document keeps saving to its own file", async () => {
    const t = await setup({ files: { "/n/a.md": "A" } });
    await t.docs.openPath("/n/a.md");
    const before = t.state.tabs.map((tab) => tab.id);
    await t.docs.openPath("/n/gone.md");
    expect(t.toasts.at(-1)).toBe("无法打开“gone.md”：文件或文件夹不存在");
    expect(t.state.tabs.map((tab) => tab.id)).toEqual(before);
    expect(t.state.activeTabId).toBe(before[0]);
    expect(t.state.doc.path).toBe("/n/a.md");
    expect(t.shell.active).toBe(before[0]);
    t.editor().type("A 改了");
    await t.docs.flushSave();
    expect(t.shell.files.get("/n/a.md")).toBe("A 改了");
    expect(t.shell.drafts.size).toBe(0);
  });

  it.each([
    ["a 3 MB file opens in the reader", "x".repeat(3_000_000), undefined, "reader", true],
    ["the same file asked for in the rich editor", "x".repeat(3_000_000), "rich", "rich", false],
    ["a small file opens in the rich editor", "# 小", undefined, "rich", false],
    ["a file asked for as split", "# 小", "split", "source", false],
  ])("%s", async (_name, content, mode, expected, automatic) => {
    const t = await setup({ files: { "/n/big.md": content } });
    await t.docs.openPath("/n/big.md", mode ? { mode } : {});
    expect(t.state.mode).toBe(expected);
    expect(t.state.automaticReader).toBe(automatic);
    expect(t.editor().kind).toBe(expected);
    expect(t.state.split).toBe(mode === "split");
  });

  it("a source view that counts in the background updates the status bar when its count arrives", async () => {
    const made: FakeEditor[] = [];
    let count = 0;
    let counted = false;
    const source: EditorFactory = async (options) =>
      Object.assign(await fakeEditorFactory("source", made)(options), { getWordCount: () => count, wordCountPending: () => !counted });
    const t = await setup({ files: { "/n/long.md": "长文" }, setup: { editors: { source } } });
    const status = document.getElementById("word-count")!;
    // Another document's figure was shown before; neither it nor 0 stands while the count runs.
    status.textContent = "全文 12 字";
    await t.docs.openPath("/n/long.md", { mode: "source" });
    expect(status.hidden).toBe(true);
    count = 4_000_000;
    counted = true;
    made.at(-1)!.options.onWordCount?.(count);
    expect(status.hidden).toBe(false);
    expect(status.textContent).toBe("全文 4000000 字");
  });

  it("keeps what was typed while the editor was being built, and saves it", async () => {
    vi.useFakeTimers();
    const made: FakeEditor[] = [];
    let hold: Promise<void> | null = null;
    let building = false;
    const rich: EditorFactory = async (options) => {
      building = true;
      if (hold) await hold;
      return fakeEditorFactory("rich", made)(options);
    };
    const t = await setup({ files: { "/n/a.md": "A" }, setup: { editors: { rich } } });
    const gate = deferred();
    hold = gate.promise;
    building = false;
    const opening = t.docs.openPath("/n/a.md");
    await vi.advanceTimersByTimeAsync(0);
    expect(building).toBe(true);
    document.getElementById("editor")!.dispatchEvent(new Event("beforeinput"));
    gate.resolve();
    await opening;
    expect(t.state.pending).toBe(true);
    expect(t.chip().text).toBe("正在保存…");
    // What the held keys put into the editor once it showed.
    made.at(-1)!.type("AB");
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.shell.named("write_document").map((c) => c.args[0])).toEqual(["AB"]);
  });

  it("builds the editor while the document's folder is still being opened, and is done once both are", async () => {
    const made: FakeEditor[] = [];
    let building = false;
    const rich: EditorFactory = async (options) => {
      building = true;
      return fakeEditorFactory("rich", made)(options);
    };
    const t = await setup({ files: { "/n/a.md": "A" }, setup: { editors: { rich } } });
    building = false;
    const release = t.shell.hold("set_root");
    let done = false;
    const opening = t.docs.openPath("/n/a.md").then(() => (done = true));
    await until(() => expect(building).toBe(true));
    expect(t.shell.named("set_root").map((c) => c.args)).toEqual([["/n"]]);
    expect(done).toBe(false);
    release();
    await opening;
    expect(t.state.root).toBe("/n");
    expect(t.editor().text).toBe("A");
  });

  it("takes the empty card away once the text is read, while its editor is still being built", async () => {
    const made: FakeEditor[] = [];
    let hold: Promise<void> | null = null;
    const rich: EditorFactory = async (options) => {
      if (hold) await hold;
      return fakeEditorFactory("rich", made)(options);
    };
    // The card shows while the window has no document (see `emptyStateApplies`).
    const card: boolean[] = [];
    let t: Awaited<ReturnType<typeof setup>> | null = null;
    const frame = {
      refreshEmptyState: () => void card.push(t !== null && t.state.doc.path === null),
      hideEmptyState: () => void card.push(false),
    };
    t = await setup({ files: { "/n/a.md": "A" }, setup: { editors: { rich } }, frame });
    const gate = deferred();
    hold = gate.promise;
    card.length = 0;
    const built = made.length;
    const opening = t.docs.openPath("/n/a.md");
    await until(() => expect(card).toEqual([false]));
    expect(made).toHaveLength(built);
    gate.resolve();
    await opening;
    expect(t.editor().text).toBe("A");
  });

  it.each(["rich", "reader"] as const)("names the document in the title and the side list once a long text's first screen shows in %s", async (kind) => {
    const made: FakeEditor[] = [];
    const gate = deferred();
    let shown = false;
    const factory: EditorFactory = async (options) => {
      if (options.content === "B") {
        options.onShown?.();
        shown = true;
        await gate.promise;
      }
      return fakeEditorFactory(kind, made)(options);
    };
    const marked: (string | null)[] = [];
    const sidebar = { markActive: (path: string | null) => void marked.push(path) };
    const t = await setup({ files: { "/n/a.md": "A", "/n/b.md": "B" }, setup: { editors: { rich: kind === "rich" ? factory : fakeEditorFactory("rich", made), reader: factory } }, components: { sidebar } as never });
    await t.docs.openPath("/n/a.md");
    const docName = document.getElementById("doc-name")!;
    expect(docName.textContent).toBe("a.md");
    marked.length = 0;
    t.shell.calls.length = 0;
    const opening = t.docs.openPath("/n/b.md", { mode: kind });
    await until(() => expect(shown).toBe(true));
    expect(docName.textContent).toBe("b.md");
    expect(marked).toEqual(["/n/b.md"]);
    expect(t.shell.named("set_title").map((c) => c.args[0])).toEqual(["b.md - NoteWisp"]);
    // a.md's count is not b.md's.
    const count = document.getElementById("word-count")!;
    expect(count.hidden).toBe(true);
    gate.resolve();
    await opening;
    expect(t.editor().text).toBe("B");
    expect(count.hidden).toBe(false);
  });

  it("tells the AI part each time a new editor is in place, once the page has it", async () => {
    const made: FakeEditor[] = [];
    const seen: (string | null)[] = [];
    let t: Awaited<ReturnType<typeof setup>> | undefined;
    const ai = { editorShown: () => void seen.push(t?.editor()?.text ?? null), dispose() {} };
    t = await setup({ files: { "/n/a.md": "A", "/n/b.md": "B" }, setup: { editors: { rich: fakeEditorFactory("rich", made) } }, components: { ai } });
    seen.length = 0;
    await t.docs.openPath("/n/a.md");
    await t.docs.openPath("/n/b.md");
    expect(seen).toEqual(["A", "B"]);
  });

  it("loads the other views' code once, a while after the first document showed", async () => {
    vi.useFakeTimers();
    const made: FakeEditor[] = [];
    const preloads = { rich: vi.fn(async () => {}), source: vi.fn(async () => {}), reader: vi.fn(async () => {}) };
    const editors = Object.fromEntries(
      (["rich", "source", "reader"] as const).map((kind) => [kind, Object.assign(fakeEditorFactory(kind, made), { preload: preloads[kind] })]),
    );
    const t = await setup({ files: { "/n/a.md": "A", "/n/b.md": "B" }, setup: { editors } });
    await t.docs.openPath("/n/a.md");
    expect(preloads.source).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(PRELOAD_AFTER_MS);
    await t.docs.openPath("/n/b.md");
    await vi.advanceTimersByTimeAsync(PRELOAD_AFTER_MS);
    expect([preloads.rich, preloads.source, preloads.reader].map((f) => f.mock.calls.length)).toEqual([0, 1, 1]);
  });

  it("writes nothing for a change that leaves the text as the file holds it, and writes the next real edit", async () => {
    vi.useFakeTimers();
    const t = await setup({ files: { "/n/a.md": "| a |\n| - |\n" } });
    await t.docs.openPath("/n/a.md");
    const editor = t.editor() as unknown as { type(text: string): void };
    // A table column's width: the document changed, its Markdown did not.
    editor.type("| a |\n| - |\n");
    await vi.advanceTimersByTimeAsync(1500);
    expect(t.shell.named("write_document")).toEqual([]);
    editor.type("| b |\n| - |\n");
    await vi.advanceTimersByTimeAsync(1500);
    expect(t.shell.named("write_document").map((c) => c.args[0])).toEqual(["| b |\n| - |\n"]);
  });

  it("moves the active tab, its title and its path when its folder is renamed", async () => {
    const t = await setup({ files: { "/n/docs/a.md": "A", "/n/other.md": "O" } });
    await t.docs.openPath("/n/docs/a.md");
    await t.docs.openPath("/n/other.md");
    await t.docs.switchToTab(t.state.tabs[0].id);
    t.docs.applyRename("/n/docs", "/n/notes");
    expect(t.state.doc.path).toBe("/n/notes/a.md");
    expect(t.state.tabs.map((tab) => tab.path)).toEqual(["/n/notes/a.md", "/n/other.md"]);
    expect(document.getElementById("doc-name")!.title).toBe("/n/notes/a.md");
  });
});

afterEach(() => {
  vi.useRealTimers();
});
