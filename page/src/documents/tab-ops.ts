// Moving between tabs: the active tab's live values are copied into its record
// when it is left and back into UiState when it is entered. Every function here
// is an unqueued form; the public operations run them inside the tab queue.
import { claimKeys, sendKeys } from "../editor/early-keys";
import { createTabRecord, type TabRecord } from "../ui-state";
import { withTextPlace } from "./anchor";
import { activeRecord, quietly, report, type Api, type Ctx } from "./context";
import { writeSession, type TabView } from "./session";
import { insertTabAfter, needsAttention, removeTab } from "./tabs";

export const TEXT = {
  nothingToReopen: "没有最近关闭的标签页",
} as const;

export function createTabOps(
  ctx: Ctx,
): Pick<
  Api,
  | "captureActiveTab"
  | "restoreTab"
  | "syncTabs"
  | "recordSession"
  | "leaveActiveTab"
  | "enterTab"
  | "changingTab"
  | "switchToTabNow"
  | "openNewTabNow"
  | "closeTabWithChecksNow"
  | "closeOtherTabsNow"
  | "closeTabsToRightNow"
  | "reopenClosedTabNow"
> {
  const { state, bridge, elements } = ctx;
  const api = ctx.api;
  let tabbarShown = state.tabs.length >= 2;

  const findTab = (id: string) => state.tabs.find((tab) => tab.id === id);

  function captureActiveTab({ captureContent = false }: { captureContent?: boolean } = {}) {
    const tab = activeRecord(state);
    if (!tab) return;
    const doc = state.doc;
    tab.path = doc.path;
    tab.draftId = doc.draftId;
    tab.raw = doc.raw;
    tab.saved = doc.saved;
    tab.hasDraftContent = state.hasDraftContent;
    tab.mode = state.mode;
    tab.split = state.split;
    tab.automaticReader = state.automaticReader;
    tab.allowRemoteImages = state.allowRemoteImages;
    tab.status = state.status;
    tab.statusDetail = state.statusDetail;
    tab.conflictReason = state.conflictReason;
    tab.pending = state.pending;
    tab.revision = state.revision;
    tab.deletionGuard = state.deletionGuard;
    const editor = ctx.editor;
    if (!captureContent || !editor || state.editor !== editor || ctx.editorTabId !== tab.id) return;
    // An untouched document keeps the file's own text, not the editor's re-serialisation of it.
    const untouched = !state.pending && doc.raw !== "" && doc.snapshot != null && editor.matches(doc.snapshot);
    tab.content = untouched ? doc.raw : editor.getMarkdown();
    tab.position = withTextPlace(editor.getPosition(), editor, tab.content);
    tab.snapshot = null;
  }

  function restoreTab(tab: TabRecord) {
    state.activeTabId = tab.id;
    state.doc = { path: tab.path, draftId: tab.draftId, raw: tab.raw, snapshot: null, saved: tab.saved };
    state.hasDraftContent = tab.hasDraftContent;
    state.mode = tab.mode;
    state.split = tab.split;
    state.automaticReader = tab.automaticReader;
    state.allowRemoteImages = tab.allowRemoteImages;
    state.status = tab.status;
    state.statusDetail = tab.statusDetail;
    state.conflictReason = tab.conflictReason;
    state.pending = tab.pending;
    state.revision = tab.revision;
    state.deletionGuard = tab.deletionGuard;
  }

  function syncTabs() {
    captureActiveTab();
    ctx.tabbar().render?.(state.tabs, state.activeTabId, state.focus);
    const shown = state.tabs.length >= 2;
    if (shown !== tabbarShown) {
      tabbarShown = shown;
      ctx.layout().apply?.();
    }
    recordSession();
  }

  function recordSession() {
    const views: Record<string, TabView> = {};
    for (const tab of state.tabs) views[tab.id] = { mode: tab.mode, split: tab.split, position: tab.position };
    const editor = ctx.editor;
    const active = state.activeTabId;
    if (active && editor && state.editor === editor && ctx.editorTabId === active) {
      views[active] = { mode: state.mode, split: state.split, position: withTextPlace(editor.getPosition(), editor, state.doc.raw) };
    }
    writeSession(ctx.doc.defaultView ?? window, { order: state.tabs.map((tab) => tab.id), views });
  }

  async function leaveActiveTab() {
    api.cancelAutosave();
    api.pauseDeletionGuard();
    const clean = state.status !== "conflict" && state.status !== "error";
    if (ctx.editor && state.mode !== "reader" && state.pending && !state.deletionGuard && clean) await api.flushSave();
    // Also any save that a focus change or the guard appended meanwhile: the
    // record must hold what the last save left, and the shell must not switch
    // tabs under a write.
    await api.settleSaves();
    // That save may have held back a large deletion just now.
    api.pauseDeletionGuard();
    void api.rememberCurrentPosition();
    captureActiveTab({ captureContent: true });
    const findbar = ctx.findbar();
    if (findbar.open) findbar.close?.();
  }

  async function enterTab(tab: TabRecord) {
    ctx.transitions += 1;
    try {
      restoreTab(tab);
      await quietly(() => bridge.activateTab(tab.id), "activate_tab failed");
      api.hideBanner();
      api.updateTitle();
      // The side list names the tab's document from the start, not once a long text is all in.
      ctx.sidebar().markActive?.(state.doc.path);
      if (tab.path && tab.diskChanged && !tab.pending && tab.status !== "conflict") {
        try {
          // The document read again: a link found in its place is shown as one, never followed.
          const answer = await bridge.reloadDocument(tab.path, tab.id);
          if ("status" in answer) {
            tab.status = state.status = "conflict";
            tab.conflictReason = state.conflictReason = answer.reason;
          } else {
            tab.raw = tab.content = answer.content;
            tab.saved = null;
            state.doc.raw = answer.content;
            state.doc.saved = null;
          }
        } catch (e) {
          report("reading a changed tab failed")(e);
        }
        tab.diskChanged = false;
      }
      await api.mountEditor(tab.content || "", tab.position);
      // The editor's snapshot must not count as saved for a tab whose text was never written.
      if (state.pending || state.status === "conflict" || state.status === "error" || state.deletionGuard) {
        state.doc.snapshot = null;
      }
    } finally {
      ctx.transitions -= 1;
    }
    if (state.status === "conflict") {
      api.showConflict(state.conflictReason ?? "changed");
    } else {
      if (state.deletionGuard) api.showPausedGuard();
      api.setSaveStatus(state.status, state.statusDetail);
    }
    ctx.sidebar().markActive?.(state.doc.path);
    syncTabs();
    api.updateCloseGuard();
    ctx.editor?.focus();
  }

  /**
   * Runs a change of the active tab. Keys typed from its start are for the
   * tab entered: the editor being left would take them after its text was
   * captured (and lose them with it), and the new one is not there yet, so
   * they are held until the new editor has its caret back, then typed there
   * in order.
   */
  async function changingTab(change: () => Promise<void>) {
    const focused = ctx.doc.activeElement;
    if (focused instanceof HTMLElement && (elements.richPane.contains(focused) || elements.sourcePane.contains(focused))) {
      focused.blur();
    }
    const release = claimKeys(ctx.doc);
    try {
      await change();
      const editor = ctx.editor;
      if (editor?.typeKey && state.editor === editor) {
        sendKeys((key) => {
          if (ctx.editor === editor) editor.typeKey?.(key);
        });
      }
    } finally {
      release();
    }
  }

  async function switchToTabNow(id: string) {
    if (!id || id === state.activeTabId) return;
    const tab = findTab(id);
    if (!tab) return;
    await changingTab(async () => {
      await leaveActiveTab();
      await enterTab(tab);
    });
  }

  async function openNewTabNow() {
    await changingTab(async () => {
      await leaveActiveTab();
      const tab = createTabRecord();
      state.tabs = insertTabAfter(state.tabs, state.activeTabId, tab);
      await enterTab(tab);
    });
  }

  async function closeTabWithChecksNow(id: string = state.activeTabId) {
    const tab = findTab(id);
    if (!tab) return false;
    if (state.tabs.length === 1) {
      // The window's own close path runs the checks; its close-requested is
      // queued behind this operation, so it must not be awaited here.
      const close = ctx.setup.requestWindowClose;
      if (close) void quietly(close, "closing the window failed");
      return true;
    }
    captureActiveTab();
    if (id !== state.activeTabId && needsAttention(tab)) await switchToTabNow(id);
    let deleteDraft = false;
    const wasActive = id === state.activeTabId;
    if (wasActive) {
      const checked = await api.closeChecks({ quitting: false });
      if (!checked.ok) return false;
      deleteDraft = checked.deleteDraft;
      await api.rememberCurrentPosition();
      api.cancelAutosave();
      api.pauseDeletionGuard();
      captureActiveTab();
    }
    const remove = async () => {
      // Until the next tab is entered, the editor still shows the closed one; nothing of it may be saved.
      ctx.transitions += 1;
      try {
        const removed = removeTab(state.tabs, state.activeTabId, id, state.closedTabs);
        state.tabs = removed.tabs;
        state.closedTabs = removed.closedStack;
        await quietly(() => bridge.closeTab(id, deleteDraft), "close_tab failed");
        const next = wasActive && removed.activeId ? findTab(removed.activeId) : undefined;
        if (next) {
          await enterTab(next);
          return;
        }
      } finally {
        ctx.transitions -= 1;
      }
      syncTabs();
      api.updateCloseGuard();
    };
    // Closing the active tab enters another: what is typed from now on is for that one.
    if (wasActive) await changingTab(remove);
    else await remove();
    return true;
  }

  async function closeOtherTabsNow(id: string) {
    if (!findTab(id)) return;
    for (const other of state.tabs.filter((t) => t.id !== id).map((t) => t.id)) {
      if (!(await closeTabWithChecksNow(other))) return;
    }
  }

  async function closeTabsToRightNow(id: string) {
    const at = state.tabs.findIndex((t) => t.id === id);
    if (at < 0) return;
    for (const other of state.tabs.slice(at + 1).map((t) => t.id)) {
      if (!(await closeTabWithChecksNow(other))) return;
    }
  }

  async function reopenClosedTabNow() {
    const [entry, ...rest] = state.closedTabs;
    if (!entry) {
      ctx.toast(TEXT.nothingToReopen);
      return;
    }
    state.closedTabs = rest;
    await api.openPathNow(entry.path, { keepRoot: true, mode: entry.mode === "split" ? undefined : entry.mode });
  }

  return {
    captureActiveTab,
    restoreTab,
    syncTabs,
    recordSession,
    leaveActiveTab,
    enterTab,
    changingTab,
    switchToTabNow,
    openNewTabNow,
    closeTabWithChecksNow,
    closeOtherTabsNow,
    closeTabsToRightNow,
    reopenClosedTabNow,
  };
}
