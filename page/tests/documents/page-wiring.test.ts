// The documents component inside the real page start-up: a draft restored at
// start, the window losing focus, and the shell's close request.
import { beforeAll, describe, expect, it, vi } from "vitest";
import type { WindowInitPayload } from "../../src/bridge";
import { documentsPart } from "../../src/documents";
import type { WindowApi } from "../../src/frame";
import { fakeEditorFactory, fakeShell, loadSkeleton, settle, type FakeEditor } from "./harness";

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
  loadSkeleton();
  const shell = fakeShell();
  const handlers = new Map<string, (payload: unknown) => void>();
  let focusChanged: (focused: boolean) => void = () => {};
  const init: WindowInitPayload = {
    startup: { kind: "draft", id: "d-7", content: RESTORED },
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
    await vi.waitFor(() => expect(w.shell.named("cancel_quit")).toHaveLength(1));
    w.emit("close-requested", { quitting: true });
    await vi.waitFor(() => expect(w.shell.named("close_window")).toHaveLength(1));
    expect(w.shell.named("confirm_close_draft")).toHaveLength(1);
    w.page.dispose();
  });
});
