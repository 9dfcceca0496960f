import { afterEach, describe, expect, it, vi } from "vitest";
import type { DirEntry, PinnedEntry } from "../../src/bridge";
import { createFileSidebar, type FileSidebarOptions } from "../../src/sidebar";
import { createPinOperations } from "../../src/sidebar/pins";
import { createUiState } from "../../src/ui-state";
import { pageStarted, pageStarts } from "../../src/page-start";

const dir = (path: string): DirEntry => ({ name: path.split("/").pop() ?? path, path, isDir: true });
const file = (path: string): DirEntry => ({ name: path.split("/").pop() ?? path, path, isDir: false });
const pin = (path: string, exists = true): PinnedEntry => ({ path, name: path.split("/").pop() ?? "", dir: "~/notes", exists });

function make(tree: Record<string, DirEntry[] | "fail">, extra: Partial<FileSidebarOptions> = {}) {
  document.body.innerHTML = '<aside id="sidebar"><div id="sidebar-body"></div></aside>';
  const container = document.getElementById("sidebar-body") as HTMLElement;
  const listDir = vi.fn(async (path: string) => {
    const entries = tree[path];
    if (entries === undefined || entries === "fail") throw new Error("没有打开这个位置的权限");
    return entries;
  });
  const renamePath = vi.fn(async (path: string, name: string) => path.replace(/[^/]+$/, name));
  const calls: [string, ...unknown[]][] = [];
  const record = (name: string) => (...args: unknown[]) => void calls.push([name, ...args]);
  const options: FileSidebarOptions = {
    container,
    api: { listDir, renamePath },
    revealLabel: "在资源管理器中显示",
    onOpen: record("open"),
    onOpenInNewWindow: record("openInNewWindow"),
    onOpenFolder: record("openFolder"),
    onOpenFile: record("openFile"),
    onOpenFromUrl: record("openFromUrl"),
    onNewDocument: record("newDocument"),
    onRenamed: record("renamed"),
    onError: record("error"),
    onOpenPinned: record("openPinned"),
    onPinFile: record("pinFile"),
    onPinPath: record("pinPath"),
    onUnpinPinned: record("unpin"),
    onRelinkPinned: record("relink"),
    onRevealPinned: record("reveal"),
    ...extra,
  };
  const sidebar = createFileSidebar(options);
  const rows = () => [...container.querySelectorAll<HTMLElement>(".tree-row")].map((r) => `${r.style.paddingLeft} ${r.textContent}`);
  return { sidebar, container, listDir, renamePath, calls, rows };
}

afterEach(() => {
  document.body.innerHTML = "";
});

type Setup = ReturnType<typeof make>;
const rowOf = (path = "/r/a.md") => document.querySelector<HTMLElement>(`.tree-row[data-path="${path}"]`)!;

describe("the side file list", () => {
  it("lists the recent folders and the recent files that are not pinned, without a folder", () => {
    const { sidebar, container } = make({});
    sidebar.setPinned([pin("/n/a.md")]);
    sidebar.setRecent(["/n/a.md", "/n/b.md"], ["/w/proj"]);
    const recent = [...container.querySelectorAll<HTMLElement>(".recent-row")].map((r) => r.dataset.path);
    expect(recent).toEqual(["/w/proj", "/n/b.md"]);
    expect(container.textContent).toContain("打开一个文件夹，就能在这里浏览 Markdown 文档。");
    expect(document.querySelector(".sidebar-pinned")?.textContent).toContain("a.md");
  });

  it("lays nothing out while the page starts, marks the document with the next frame, and slides rows again once started", async () => {
    const reads = [vi.spyOn(HTMLElement.prototype, "offsetTop", "get"), vi.spyOn(Element.prototype, "scrollTop", "get")];
    try {
      pageStarts();
      const { sidebar, container } = make({ "/r": [dir("/r/a"), file("/r/top.md")], "/r/a": [file("/r/a/b.md")] });
      sidebar.setRecent(["/n/x.md"], ["/w"]);
      sidebar.setPinned([pin("/n/p.md")]);
      await sidebar.setRoot("/r");
      await sidebar.setActive("/r/a/b.md");
      expect(reads.map((r) => r.mock.calls.length)).toEqual([0, 0]);
      const highlight = container.querySelector<HTMLElement>(".tree-sel")!;
      await vi.waitFor(() => expect(highlight.style.opacity).toBe("1"));
      expect(container.querySelector(".tree-row.active")?.getAttribute("data-path")).toBe("/r/a/b.md");

      pageStarted();
      await sidebar.setActive("/r/top.md");
      expect(reads.every((r) => r.mock.calls.length > 0)).toBe(true);
    } finally {
      pageStarted();
      for (const r of reads) r.mockRestore();
    }
  });

  it("opens the folders between the root and a deep document, top down, and marks it", async () => {
    const { sidebar, container, listDir, rows } = make({
      "/r": [dir("/r/a"), file("/r/top.md")],
      "/r/a": [dir("/r/a/b"), file("/r/a/notes.txt")],
      "/r/a/b": [file("/r/a/b/deep.md")],
    });
    await sidebar.setRoot("/r");
    await sidebar.setActive("/r/a/b/deep.md");
    expect(listDir.mock.calls.map((c) => c[0])).toEqual(["/r", "/r/a", "/r/a/b"]);
    expect(rows()).toEqual(["8px a", "22px b", "36px deep", "22px notes.txt", "8px top"]);
    expect(container.querySelector(".tree-row.active")?.getAttribute("data-path")).toBe("/r/a/b/deep.md");
    expect(container.querySelectorAll(".chevron.open")).toHaveLength(2);
  });

  it("shows a folder it cannot list as empty, and the empty-folder text only for the root", async () => {
    const { sidebar, container, rows } = make({ "/r": [dir("/r/locked")], "/r/locked": "fail", "/e": [] });
    await sidebar.setRoot("/r");
    (container.querySelector('[data-path="/r/locked"]') as HTMLElement).click();
    await sidebar.settled();
    expect(rows()).toEqual(["8px locked"]);
    expect(container.querySelector(".chevron")?.classList.contains("open")).toBe(true);
    expect(container.querySelector(".sidebar-empty")).toBeNull();
    await sidebar.setRoot("/e");
    expect(container.querySelector(".sidebar-empty")?.textContent).toBe("这个文件夹里还没有 Markdown 文档。");
  });

  it("reloads only the folders it has listed when told of changes", async () => {
    const { sidebar, listDir } = make({ "/r": [dir("/r/a"), dir("/r/never")], "/r/a": [] });
    await sidebar.setRoot("/r");
    await sidebar.setActive("/r/a/x.md");
    listDir.mockClear();
    await sidebar.refreshDirs(["/r/never", "/elsewhere"]);
    expect(listDir).not.toHaveBeenCalled();
    await sidebar.refreshDirs(["/r/a", "/r/never"]);
    expect(listDir.mock.calls).toEqual([["/r/a"]]);
  });

  it("renames inline: Escape and an unchanged name do nothing, a new name renames and reloads, a refusal is told", async () => {
    const { sidebar, container, renamePath, listDir, calls } = make({ "/r": [file("/r/plan.md")] });
    await sidebar.setRoot("/r");
    const field = () => container.querySelector<HTMLInputElement>(".rename-field") as HTMLInputElement;
    const press = (key: string) => field().dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));

    await sidebar.startRename("/r/plan.md");
    expect(field().value).toBe("plan.md");
    press("Escape");
    await sidebar.settled();
    await sidebar.startRename("/r/plan.md");
    press("Enter");
    await sidebar.settled();
    expect(renamePath).not.toHaveBeenCalled();

    listDir.mockClear();
    await sidebar.startRename("/r/plan.md");
    field().value = "  goal.md ";
    press("Enter");
    field()?.dispatchEvent(new FocusEvent("blur")); // only the first ending counts
    await sidebar.settled();
    expect(renamePath.mock.calls).toEqual([["/r/plan.md", "goal.md"]]);
    expect(listDir.mock.calls).toEqual([["/r"]]);
    expect(calls).toContainEqual(["renamed", "/r/plan.md", "/r/goal.md"]);

    renamePath.mockRejectedValueOnce(new Error("已存在同名文件"));
    await sidebar.startRename("/r/plan.md");
    field().value = "other";
    press("Enter");
    await sidebar.settled();
    expect(calls).toContainEqual(["error", "无法重命名：已存在同名文件"]);
    expect(container.querySelector(".rename-field")).toBeNull();
  });

  it("hands the keys back to the document on Enter and Escape, while the rename is still being asked for", async () => {
    const editor = document.createElement("textarea");
    let ended = 0;
    const { sidebar, container, renamePath } = make({ "/r": [file("/r/plan.md")] }, { onRenameEnded: () => ((ended += 1), editor.focus()) });
    document.body.append(editor);
    await sidebar.setRoot("/r");
    let answer!: (path: string) => void;
    renamePath.mockImplementationOnce(() => new Promise<string>((resolve) => (answer = resolve)));
    const field = () => container.querySelector<HTMLInputElement>(".rename-field")!;
    for (const key of ["Escape", "Enter"]) {
      await sidebar.startRename("/r/plan.md");
      field().focus();
      field().value = "goal.md";
      field().dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
      expect(document.activeElement).toBe(editor);
    }
    expect(renamePath).toHaveBeenCalledTimes(1);
    expect(ended).toBe(2);
    answer("/r/goal.md");
    await sidebar.settled();
    expect(document.activeElement).toBe(editor);
  });

  it("renames a pinned file in one field: the tree's row when it shows one, else the pin's", async () => {
    const { sidebar } = make({ "/r": [dir("/r/sub"), file("/r/in.md")], "/r/sub": [file("/r/sub/deep.md")] });
    await sidebar.setRoot("/r");
    sidebar.setPinned([pin("/r/in.md"), pin("/r/sub/deep.md"), pin("/elsewhere/out.md")]);
    const fields = () =>
      [...document.querySelectorAll(".rename-field")].map((f) => (f.closest(".pinned-row") ? "pinned" : "tree") + " " + (f as HTMLInputElement).value);
    for (const [path, where] of [["/r/in.md", "tree"], ["/elsewhere/out.md", "pinned"]]) {
      await sidebar.startRename(path);
      expect(fields()).toEqual([`${where} ${path.split("/").pop()}`]);
      (document.querySelector(".rename-field") as HTMLInputElement).dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
      await sidebar.settled();
    }
    // A file in a folder that is not open is renamed in its pin.
    const collapsed = make({ "/r": [dir("/r/sub")], "/r/sub": [file("/r/sub/deep.md")] });
    await collapsed.sidebar.setRoot("/r");
    collapsed.sidebar.setPinned([pin("/r/sub/deep.md")]);
    await collapsed.sidebar.startRename("/r/sub/deep.md");
    expect(fields()).toEqual(["pinned deep.md"]);
  });

  it("renames a new document in its tree row when the folder's new listing arrives after the rename was asked", async () => {
    const tree: Record<string, DirEntry[]> = { "/r": [file("/r/a.md")] };
    const { sidebar, container, listDir } = make(tree);
    await sidebar.setRoot("/r");
    // The new document, as the documents component makes it: a folder reload, the file made active, the rename.
    tree["/r"] = [file("/r/a.md"), file("/r/未命名.md")];
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    listDir.mockImplementationOnce(async (path: string) => {
      await held;
      return tree[path]!;
    });
    void sidebar.refreshDirs(["/r"]);
    void sidebar.setActive("/r/未命名.md");
    await sidebar.startRename("/r/未命名.md");
    expect(container.querySelector(".rename-field")).toBeNull();
    release();
    await sidebar.settled();
    const field = container.querySelector<HTMLInputElement>(".rename-field");
    expect(field?.closest(".tree-row")?.getAttribute("data-path")).toBe("/r/未命名.md");
    expect(field?.value).toBe("未命名.md");
    expect(document.querySelectorAll(".rename-field")).toHaveLength(1);
  });

  it("marks a pinned file that is gone and asks for its new place when clicked", () => {
    const { sidebar, calls } = make({});
    sidebar.setPinned([pin("/n/gone.md", false), pin("/n/here.md")]);
    const rows = [...document.querySelectorAll<HTMLElement>(".pinned-row")];
    expect(rows[0].classList.contains("missing")).toBe(true);
    expect(rows[0].querySelector(".pinned-dir")?.textContent).toBe("找不到这个文件");
    expect(rows[0].title).toBe("/n/gone.md（找不到这个文件）");
    rows[0].click();
    rows[1].click();
    expect(calls).toEqual([["relink", "/n/gone.md"], ["openPinned", "/n/here.md"]]);
  });
});

describe("a click on a row whose release the row does not get", () => {
  const pointer = (type: string, target: EventTarget, x = 10) =>
    target.dispatchEvent(new MouseEvent(type, { bubbles: true, button: 0, clientX: x, clientY: 10 }));
  // What happens between the press on a.md's row and the release, and where the release lands.
  it.each([
    { name: "the list drawn again, released on the new row", between: (s: Setup) => s.sidebar.setActive("/r/b.md"), on: rowOf, opens: true },
    { name: "the list hidden, released on what took its place", between: async () => {}, on: () => document.body, opens: true },
    { name: "released on the row itself, whose own click follows", between: async () => {}, on: rowOf, click: true, opens: true },
    { name: "moved away before the release", between: async () => {}, on: () => document.body, x: 40, opens: false },
  ])("$name", async ({ between, on, x, click, opens }) => {
    const s = make({ "/r": [file("/r/a.md"), file("/r/b.md")] });
    await s.sidebar.setRoot("/r");
    pointer("pointerdown", rowOf());
    await between(s);
    const target = on();
    pointer("pointerup", target, x);
    if (click) target.click();
    expect(s.calls).toEqual(opens ? [["open", "/r/a.md"]] : []);
  });

  it("leaves a press on a row's own button to the button", () => {
    const { sidebar, calls } = make({});
    sidebar.setPinned([pin("/n/here.md")]);
    pointer("pointerdown", document.querySelector(".pinned-row .pin-remove")!);
    pointer("pointerup", document.body);
    expect(calls).toEqual([]);
  });
});

describe("pin operations", () => {
  function pins(pinned: string[]) {
    const state = createUiState();
    const stored = pinned.map((p) => pin(p));
    const bridge = {
      listPinned: vi.fn(async () => [...stored]),
      pinFile: vi.fn(async (path: string) => {
        if (path.endsWith(".png")) throw new Error("只有 Markdown 和纯文本可以置顶");
        if (!stored.some((e) => e.path === path)) stored.push(pin(path));
        return pin(path);
      }),
      unpinFile: vi.fn(async () => null),
      relinkPinned: vi.fn(async (_from: string, to: string) => pin(to)),
      pickDocuments: vi.fn(async () => [] as string[]),
      setSetting: vi.fn(async () => null),
    };
    const toasts: [string, number | undefined][] = [];
    const shown: PinnedEntry[][] = [];
    const ops = createPinOperations({ bridge, state, toast: (t, ms) => void toasts.push([t, ms]), show: (e) => void shown.push(e) });
    return { ops, bridge, state, toasts, shown };
  }

  it("counts only new pins when several are chosen", async () => {
    const { ops, bridge, toasts, state } = pins(["/n/old.md"]);
    await ops.reloadPinned();
    bridge.pickDocuments.mockResolvedValueOnce(["/n/a.md", "/n/old.md", "/n/b.md"]);
    await ops.pinMany();
    expect(toasts).toEqual([["已置顶 2 个文件", undefined]]);
    expect(state.pinned.map((e) => e.path)).toEqual(["/n/old.md", "/n/a.md", "/n/b.md"]);
  });

  it("explains pinning the first time only, and says why a pin was refused", async () => {
    const { ops, bridge, toasts, state } = pins([]);
    expect(await ops.pinPath("/n/a.md")).toBe(true);
    expect(await ops.pinPath("/n/b.md")).toBe(true);
    expect(await ops.pinPath("/n/c.png")).toBe(false);
    expect(toasts).toEqual([
      ["已置顶。以后打开的就是这份文件，在任何编辑器里的修改都是同一份。", 6000],
      ["已置顶《b.md》", undefined],
      ["无法置顶：只有 Markdown 和纯文本可以置顶", undefined],
    ]);
    expect(bridge.setSetting.mock.calls).toEqual([["pinHintSeen", true]]);
    expect(state.settings.pinHintSeen).toBe(true);
  });

  it("asks for a saved document before pinning it, and names the folder left behind on unpinning", async () => {
    const { ops, toasts, bridge } = pins(["/n/a.md"]);
    await ops.pinCurrent();
    expect(bridge.pinFile).not.toHaveBeenCalled();
    await ops.reloadPinned();
    await ops.unpinPath("/n/a.md");
    expect(toasts.map((t) => t[0])).toEqual(["先把这个文档保存到磁盘，再置顶", "已取消置顶，文件还在 ~/notes"]);
  });
});
