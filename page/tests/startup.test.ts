import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import type { ShellBridge, WindowInitPayload } from "../src/bridge";
import type { WindowApi } from "../src/frame";
import type { DocumentsPart, PageHandle, PageParts } from "../src/main";
import type { EditorHandle } from "../src/ui-state";
import { until } from "./until";

const html = readFileSync(resolve(__dirname, "../index.html"), "utf8");

function loadSkeleton() {
  document.documentElement.className = "";
  document.documentElement.innerHTML = new DOMParser().parseFromString(html, "text/html").documentElement.innerHTML;
}

function payload(patch: Partial<WindowInitPayload> = {}): WindowInitPayload {
  return {
    startup: { kind: "empty" },
    queuedPaths: [],
    settings: {},
    recentFiles: [],
    recentFolders: [],
    pinnedFiles: [],
    platform: "linux",
    ...patch,
  };
}

/** A shell that records the order of what the page asks and can send events. */
function fakeShell(init: WindowInitPayload | (() => Promise<WindowInitPayload>)) {
  const log: string[] = [];
  const handlers = new Map<string, (payload: unknown) => void>();
  const resized: (() => void)[] = [];
  let focusChanged: ((focused: boolean) => void) | null = null;
  let maximized = false;
  let fullscreen = false;
  // How the skeleton's frame stood when the page asked what the window is for.
  const atInit: { frame?: string } = {};
  const bridge = {
    // A subscription goes live a moment after it is asked for, as over the real channel.
    on: vi.fn(async (name: string, handler: (payload: unknown) => void) => {
      handlers.set(name, handler);
      await new Promise((r) => setTimeout(r, 0));
      log.push(`on ${name}`);
      return () => handlers.delete(name);
    }),
    init: vi.fn(async () => {
      log.push("window_init");
      atInit.frame = document.getElementById("workspace")?.style.display;
      return typeof init === "function" ? init() : init;
    }),
    activateTab: vi.fn(async (id: string) => {
      log.push(`activate_tab ${id}`);
      return null;
    }),
    setSetting: vi.fn(async () => null),
  };
  const windowApi = {
    minimize: vi.fn(async () => {}),
    toggleMaximize: vi.fn(async () => {}),
    close: vi.fn(async () => {}),
    isMaximized: vi.fn(async () => maximized),
    isFullscreen: vi.fn(async () => fullscreen),
    startDragging: vi.fn(async () => {}),
    onResized: vi.fn(async (cb: () => void) => {
      resized.push(cb);
      return () => {};
    }),
    onFocusChanged: vi.fn(async (cb: (focused: boolean) => void) => {
      focusChanged = cb;
      return () => {};
    }),
  } satisfies WindowApi;
  return {
    log,
    atInit,
    bridge: bridge as unknown as ShellBridge & typeof bridge,
    windowApi,
    emit: (name: string, value: unknown) => {
      const handler = handlers.get(name);
      if (!handler) throw new Error(`nothing listens to ${name}`);
      handler(value);
    },
    resize: (full: boolean, max = maximized) => {
      fullscreen = full;
      maximized = max;
      resized.forEach((cb) => cb());
    },
    focus: (focused: boolean) => focusChanged?.(focused),
  };
}

// The page module starts itself on import with the shell's own bridge and
// window API; here both are fakes whose answers each test sets.
const shell = vi.hoisted(() => ({ current: null as null | { bridge: unknown; windowApi: unknown } }));
vi.mock("../src/bridge", () => ({
  get bridge() {
    return shell.current!.bridge;
  },
}));
vi.mock("../src/shell-api", () => ({
  get shellApi() {
    return shell.current!.windowApi;
  },
}));
// The kit needs layout that jsdom lacks; the page falls back to its plain
// editor without a rich one, which is all these tests look at.
vi.mock("../src/editor/rich-editor", () => ({ richEditorFactory: undefined, richEditorParts: {} }));
vi.mock("../src/editor/lazy", () => ({}));
vi.mock("../src/editor/plugins", () => ({}));

async function importPage(platform: string) {
  loadSkeleton();
  const fake = fakeShell(payload({ platform }));
  shell.current = fake;
  vi.resetModules();
  const main = await import("../src/main");
  await main.page.started;
  return { main, fake };
}

describe("the page module on start", () => {
  let page: PageHandle | undefined;
  afterEach(() => page?.dispose());

  it.each([
    ["linux", false],
    ["windows", false],
    ["macos", true],
  ])("on %s marks the root and shows window controls unless macOS", async (platform, controlsHidden) => {
    const { main, fake } = await importPage(platform);
    page = main.page;
    expect(document.documentElement.classList.contains(platform)).toBe(true);
    expect(document.getElementById("window-controls")!.hidden).toBe(controlsHidden);
    expect(fake.windowApi.isMaximized).toHaveBeenCalledTimes(controlsHidden ? 0 : 1);
  });

  it("has every shell event subscription live before asking window_init, and shows the empty card after", async () => {
    const { main, fake } = await importPage("linux");
    page = main.page;
    const init = fake.log.indexOf("window_init");
    const subscribed = fake.log.slice(0, init).map((l) => l.replace(/^on /, "")).sort();
    expect(subscribed).toEqual(
      ["close-requested", "file-drop-hover", "file-drop-images", "file-drop-unsupported", "fs-changed", "menu", "open-path", "open-paths", "path-renamed", "update-available", "update-progress"],
    );
    expect(fake.windowApi.onFocusChanged.mock.invocationCallOrder[0]).toBeLessThan(fake.bridge.init.mock.invocationCallOrder[0]);
    expect(fake.log.slice(init)).toEqual(["window_init", `activate_tab ${main.page.state.tabs[0].id}`]);
    expect(document.getElementById("empty-state")!.hidden).toBe(false);
    expect(document.body.classList.contains("empty")).toBe(true);
    // The skeleton's frame stays out of the engine's layouts (and the frames it draws while the page waits on
    // the shell) until the page has built it, and the page brings it in.
    expect(new DOMParser().parseFromString(html, "text/html").getElementById("workspace")!.style.display).toBe("none");
    expect(fake.atInit.frame).toBe("none");
    expect(document.getElementById("workspace")!.style.display).toBe("");
    expect(document.querySelector("#empty-hint .keys")!.textContent).toBe("Ctrl+K 命令面板 · Ctrl+P 快速打开");
    // Development builds (the test run is one) expose the state for debugging.
    expect(window.__tolvaDebug).toBe(main.page.state);
  });
});

describe("startPage", () => {
  let startPage: typeof import("../src/main").startPage;
  let pageStarting: typeof import("../src/page-start").pageStarting;
  let page: PageHandle;

  beforeAll(async () => {
    // Importing the module starts the page once; that start is taken down again.
    const { main } = await importPage("linux");
    main.page.dispose();
    startPage = main.startPage;
    // The same module the page imported.
    pageStarting = (await import("../src/page-start")).pageStarting;
  });

  beforeEach(() => loadSkeleton());

  afterEach(() => {
    page?.dispose();
    vi.useRealTimers();
  });

  /** Documents that mount a fake editor and record what the page asks of them. */
  function fakeDocuments(calls: string[], over: Partial<DocumentsPart> = {}) {
    const factory = ({ state }: { state: PageHandle["state"] }): DocumentsPart => ({
      openPath: async (path, options) => {
        calls.push(`open ${path}${options?.mode ? ` ${options.mode}` : ""}`);
        await new Promise((r) => setTimeout(r, 0));
        calls.push(`opened ${path}`);
      },
      openFolder: async (folder) => void calls.push(`folder ${folder}`),
      chooseFolder: async (folder) => void calls.push(`choose ${folder}`),
      switchToTab: async (id) => void calls.push(`switch ${id}`),
      mountEditor: async (content) => {
        calls.push(`mount ${JSON.stringify(content)}`);
        const editor: EditorHandle = { kind: "rich", isEmpty: () => content === "", focus: () => calls.push("focus") };
        state.editor = editor;
      },
      runTabOperation: async (op) => {
        calls.push("queued");
        return op();
      },
      updateTitle: () => calls.push("title"),
      syncTabs: () => calls.push("tabs"),
      updateCloseGuard: () => calls.push("guard"),
      setSaveStatus: (status) => void calls.push(`status ${status}`),
      saveNow: () => calls.push("save now"),
      flushSave: async () => void calls.push("flush"),
      rememberCurrentPosition: () => calls.push("remember"),
      onFsChanged: (p) => calls.push(`fs ${JSON.stringify(p)}`),
      onCloseRequested: async (p) => void calls.push(`close ${JSON.stringify(p)}`),
      ...over,
    });
    return factory;
  }

  it("creates the components in their order with the page context, before window_init", async () => {
    const fake = fakeShell(payload());
    const order: string[] = [];
    const part = (name: string) => (ctx: { state: unknown; elements: unknown; bridge: unknown }) => {
      order.push(name);
      expect(ctx.state).toBeTruthy();
      expect(ctx.bridge).toBe(fake.bridge);
      return {};
    };
    const parts: PageParts = {
      theme: { start: () => order.push("theme"), adopt: (v) => order.push(`adopt ${String(v)}`) },
      documents: (ctx) => (order.push("documents"), fakeDocuments([])(ctx)),
      commands: () => {
        order.push("commands");
        return { run: () => {}, describe: () => undefined, installShortcuts: () => order.push("shortcuts") };
      },
      sidebar: part("sidebar"),
      outline: part("outline"),
      tabbar: part("tabbar"),
      layout: (ctx) => {
        order.push("layout");
        expect(typeof ctx.onPersistFailed).toBe("function");
        return { applyPanelClasses: () => order.push("panels"), setFocusMode: () => {} };
      },
      findbar: (ctx) => (part("findbar")(ctx), { open: false, close: () => {} }),
      caret: part("caret"),
      update: (ctx) => (part("update")(ctx), { recheck: () => {} }),
    };
    page = startPage({ bridge: fake.bridge, windowApi: fake.windowApi, parts });
    expect(order).toEqual(["theme", "documents", "commands", "sidebar", "outline", "tabbar", "layout", "findbar", "caret", "update"]);
    expect(fake.bridge.init).not.toHaveBeenCalled();
    await page.started;
    expect(order.slice(10)).toEqual(["shortcuts", "adopt undefined", "panels"]);
  });

  it("overlays the shell's settings on the defaults and hands them to the later parts", async () => {
    const fake = fakeShell(payload({ settings: { outline: true, theme: "dark", tableWidths: { a: [[1]] } } }));
    const adopted = vi.fn();
    const widths = vi.fn();
    const hints = vi.fn();
    page = startPage({
      bridge: fake.bridge,
      windowApi: fake.windowApi,
      parts: { theme: { start: () => {}, adopt: adopted }, tableWidths: { start: widths }, hints: { start: hints } },
    });
    await page.started;
    expect(page.state.settings).toEqual({ sidebar: true, outline: true, theme: "dark", tableWidths: { a: [[1]] } });
    expect(adopted).toHaveBeenCalledWith("dark");
    expect(widths).toHaveBeenCalledWith({ a: [[1]] });
    const given = hints.mock.calls[0][0];
    expect(given.settings).toBe(page.state.settings);
    await given.setSetting("hintSavedSeen", true);
    expect(fake.bridge.setSetting).toHaveBeenCalledWith("hintSavedSeen", true);
  });

  it("restores a draft once: its text, the draft status and the toast, without a second empty editor", async () => {
    const calls: string[] = [];
    const fake = fakeShell(payload({ startup: { kind: "draft", id: "d-7", content: "# 草稿" } }));
    page = startPage({ bridge: fake.bridge, windowApi: fake.windowApi, parts: { documents: fakeDocuments(calls) } });
    await page.started;
    expect(calls.filter((c) => c.startsWith("mount"))).toEqual(['mount "# 草稿"']);
    expect(calls).toContain("status draft");
    expect(page.state.doc.draftId).toBe("d-7");
    expect(page.state.hasDraftContent).toBe(true);
    // The restored text is what a later save compares against.
    expect(page.state.doc.saved).toBe("# 草稿");
    expect(document.getElementById("toast")!.textContent).toBe("已恢复上次未保存的草稿");
    expect(calls).toEqual(['mount "# 草稿"', "status draft", "title", "tabs", "guard", "focus"]);
  });

  it("opens the start-up file, then each queued path in order, one after another", async () => {
    const calls: string[] = [];
    const fake = fakeShell(
      payload({ startup: { kind: "file", path: "/n/a.md", mode: "source" }, queuedPaths: ["/n/b.md", "/n/c.md", "/n/d.md"] }),
    );
    page = startPage({ bridge: fake.bridge, windowApi: fake.windowApi, parts: { documents: fakeDocuments(calls) } });
    await page.started;
    expect(calls.filter((c) => c.startsWith("open"))).toEqual([
      "open /n/a.md source", "opened /n/a.md",
      "open /n/b.md", "opened /n/b.md",
      "open /n/c.md", "opened /n/c.md",
      "open /n/d.md", "opened /n/d.md",
    ]);
    // Nothing was mounted by the fake opens, so the empty document follows them.
    expect(calls.slice(-5)).toEqual(['mount ""', "title", "tabs", "guard", "focus"]);
  });

  it("leaves the focus where the user put it while the start-up document opened", async () => {
    const calls: string[] = [];
    const fake = fakeShell(payload({ startup: { kind: "file", path: "/n/a.md" } }));
    const field = document.createElement("input");
    const documents = fakeDocuments(calls, {
      openPath: async () => {
        // The find bar opened and typed into before the long document is all in.
        document.body.append(field);
        field.focus();
        await new Promise((r) => setTimeout(r, 0));
      },
    });
    page = startPage({ bridge: fake.bridge, windowApi: fake.windowApi, parts: { documents } });
    await page.started;
    expect(calls).toContain('mount ""');
    expect(calls).not.toContain("focus");
    expect(document.activeElement).toBe(field);
    field.remove();
  });

  it("opens a start-up folder and keeps going when opening fails", async () => {
    const calls: string[] = [];
    const fake = fakeShell(payload({ startup: { kind: "folder", path: "/n" }, queuedPaths: ["/n/x.md"] }));
    const documents = fakeDocuments(calls, {
      openFolder: async () => {
        calls.push("folder failed");
        throw "denied";
      },
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    page = startPage({ bridge: fake.bridge, windowApi: fake.windowApi, parts: { documents } });
    await page.started;
    error.mockRestore();
    expect(calls.filter((c) => /^(folder|open )/.test(c))).toEqual(["folder failed", "open /n/x.md"]);
  });

  it.each([
    ["opens its document", true],
    ["fails to start", false],
  ])("has editors built straight through only until it %s", async (_, opens) => {
    const seen: boolean[] = [];
    const fake = fakeShell(opens ? payload({ startup: { kind: "file", path: "/n/a.md" } }) : () => Promise.reject("no window"));
    const documents = fakeDocuments([], { openPath: async () => void seen.push(pageStarting()) });
    page = startPage({ bridge: fake.bridge, windowApi: fake.windowApi, parts: { documents } });
    expect(pageStarting()).toBe(true);
    await page.started.catch(() => {});
    // A switch afterwards makes room for clicks and keys between its steps again.
    await until(() => expect(pageStarting()).toBe(false));
    expect(seen).toEqual(opens ? [true] : []);
  });

  it("rejects its start when window_init fails, and stops there", async () => {
    const calls: string[] = [];
    const fake = fakeShell(() => Promise.reject("Command window_init not found"));
    page = startPage({ bridge: fake.bridge, windowApi: fake.windowApi, parts: { documents: fakeDocuments(calls) } });
    await expect(page.started).rejects.toBe("Command window_init not found");
    expect(calls).toEqual([]);
    // Whatever the page can still show is not left hidden.
    await until(() => expect(document.getElementById("workspace")!.style.display).toBe(""));
    expect(fake.bridge.activateTab).not.toHaveBeenCalled();
  });

  // The shell keeps the keys typed into a blank window until window_init is
  // asked, and then hands them to the page: from then on the page must hold them.
  it("holds keys typed on the page from before it asks window_init until it has started", async () => {
    const type = () => {
      const e = new KeyboardEvent("keydown", { key: "k", bubbles: true, cancelable: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    };
    let heldAtInit: boolean | undefined;
    const fake = fakeShell(async () => {
      heldAtInit = type();
      return payload();
    });
    page = startPage({ bridge: fake.bridge, windowApi: fake.windowApi });
    await page.started;
    expect(heldAtInit).toBe(true);
    // Started with no editor to take them, the page lets keys be again.
    expect(type()).toBe(false);
  });

  it("keeps going when activate_tab fails", async () => {
    const fake = fakeShell(payload());
    fake.bridge.activateTab.mockRejectedValueOnce("no such tab");
    page = startPage({ bridge: fake.bridge, windowApi: fake.windowApi });
    await page.started;
    expect(document.getElementById("empty-state")!.hidden).toBe(false);
  });

  it("takes over the recent files and pins for the state and the side list", async () => {
    const pins = [{ path: "/n/p.md", name: "p.md", dir: "/n", exists: true }];
    const fake = fakeShell(payload({ recentFiles: ["/n/a.md"], recentFolders: ["/n"], pinnedFiles: pins }));
    const setRecent = vi.fn();
    const setPins = vi.fn();
    page = startPage({
      bridge: fake.bridge,
      windowApi: fake.windowApi,
      parts: { sidebar: (ctx) => (expect(ctx.revealLabel).toBe("在资源管理器中显示"), { setRecent, setPins }) },
    });
    await page.started;
    expect(page.state.recentFiles).toEqual(["/n/a.md"]);
    expect(page.state.pinned).toEqual(pins);
    expect(setRecent).toHaveBeenCalledWith(["/n/a.md"], ["/n"]);
    expect(setPins).toHaveBeenCalledWith(pins);
  });

  it("opens the start-up document without waiting for the AI status, and the dictation button follows the status", async () => {
    // The AI status may wait on the keyring's first answer for seconds.
    const calls: string[] = [];
    const fake = fakeShell(payload({ startup: { kind: "file", path: "/n/a.md" } }));
    let answer!: () => void;
    const listeners: (() => void)[] = [];
    const button = document.createElement("button");
    const refresh = vi.fn();
    page = startPage({
      bridge: fake.bridge,
      windowApi: fake.windowApi,
      parts: {
        documents: fakeDocuments(calls),
        aiStore: {
          refresh: () =>
            new Promise<void>((resolve) => {
              answer = () => {
                resolve();
                listeners.forEach((l) => l());
              };
            }),
          subscribe: (l) => (listeners.push(l), () => {}),
        },
        dictation: () => ({ element: button, refresh }),
      },
    });
    const pending = Symbol("pending");
    const outcome = await Promise.race([page.started.then(() => "started"), new Promise((r) => setTimeout(() => r(pending), 1000))]);
    expect(outcome).toBe("started");
    expect(calls).toContain("opened /n/a.md");
    expect(button.parentElement).toBe(document.getElementById("panes"));
    expect(refresh).toHaveBeenCalledTimes(1);
    answer();
    expect(refresh).toHaveBeenCalledTimes(2);
  });

  describe("shell events", () => {
    let calls: string[];
    let fake: ReturnType<typeof fakeShell>;
    let run: ReturnType<typeof vi.fn<(id: string) => void>>;

    beforeEach(async () => {
      calls = [];
      fake = fakeShell(payload());
      run = vi.fn<(id: string) => void>();
      page = startPage({
        bridge: fake.bridge,
        windowApi: fake.windowApi,
        parts: {
          documents: fakeDocuments(calls),
          commands: () => ({ run, describe: () => undefined, installShortcuts: () => {} }),
        },
      });
      await page.started;
      calls.length = 0;
    });

    it.each([
      ["a tab id of an open tab switches to it", (id: string) => ({ path: "/n/a.md", isDir: false, tabId: id }), (id: string) => [`switch ${id}`]],
      ["an unknown tab id opens the path", () => ({ path: "/n/a.md", isDir: false, tabId: "tab-999" }), () => ["open /n/a.md"]],
      ["a folder is chosen as the folder", () => ({ path: "/n", isDir: true }), () => ["choose /n"]],
    ])("open-path: %s", (_name, make, expected) => {
      const id = page.state.tabs[0].id;
      page.frame.showDrop({ files: 1 });
      fake.emit("open-path", make(id));
      expect(document.getElementById("drop-overlay")!.hidden).toBe(true);
      expect(calls.filter((c) => !c.startsWith("opened"))).toEqual(expected(id));
    });

    it("open-paths queues every path at once, in order", () => {
      fake.emit("open-paths", { paths: ["/n/a.md", "/n/b.md"] });
      expect(calls).toEqual(["open /n/a.md", "open /n/b.md"]);
      fake.emit("open-paths", { paths: "not a list" });
      expect(calls).toHaveLength(2);
    });

    it("fs-changed drops the quick-open cache before the change handler sees it", () => {
      page.state.documents = ["/n/a.md"];
      fake.emit("fs-changed", { docChanged: true, dirs: ["/n"], changedPaths: [] });
      expect(page.state.documents).toBeUndefined();
      expect(calls).toEqual(['fs {"docChanged":true,"dirs":["/n"],"changedPaths":[]}']);
    });

    it("close-requested runs through the tab queue", async () => {
      fake.emit("close-requested", { quitting: true });
      await until(() => expect(calls).toEqual(["queued", 'close {"quitting":true}']));
    });

    it("menu runs the command and unsupported drops get the toast", () => {
      fake.emit("menu", "save-as");
      expect(run).toHaveBeenCalledWith("save-as");
      fake.emit("file-drop-unsupported", null);
      expect(document.getElementById("toast")!.textContent).toBe("支持拖入 Markdown、纯文本文件或文件夹。");
    });

    it("file-drop-hover drives the overlay", () => {
      fake.emit("file-drop-hover", { files: 0, folders: 2, images: 0 });
      expect(document.querySelector("#drop-overlay .drop-message")!.textContent).toBe("松开打开文件夹");
      fake.emit("file-drop-hover", null);
      expect(document.getElementById("drop-overlay")!.hidden).toBe(true);
    });

    it("file-drop-images outside the rich mode only tells the user to switch", () => {
      page.state.mode = "source";
      fake.emit("file-drop-images", [{ data: "data:image/png;base64,AAAA", name: "a.png" }]);
      expect(document.getElementById("toast")!.textContent).toBe("切到编辑模式后可拖入图片。");
    });

    it("losing focus saves and remembers the position", () => {
      fake.focus(false);
      expect(calls).toEqual(["flush", "remember"]);
    });

    it("the root follows the window's fullscreen state", async () => {
      fake.resize(true);
      await until(() => expect(document.documentElement.classList.contains("fullscreen")).toBe(true));
      fake.resize(false);
      await until(() => expect(document.documentElement.classList.contains("fullscreen")).toBe(false));
    });

    it("a click on the save status retries only after a failed save", () => {
      const chip = document.getElementById("save-status")!;
      chip.click();
      page.state.status = "error";
      chip.click();
      expect(calls).toEqual(["save now"]);
    });
  });

  describe("Escape", () => {
    const escape = () => {
      const e = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
      document.body.dispatchEvent(e);
      return e;
    };

    it("closes an open find bar first, then leaves focus mode", async () => {
      const fake = fakeShell(payload());
      const findbar = { open: true, close: vi.fn(() => (findbar.open = false)) };
      const setFocusMode = vi.fn();
      page = startPage({
        bridge: fake.bridge,
        windowApi: fake.windowApi,
        parts: { findbar: () => findbar, layout: () => ({ applyPanelClasses: () => {}, setFocusMode }) },
      });
      await page.started;
      page.state.focus = true;
      expect(escape().defaultPrevented).toBe(true);
      expect(findbar.close).toHaveBeenCalledTimes(1);
      expect(setFocusMode).not.toHaveBeenCalled();
      escape();
      expect(setFocusMode).toHaveBeenCalledWith(false);
    });

    it("is left alone when someone else handled it or there is nothing to close", async () => {
      const fake = fakeShell(payload());
      const setFocusMode = vi.fn();
      page = startPage({
        bridge: fake.bridge,
        windowApi: fake.windowApi,
        parts: { layout: () => ({ applyPanelClasses: () => {}, setFocusMode }) },
      });
      await page.started;
      expect(escape().defaultPrevented).toBe(false);
      page.state.focus = true;
      document.body.addEventListener("keydown", (e) => e.preventDefault(), { once: true });
      escape();
      expect(setFocusMode).not.toHaveBeenCalled();
    });

    it("and the 退出专注 button leave focus mode without a layout component too", async () => {
      const fake = fakeShell(payload());
      page = startPage({ bridge: fake.bridge, windowApi: fake.windowApi });
      await page.started;
      page.state.focus = true;
      document.body.classList.add("focus", "reveal-topbar");
      document.getElementById("exit-focus")!.click();
      expect(page.state.focus).toBe(false);
      expect(document.body.classList.contains("focus")).toBe(false);
    });
  });

  it("rechecks for updates on focus, on becoming visible and every five minutes while visible", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const fake = fakeShell(payload());
    const recheck = vi.fn();
    const beforeRestart: (() => Promise<void>)[] = [];
    const calls: string[] = [];
    page = startPage({
      bridge: fake.bridge,
      windowApi: fake.windowApi,
      parts: {
        documents: fakeDocuments(calls),
        update: (ctx) => (beforeRestart.push(ctx.beforeRestart), { recheck }),
      },
    });
    await page.started;
    expect(recheck).toHaveBeenCalledTimes(1); // the start itself
    fake.focus(true);
    document.dispatchEvent(new Event("visibilitychange"));
    expect(recheck).toHaveBeenCalledTimes(3);
    vi.advanceTimersByTime(300_000);
    expect(recheck).toHaveBeenCalledTimes(4);

    calls.length = 0;
    await beforeRestart[0]();
    expect(calls).toEqual(["flush", "remember"]);
  });
});
