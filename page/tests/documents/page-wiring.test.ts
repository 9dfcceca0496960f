// The documents component inside the real page start-up: a draft restored at
// start, the window losing focus, and the shell's close request.
import { beforeAll, describe, expect, it, vi } from "vitest";
import type { WindowInitPayload } from "../../src/bridge";
import { documentsPart, type Documents } from "../../src/documents";
import type { WindowApi } from "../../src/frame";
import { fakeEditorFactory, fakeShell, loadSkeleton, settle, type FakeEditor } from "./harness";
import { until } from "../until";

// Importing the page module starts a page with the shell's own bridge; these
// stand-ins keep that one idle so the test can start its own.
vi.mock("../../src/bridge", () => ({
  bridge: { on: async () => () => {}, init: () => new Promise(() => {}), activateTab: async () => null },
}));
vi.mock("../../src/shell-api", () => ({
  shellApi: { onFocusChanged: async () => () => {}, onResized: async () => () => {}, close: async () => {} },
}));

let startPage: typeof import("../../src/main").startPage;

beforeAll(async () => {
  loadSkeleton();
  const main = await import("../../src/main");
  main.page.dispose();
  startPage = main.startPage;
});

const RESTORED = "# 昨天的草稿\n\n" + "没保存的字。".repeat(100);

async function startWithDraft() {
  return startWith({ kind: "draft", id: "d-7", content: RESTORED });
}

async function startWith(startup: WindowInitPayload["startup"], files: Record<string, string> = {}) {
  loadSkeleton();
  const shell = fakeShell(files);
  const handlers = new Map<string, (payload: unknown) => void>();
  let focusChanged: (focused: boolean) => void = () => {};
  const init: WindowInitPayload = {
    startup,
    queuedPaths: [],
    settings: {},
    recentFiles: [],
    recentFolders: [],
    pinnedFiles: [],
    platform: "linux",
  };
  const bridge = {
    ...shell.bridge,
    init: async () => init,
    on: async (name: string, handler: (payload: unknown) => void) => {
      handlers.set(name, handler);
      return () => {};
    },
  };
  const windowApi = {
    minimize: async () => {},
    toggleMaximize: async () => {},
    close: async () => {},
    isMaximized: async () => false,
    isFullscreen: async () => false,
    startDragging: async () => {},
    onResized: async () => () => {},
    onFocusChanged: async (cb: (focused: boolean) => void) => {
      focusChanged = cb;
      return () => {};
    },
  } satisfies WindowApi;
  const made: FakeEditor[] = [];
  const page = startPage({
    bridge: bridge as never,
    windowApi,
    parts: { documents: documentsPart({ editors: { rich: fakeEditorFactory("rich", made) } }) },
  });
  await page.started;
  return {
    page,
    shell,
    editor: () => page.state.editor as FakeEditor,
    emit: (name: string, payload: unknown) => handlers.get(name)!(payload),
    blur: () => focusChanged(false),
  };
}

describe("the documents component in the page", () => {
  it("protects a restored draft like any document: clearing it is held, and kept in the history once saved", async () => {
    const w = await startWithDraft();
    expect(w.editor().text).toBe(RESTORED);
    expect(document.querySelector("#save-status .text")!.textContent).toBe("草稿已自动保存");

    w.editor().type("");
    await w.page.context.components.documents!.flushSave();
    expect(document.querySelector("#banner .message")!.textContent).toBe("检测到大段删除，约 609 字，自动保存将在 5 秒后继续。");
    // Losing the focus flushes the save, which the guard still holds.
    w.blur();
    await settle();
    await w.page.state.saving;
    expect(w.shell.named("draft_delete")).toHaveLength(0);

    [...document.querySelectorAll<HTMLButtonElement>("#banner button")].find((b) => b.textContent === "立即保存")!.click();
    await settle();
    await w.page.state.saving;
    expect(w.shell.named("history_save").map((c) => c.args)).toEqual([[RESTORED]]);
    expect(w.shell.named("draft_delete")).toHaveLength(1);
    w.page.dispose();
  });

  it("answers the shell's close request through the tab queue", async () => {
    const w = await startWithDraft();
    w.shell.answerOnce("confirm_close_draft", "cancel");
    w.emit("close-requested", { quitting: false });
    await until(() => expect(w.shell.named("cancel_quit")).toHaveLength(1));
    w.emit("close-requested", { quitting: true });
    await until(() => expect(w.shell.named("close_window")).toHaveLength(1));
    expect(w.shell.named("confirm_close_draft")).toHaveLength(1);
    w.page.dispose();
  });

  it("brings back the tabs of a page that ended unexpectedly under their old ids, with the draft's saved text", async () => {
    const w = await startWith(
      {
        kind: "restore",
        tabs: [
          { id: "tab-4", path: "/n/a.md" },
          { id: "tab-7", draftId: "d-2", content: "未命名里的字" },
          { id: "tab-9", path: "/n/gone.md" },
        ],
        activeTabId: "tab-7",
        root: "/n",
      },
      { "/n/a.md": "# A" },
    );
    const documents = w.page.context.components.documents as Documents;
    expect(w.page.state.tabs.map((t) => [t.id, t.path, t.draftId])).toEqual([
      ["tab-4", "/n/a.md", null],
      ["tab-7", null, "d-2"],
    ]);
    expect(w.page.state.activeTabId).toBe("tab-7");
    expect(w.editor().text).toBe("未命名里的字");
    expect(document.querySelector("#save-status .text")!.textContent).toBe("草稿已自动保存");
    expect(document.getElementById("toast")!.textContent).toBe("页面意外退出，已重新加载。无法打开“gone.md”：文件或文件夹不存在");
    expect(w.shell.named("set_root").map((c) => c.args)).toEqual([["/n"]]);
    expect(w.shell.named("read_document").map((c) => c.args)).toEqual([["/n/a.md", "tab-4"], ["/n/gone.md", "tab-9"]]);
    expect(w.shell.named("close_tab").map((c) => c.args)).toEqual([["tab-9", false]]);
    // The shell hears of no tab but the restored ones.
    expect(w.shell.named("activate_tab").map((c) => c.args)).toEqual([["tab-7"]]);

    await documents.switchToTab("tab-4");
    expect(w.editor().text).toBe("# A");
    expect(w.shell.named("read_document")).toHaveLength(2);
    // Tabs opened from now on are numbered after the restored ones.
    await documents.openNewTab();
    expect(Number(w.page.state.activeTabId.replace("tab-", ""))).toBeGreaterThan(9);
    w.page.dispose();
  });
});
