import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import {
  DRAG_REGION_ATTR,
  createFrame,
  dataUrlToFile,
  dropMessage,
  emptyStateApplies,
  moreMenuItems,
  pasteImagesIntoEditor,
  type Frame,
  type WindowApi,
} from "../src/frame";
import { createUiState, type EditorHandle, type UiState } from "../src/ui-state";
import { until } from "./until";

const html = readFileSync(resolve(__dirname, "../index.html"), "utf8");
const skeleton = new DOMParser().parseFromString(html, "text/html");
const parsed = () => skeleton;

function loadSkeleton() {
  document.documentElement.className = "";
  document.documentElement.innerHTML = parsed().documentElement.innerHTML;
}

function fakeWindowApi(maximized = false) {
  let resized: (() => void) | null = null;
  const api = {
    minimize: vi.fn(async () => {}),
    toggleMaximize: vi.fn(async () => {}),
    close: vi.fn(async () => {}),
    isMaximized: vi.fn(async () => maximized),
    isFullscreen: vi.fn(async () => false),
    startDragging: vi.fn(async () => {}),
    onResized: vi.fn(async (cb: () => void) => {
      resized = cb;
      return () => (resized = null);
    }),
    onFocusChanged: vi.fn(async () => () => {}),
  } satisfies WindowApi;
  return {
    api,
    setMaximized(value: boolean) {
      maximized = value;
    },
    resize: () => resized?.(),
  };
}

describe("page skeleton", () => {
  it("is Chinese, titled NoteWisp, with one inline first-paint script before the module", () => {
    const doc = parsed();
    expect(doc.documentElement.lang).toBe("zh-CN");
    expect(doc.title).toBe("NoteWisp");
    const scripts = [...doc.head.querySelectorAll("script")];
    expect(scripts.map((s) => s.type || "inline")).toEqual(["inline", "module"]);
    expect(scripts[0].textContent).toContain('"tolva-theme"');
  });

  it.each([
    // saved value, system prefers dark, resulting theme
    ["dark", false, "dark"],
    ["light", true, "light"],
    [null, true, "dark"],
    [null, false, "light"],
    ["sepia", true, "dark"],
    ["throws", true, "dark"],
  ])("paints first with tolva-theme %j and a dark system %j as %j", (saved, systemDark, theme) => {
    const script = parsed().head.querySelector("script:not([type])")!.textContent!;
    const root = document.createElement("html");
    const storage = {
      getItem: () => {
        if (saved === "throws") throw new Error("storage disabled");
        return saved;
      },
    };
    const matchMedia = (query: string) => ({ matches: systemDark && query === "(prefers-color-scheme: dark)" });
    const run = new Function("localStorage", "window", "matchMedia", "document", script);
    run(storage, { matchMedia }, matchMedia, { documentElement: root });
    expect(root.getAttribute("data-theme")).toBe(theme);
    expect(root.style.colorScheme).toBe(theme);
  });

  it("lays out the regions in document order", () => {
    const ids = [...parsed().body.querySelectorAll("[id]")].map((el) => el.id);
    expect(ids).toEqual([
      "workspace", "sidebar", "sidebar-search", "sidebar-body",
      "topbar", "toggle-sidebar", "tabbar", "tabbar-new", "doc-name", "word-count", "save-status",
      "mode-switch", "exit-focus", "toggle-outline", "open-more", "window-controls", "progress",
      "content", "update-banner", "banner", "findbar", "panes", "source-pane", "rich-pane", "editor",
      "empty-state", "empty-icon", "empty-actions", "empty-recent-label", "empty-recent", "empty-hint",
      "outline", "drop-overlay", "tidy-hint", "toast",
    ]);
    const body = parsed().body;
    expect([...body.children].map((el) => el.id)).toEqual(["workspace", "drop-overlay", "tidy-hint", "toast"]);
    expect([...body.querySelector("#workspace")!.children].map((el) => el.id)).toEqual([
      "sidebar", "topbar", "content", "outline",
    ]);
  });

  it.each([
    ["#sidebar-search", "title", "快速打开"],
    ["#toggle-sidebar", "title", "显示文件列表"],
    ["#toggle-sidebar", "aria-controls", "sidebar"],
    ["#tabbar", "aria-label", "已打开的文档"],
    ["#tabbar-new", "title", "新建标签页"],
    ["#tabbar-new", "class", "icon-button tabbar-new"],
    ["#word-count", "text", "全文 0 字"],
    ["#exit-focus", "text", "退出专注"],
    ["#toggle-outline", "title", "大纲"],
    ["#toggle-outline", "aria-controls", "outline"],
    ["#open-more", "title", "更多"],
    ["#window-controls .minimize", "title", "最小化"],
    ["#window-controls .maximize", "title", "最大化"],
    ["#window-controls .close", "title", "关闭"],
    ["#empty-state h1", "text", "没有打开的文档"],
    ["#empty-state p", "text", "直接开始输入，或者："],
    ["#empty-recent-label", "text", "最近打开"],
    ["#empty-hint button", "text", "浏览全部功能…"],
    ["#tidy-hint .go", "text", "✦一键整理"],
    ["#tidy-hint .go .spark", "text", "✦"],
    ["#tidy-hint .go", "title", "一键整理格式"],
    ["#tidy-hint .close", "text", "×"],
    ["#tidy-hint .close", "title", "这篇文档不再提示"],
    ["#drop-overlay", "aria-hidden", "true"],
  ])("%s has %s %j", (selector, what, expected) => {
    const el = parsed().querySelector(selector)!;
    expect(what === "text" ? el.textContent : el.getAttribute(what)).toBe(expected);
  });

  it("has the four mode buttons with their titles", () => {
    const buttons = [...parsed().querySelectorAll("#mode-switch button")];
    expect(parsed().querySelector("#mode-switch > i.thumb")).not.toBeNull();
    expect(buttons.map((b) => [b.getAttribute("data-mode"), b.textContent, b.getAttribute("title")])).toEqual([
      ["reader", "阅读", "阅读：只读浏览文档"],
      ["rich", "编辑", "编辑：所见即所得，输入 Markdown 立刻排版"],
      ["source", "源码", "源码：直接编辑 Markdown 原文"],
      ["split", "分屏", "分屏：左边源码，右边预览"],
    ]);
  });

  it("starts with the right things hidden, inert and marked for dragging", () => {
    const doc = parsed();
    const hidden = [...doc.querySelectorAll("[hidden]")].map((el) => el.id);
    expect(hidden).toEqual([
      "sidebar", "tabbar", "save-status", "window-controls", "update-banner", "banner", "findbar",
      "source-pane", "empty-state", "outline", "drop-overlay", "tidy-hint",
    ]);
    expect([...doc.querySelectorAll("[inert]")].map((el) => el.id)).toEqual(["sidebar", "outline"]);
    const marked = [...doc.querySelectorAll(`[${DRAG_REGION_ATTR}]`)].map((el) => el.id || el.className);
    expect(marked).toEqual(["sidebar-top", "topbar", "topbar-left", "doc-title", "doc-name", "word-count", "actions"]);
    // Nothing clickable carries the mark.
    expect(doc.querySelectorAll(`button[${DRAG_REGION_ATTR}]`)).toHaveLength(0);
  });
});

describe("frame", () => {
  let state: UiState;
  let frame: Frame;
  let win: ReturnType<typeof fakeWindowApi>;
  let run: ReturnType<typeof vi.fn<(id: string) => void>>;
  let openFile: ReturnType<typeof vi.fn<(path: string) => void>>;

  const make = (options: { maximized?: boolean; icons?: boolean } = {}) => {
    win = fakeWindowApi(options.maximized);
    frame = createFrame({
      doc: document,
      state,
      windowApi: win.api,
      runCommand: run,
      describeCommand: (id) => ({ title: `title:${id}`, keys: id === "save" ? "Mod+S" : undefined }),
      icon: options.icons ? (name) => `<svg data-icon="${name}"></svg>` : undefined,
      openFile,
    });
    return frame;
  };

  beforeEach(() => {
    loadSkeleton();
    state = createUiState();
    run = vi.fn<(id: string) => void>();
    openFile = vi.fn<(path: string) => void>();
  });

  afterEach(() => {
    frame?.dispose();
    document.querySelectorAll(".popup-menu").forEach((m) => m.remove());
  });

  const mouse = (target: Element, type: string, init: MouseEventInit = {}) =>
    target.dispatchEvent(new MouseEvent(type, { bubbles: true, button: 0, detail: 1, ...init }));

  describe("drag regions", () => {
    it("start a window move on a press exactly on a marked element", () => {
      make().installDragRegions();
      for (const selector of ["#topbar", ".topbar-left", ".doc-title", "#doc-name", "#word-count", ".actions", ".sidebar-top"]) {
        mouse(document.querySelector(selector)!, "mousedown");
      }
      expect(win.api.startDragging).toHaveBeenCalledTimes(7);
    });

    it("leave buttons, their icons, other buttons and unmarked parts clickable", () => {
      make({ icons: true }).installDragRegions();
      frame.decorateTopbar();
      mouse(document.getElementById("open-more")!, "mousedown");
      mouse(document.querySelector("#toggle-sidebar svg")!, "mousedown");
      mouse(document.querySelector("#mode-switch")!, "mousedown");
      mouse(document.querySelector("#topbar")!, "mousedown", { button: 2 });
      // The second press of a double-click must not start another move.
      mouse(document.querySelector("#topbar")!, "mousedown", { detail: 2 });
      expect(win.api.startDragging).not.toHaveBeenCalled();
    });

    it("toggle maximise on a double-click of the region, not of its buttons", () => {
      make().installDragRegions();
      mouse(document.querySelector(".doc-title")!, "dblclick");
      mouse(document.getElementById("toggle-outline")!, "dblclick");
      expect(win.api.toggleMaximize).toHaveBeenCalledTimes(1);
    });
  });

  describe("top bar", () => {
    it("gets icons, the quick-open title and its commands", () => {
      make({ icons: true }).decorateTopbar();
      expect(document.querySelector("#sidebar-search")!.getAttribute("title")).toBe("快速打开（Ctrl+P）");
      const icon = (id: string) => document.querySelector(`#${id} svg`)?.getAttribute("data-icon");
      expect(["toggle-sidebar", "sidebar-search", "toggle-outline", "open-more", "empty-icon"].map(icon)).toEqual([
        "sidebar", "search", "outline", "more", "file",
      ]);
      for (const id of ["toggle-sidebar", "sidebar-search", "toggle-outline"]) document.getElementById(id)!.click();
      expect(run.mock.calls.map((c) => c[0])).toEqual(["toggle-sidebar", "quick-open", "toggle-outline"]);
      document.getElementById("open-more")!.click();
      expect(document.querySelector(".popup-menu")).not.toBeNull();
    });
  });

  describe("window controls", () => {
    it("show, reflect the maximised state after every resize, and send the window operations", async () => {
      make({ maximized: true, icons: true });
      await frame.installWindowControls();
      const controls = document.getElementById("window-controls")!;
      const max = controls.querySelector<HTMLElement>(".maximize")!;
      expect(controls.hidden).toBe(false);
      await until(() => expect(max.title).toBe("还原"));
      expect(max.querySelector("svg")!.dataset.icon).toBe("restore");
      expect(controls.querySelector(".minimize svg")!.getAttribute("data-icon")).toBe("minimize");
      expect(controls.querySelector(".close svg")!.getAttribute("data-icon")).toBe("closeWindow");

      win.setMaximized(false);
      win.resize();
      await until(() => expect(max.title).toBe("最大化"));
      expect(max.getAttribute("aria-label")).toBe("最大化");
      expect(max.querySelector("svg")!.dataset.icon).toBe("maximize");

      controls.querySelector<HTMLElement>(".minimize")!.click();
      max.click();
      controls.querySelector<HTMLElement>(".close")!.click();
      expect(win.api.minimize).toHaveBeenCalledTimes(1);
      expect(win.api.toggleMaximize).toHaveBeenCalledTimes(1);
      expect(win.api.close).toHaveBeenCalledTimes(1);
    });

    it("do not hold the start back until the shell says whether the window is maximised", async () => {
      make({ maximized: true, icons: true });
      let answer!: (maximized: boolean) => void;
      win.api.isMaximized.mockImplementationOnce(() => new Promise<boolean>((resolve) => (answer = resolve)));
      const installed = await Promise.race([frame.installWindowControls().then(() => "installed"), new Promise((r) => setTimeout(() => r("waiting"), 100))]);
      expect(installed).toBe("installed");
      const max = document.querySelector<HTMLElement>("#window-controls .maximize")!;
      expect(max.title).toBe("最大化");
      expect(max.querySelector("svg")!.dataset.icon).toBe("maximize");
      answer(true);
      await until(() => expect(max.title).toBe("还原"));
      expect(max.querySelector("svg")!.dataset.icon).toBe("restore");
    });
  });

  describe("more menu", () => {
    const describeAll = (id: string) => ({ title: id, keys: id === "close" ? "Mod+W" : undefined });
    const labels = (entries: ReturnType<typeof moreMenuItems>) =>
      entries.map((e) => (e === "separator" ? "|" : e.checked === undefined ? e.label : `${e.label}${e.checked ? "✓" : "□"}`));

    it("lists the commands in order with key labels, pins only with a path", () => {
      const entries = moreMenuItems(state, describeAll, run);
      expect(labels(entries)).toEqual([
        "new-tab", "new-window", "open-file", "open-source-file", "open-folder", "open-from-url", "quick-open", "|",
        "save", "save-as", "restore-history", "rename", "close", "|",
        "find", "replace", "tidy", "|",
        "toggle-source□", "toggle-split□", "toggle-focus□", "|",
        "导出…", "|",
        "reveal", "|",
        "命令面板…", "help", "changelog", "check-update", "settings",
      ]);
      const hint = (label: string) => entries.find((e) => e !== "separator" && e.label === label) as { hint: string };
      expect(hint("close").hint).toBe("Ctrl+W");
      expect(hint("命令面板…").hint).toBe("Ctrl+K");
      expect(hint("导出…").hint).toBe("");
    });

    it("leaves out the export entry while nothing can export, without a doubled separator", () => {
      const entries = labels(moreMenuItems(state, describeAll, run, (id) => id !== "export"));
      expect(entries).not.toContain("导出…");
      expect(entries.slice(entries.indexOf("toggle-focus□"), entries.indexOf("reveal") + 1)).toEqual(["toggle-focus□", "|", "reveal"]);
    });

    it.each([
      ["source mode", { mode: "source" as const }, ["toggle-source✓", "toggle-split□", "toggle-focus□"]],
      ["split", { mode: "source" as const, split: true }, ["toggle-source□", "toggle-split✓", "toggle-focus□"]],
      ["focus", { focus: true }, ["toggle-source□", "toggle-split□", "toggle-focus✓"]],
    ])("checks the view entries in %s", (_name, patch, expected) => {
      Object.assign(state, patch);
      expect(labels(moreMenuItems(state, describeAll, run)).filter((l) => l.startsWith("toggle-"))).toEqual(expected);
    });

    it.each([
      ["an unpinned file", "/notes/a.md", "pin-file"],
      ["a pinned file", "/notes/b.md", "unpin-file"],
    ])("offers one pin entry for %s", (_name, path, entry) => {
      state.doc.path = path;
      state.pinned = [{ path: "/notes/b.md", name: "b.md", dir: "~/notes", exists: true }];
      const shown = labels(moreMenuItems(state, describeAll, run));
      expect(shown.slice(shown.indexOf("reveal"), shown.indexOf("reveal") + 3)).toEqual(["reveal", entry, "|"]);
    });

    it("runs the chosen command, including the fixed entries", () => {
      const entries = moreMenuItems(state, describeAll, run);
      for (const label of ["save", "导出…", "命令面板…"]) {
        (entries.find((e) => e !== "separator" && e.label === label) as { run(): void }).run();
      }
      expect(run.mock.calls.map((c) => c[0])).toEqual(["save", "export", "command-palette"]);
    });

    it("leaves out commands the table does not know without stray separators", () => {
      const only = new Set(["save", "help"]);
      const entries = moreMenuItems(state, (id) => (only.has(id) ? { title: id } : undefined), run);
      expect(labels(entries)).toEqual(["save", "|", "导出…", "|", "命令面板…", "help"]);
    });

    it("opens under the more button with the command titles", () => {
      make().openMoreMenu();
      const first = document.querySelector(".popup-menu button.item")!;
      expect(first.querySelector(".label")!.textContent).toBe("title:new-tab");
    });
  });

  describe("empty state", () => {
    const rich = (empty: boolean): EditorHandle => ({ kind: "rich", isEmpty: () => empty, focus: () => {} });

    it.each([
      ["nothing mounted yet", {}, true],
      ["an empty rich editor", { editor: rich(true) }, true],
      ["a rich editor with text", { editor: rich(false) }, false],
      ["an empty source editor", { editor: { kind: "source", focus() {} } as EditorHandle }, false],
      ["an open file", { editor: rich(true), doc: { path: "/a.md", draftId: null, raw: "", snapshot: null, saved: null } }, false],
      ["draft content", { editor: rich(true), hasDraftContent: true }, false],
      ["pending edits", { editor: rich(true), pending: true }, false],
      ["the reader chosen before a mount", { mode: "reader" as const }, false],
    ])("applies with %s: %j", (_name, patch, expected) => {
      Object.assign(state, patch);
      expect(emptyStateApplies(state)).toBe(expected);
    });

    it("shows the two actions and up to five recent files that are not pinned", () => {
      state.recentFiles = ["/n/1.md", "/n/pinned.md", "/n/2.md", "/w/3.md", "/n/4.md", "/n/5.md", "/n/6.md"];
      state.pinned = [{ path: "/n/pinned.md", name: "pinned.md", dir: "/n", exists: true }];
      make({ icons: true }).refreshEmptyState();
      expect(document.getElementById("empty-state")!.hidden).toBe(false);
      expect(document.body.classList.contains("empty")).toBe(true);
      const rows = (id: string) =>
        [...document.querySelectorAll(`#${id} .empty-row`)].map((r) => [
          r.querySelector(".icon svg")?.getAttribute("data-icon"),
          r.querySelector(".label")!.textContent,
          r.querySelector(".hint")!.textContent,
        ]);
      expect(rows("empty-actions")).toEqual([
        ["folder", "打开文件夹…", "Ctrl+Shift+O"],
        ["download", "从链接打开…", "GitHub · X"],
      ]);
      expect(rows("empty-recent")).toEqual([
        ["clock", "1.md", "n"],
        ["clock", "2.md", "n"],
        ["clock", "3.md", "w"],
        ["clock", "4.md", "n"],
        ["clock", "5.md", "n"],
      ]);
      expect(document.getElementById("empty-recent-label")!.hidden).toBe(false);

      document.querySelectorAll<HTMLElement>("#empty-actions .empty-row").forEach((r) => r.click());
      document.querySelector<HTMLElement>("#empty-recent .empty-row")!.click();
      expect(run.mock.calls.map((c) => c[0])).toEqual(["open-folder", "open-from-url"]);
      expect(openFile).toHaveBeenCalledWith("/n/1.md");
    });

    it("hides the recent label without recent files, and the card once a document is open", () => {
      make().refreshEmptyState();
      expect(document.getElementById("empty-recent-label")!.hidden).toBe(true);
      state.doc.path = "/a.md";
      frame.refreshEmptyState();
      expect(document.getElementById("empty-state")!.hidden).toBe(true);
      expect(document.body.classList.contains("empty")).toBe(false);
    });

    it("shows file names as text", () => {
      state.recentFiles = ["/n/<b>x</b>.md"];
      make().refreshEmptyState();
      expect(document.querySelector("#empty-recent b")).toBeNull();
    });

    it("gets its hint and the palette button", () => {
      make().setEmptyHint();
      expect(document.querySelector("#empty-hint .keys")!.textContent).toBe("Ctrl+K 命令面板 · Ctrl+P 快速打开");
      document.querySelector<HTMLElement>("#empty-hint button")!.click();
      expect(run).toHaveBeenCalledWith("command-palette");
    });
  });

  describe("drop overlay", () => {
    it.each([
      [{ files: 2, folders: 1 }, "rich", "松开打开文件和文件夹", false],
      [{ files: 0, folders: 1, images: 0 }, "rich", "松开打开文件夹", false],
      [{ files: 1, folders: 0, images: 0 }, "source", "松开打开文档", false],
      [{ files: 0, folders: 0, images: 2 }, "rich", "松开插入图片", false],
      [{ files: 0, folders: 0, images: 2 }, "source", "请拖入 Markdown、纯文本文件或文件夹", true],
      [{ images: 1 }, "reader", "请拖入 Markdown、纯文本文件或文件夹", true],
      [{ generic: true }, "reader", "松开打开文件或文件夹", false],
      [{ files: 0, folders: 0, images: 0 }, "rich", "请拖入 Markdown、纯文本文件或文件夹", true],
      [null, "rich", "", false],
    ])("%j in %s mode reads %j (unsupported: %j)", (dropState, mode, message, unsupported) => {
      expect(dropMessage(dropState, mode)).toEqual({ message, unsupported });
    });

    const drag = (target: Element, type: string, items: { kind: string; type: string }[], extra: object = {}) => {
      const event = new Event(type, { bubbles: true, cancelable: true });
      Object.defineProperty(event, "dataTransfer", { value: { types: items.length ? ["Files"] : ["text/plain"], items } });
      for (const [k, v] of Object.entries(extra)) Object.defineProperty(event, k, { value: v });
      target.dispatchEvent(event);
      return event;
    };
    const png = { kind: "file", type: "image/png" };
    const md = { kind: "file", type: "text/markdown" };
    const overlay = () => document.getElementById("drop-overlay")!;
    const message = () => overlay().querySelector(".drop-message")!.textContent;

    it("follows the page's own drags: images over the rich editor, the top bar, and in source mode", () => {
      make().installPageDrag();
      const editor = document.getElementById("editor")!;
      const topbar = document.getElementById("topbar")!;

      drag(topbar, "dragenter", [png, png]);
      expect([overlay().hidden, message(), overlay().classList.contains("unsupported")]).toEqual([false, "松开插入图片", false]);
      drag(editor, "dragenter", [png, png]);
      expect(overlay().hidden).toBe(true);

      state.mode = "source";
      drag(document.getElementById("source-pane")!, "dragenter", [png, png]);
      expect([overlay().hidden, message(), overlay().classList.contains("unsupported")]).toEqual([
        false, "请拖入 Markdown、纯文本文件或文件夹", true,
      ]);

      drag(editor, "dragenter", [md, png]);
      expect([message(), overlay().classList.contains("unsupported")]).toEqual(["松开打开文件或文件夹", false]);
    });

    it("ignores drags without files and hides when the drag leaves the window or drops", () => {
      make().installPageDrag();
      const topbar = document.getElementById("topbar")!;
      drag(topbar, "dragenter", []);
      expect(overlay().hidden).toBe(true);

      drag(topbar, "dragenter", [md]);
      drag(topbar, "dragleave", [md], { relatedTarget: document.getElementById("content") });
      expect(overlay().hidden).toBe(false);
      drag(topbar, "dragleave", [md], { relatedTarget: null });
      expect(overlay().hidden).toBe(true);

      drag(topbar, "dragenter", [md]);
      window.dispatchEvent(new Event("blur"));
      expect(overlay().hidden).toBe(true);

      drag(topbar, "dragenter", [md]);
      const drop = drag(topbar, "drop", [md]);
      expect(overlay().hidden).toBe(true);
      expect(drop.defaultPrevented).toBe(true);
      expect(drag(topbar, "dragover", [md]).defaultPrevented).toBe(true);
    });

    it("leaves image drops on the rich editor to the editor", () => {
      make().installPageDrag();
      expect(drag(document.getElementById("editor")!, "drop", [png]).defaultPrevented).toBe(false);
      expect(drag(document.getElementById("editor")!, "drop", [md]).defaultPrevented).toBe(true);
    });

    it("shows the shell's hover state and hides on null", () => {
      make().showDrop({ files: 1, folders: 1, images: 0 });
      expect([overlay().hidden, message()]).toEqual([false, "松开打开文件和文件夹"]);
      frame.showDrop(null);
      expect(overlay().hidden).toBe(true);
    });
  });
});

describe("dropped images", () => {
  class FakeTransfer {
    files: File[] = [];
    items = { add: (file: File) => this.files.push(file) };
  }

  afterEach(() => vi.unstubAllGlobals());

  it("decodes a data URL into a named, typed file", async () => {
    const file = dataUrlToFile("data:image/png;base64,iVBORw0K", "截图.png");
    expect([file.name, file.type, file.size]).toEqual(["截图.png", "image/png", 6]);
    expect([...new Uint8Array(await file.arrayBuffer())]).toEqual([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a]);
    expect(dataUrlToFile("data:image/jpeg;base64,", "").name).toBe("图片.png");
  });

  it("pastes them into an editable rich editor as one bubbling, cancelable paste", () => {
    vi.stubGlobal("DataTransfer", FakeTransfer);
    const host = document.createElement("div");
    const dom = document.createElement("div");
    host.append(dom);
    const seen: Event[] = [];
    host.addEventListener("paste", (e) => seen.push(e));
    const focus = vi.fn();
    const editor: EditorHandle = { kind: "rich", view: { editable: true, dom }, focus };
    const sent = pasteImagesIntoEditor(editor, [
      { data: "data:image/png;base64,AAAA", name: "a.png" },
      { data: "data:image/gif;base64,AAAA", name: "" },
    ]);
    expect(sent).toBe(true);
    expect(focus).toHaveBeenCalled();
    expect(seen).toHaveLength(1);
    expect(seen[0].cancelable).toBe(true);
    const files = (seen[0] as ClipboardEvent & { clipboardData: FakeTransfer }).clipboardData.files;
    expect(files.map((f) => [f.name, f.type])).toEqual([
      ["a.png", "image/png"],
      ["图片.png", "image/gif"],
    ]);
  });

  it("sends nothing to a read-only editor", () => {
    vi.stubGlobal("DataTransfer", FakeTransfer);
    const dom = document.createElement("div");
    const paste = vi.fn();
    dom.addEventListener("paste", paste);
    const editor: EditorHandle = { kind: "rich", view: { editable: false, dom }, focus: () => {} };
    expect(pasteImagesIntoEditor(editor, [{ data: "data:image/png;base64,AAAA", name: "a.png" }])).toBe(false);
    expect(paste).not.toHaveBeenCalled();
  });
});
