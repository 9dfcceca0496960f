// Conflicts with the file on disk: the banners that let the user choose,
// reloading, and the reaction to the folder watcher's change notices.
import type { DocumentStatus } from "../bridge";
import { samePath } from "../paths";
import { withTextPlace } from "./anchor";
import { activeRecord, errorText, report, type Api, type BannerAction, type Ctx } from "./context";

export const TEXT = {
  missing: "这个文件已被移动或删除，你的修改还没有保存。",
  redirected: "这个文件已被换成指向别处的链接，不能在这里覆盖。请另存为，或重新打开文稿。",
  unverified: "无法确认这个文件还是刚才打开的那一份，已停止保存。请另存为。",
  changed: "这个文件已被其他程序修改。",
  saveInPlace: "在原位置重新保存",
  saveAs: "另存为…",
  reopen: "重新打开",
  loadTheirs: "载入外部版本",
  keepMine: "保留我的版本",
  reloadFailed: "无法重新载入：",
  reloaded: "文件已在其他程序中修改，已载入最新内容",
} as const;

interface FsChanged {
  docChanged?: unknown;
  changedPaths?: unknown;
  dirs?: unknown;
}

const strings = (value: unknown): string[] => (Array.isArray(value) ? value.map(String) : []);

export function createConflicts(ctx: Ctx): Pick<Api, "showConflict" | "resolveConflict" | "reloadNow" | "onFsChanged"> {
  const { state, bridge } = ctx;
  const api = ctx.api;

  /** A queued action for the tab that is active now; by the time it runs another tab may be. */
  function forThisTab(run: () => Promise<unknown>) {
    const tabId = state.activeTabId;
    return () =>
      void ctx.queue
        .run(async () => {
          if (state.activeTabId === tabId) await run();
        })
        .catch(report("conflict action failed"));
  }

  function showConflict(reason: string) {
    state.conflictReason = reason;
    api.setSaveStatus("conflict");
    const saveAs = forThisTab(() => api.saveDocumentAsNow());
    const reload = () => resolveConflict("reload");
    const overwrite = () => resolveConflict("overwrite");
    let message: string;
    let actions: BannerAction[];
    if (reason === "missing") {
      message = TEXT.missing;
      actions = [[TEXT.saveInPlace, overwrite], [TEXT.saveAs, saveAs]];
    } else if (reason === "redirected") {
      message = TEXT.redirected;
      actions = [[TEXT.saveAs, saveAs], [TEXT.reopen, reload]];
    } else if (reason === "unverified") {
      message = TEXT.unverified;
      actions = [[TEXT.saveAs, saveAs]];
    } else {
      message = TEXT.changed;
      actions = [[TEXT.loadTheirs, reload], [TEXT.keepMine, overwrite]];
    }
    api.showBanner(message, actions);
  }

  function resolveConflict(choice: "reload" | "overwrite") {
    api.hideBanner();
    if (choice === "reload") {
      forThisTab(() => reloadNow())();
      return;
    }
    state.pending = true;
    api.setSaveStatus("saving");
    void api.flushSave({ force: true });
  }

  /** Reads the document again; typing meanwhile turns the reload into a conflict instead of a lost edit. */
  async function reloadNow(revision: number = state.revision): Promise<boolean> {
    const path = state.doc.path;
    if (!path) return false;
    const tabId = state.activeTabId;
    const doc = state.doc;
    void api.rememberCurrentPosition();
    const editor = ctx.editor;
    const position = editor ? withTextPlace(editor.getPosition(), editor, doc.raw) : null;
    let content: string;
    try {
      const answer = await bridge.reloadDocument(path, tabId);
      if ("status" in answer) {
        if (state.activeTabId === tabId && state.doc === doc) showConflict(answer.reason);
        return false;
      }
      content = answer.content;
    } catch (e) {
      ctx.toast(TEXT.reloadFailed + errorText(e));
      return false;
    }
    if (state.activeTabId !== tabId || state.doc !== doc) return false;
    if (state.revision !== revision) {
      showConflict("changed");
      return false;
    }
    doc.raw = content;
    doc.saved = null;
    state.pending = false;
    const tab = activeRecord(state);
    if (tab) tab.diskChanged = false;
    api.clearDeletionGuard({ hide: false });
    await api.mountEditor(content, position, { steady: true });
    if (!state.pending) api.setSaveStatus("saved");
    return true;
  }

  async function onFsChanged(payload: unknown) {
    const notice = (payload ?? {}) as FsChanged;
    const changedPaths = strings(notice.changedPaths);
    const dirs = strings(notice.dirs);
    delete state.documents;
    if (dirs.length > 0) ctx.sidebar().refreshFolders?.(dirs);
    for (const tab of state.tabs) {
      if (tab.id === state.activeTabId || !tab.path) continue;
      const path = tab.path;
      if (changedPaths.some((changed) => samePath(changed, path))) tab.diskChanged = true;
    }
    if (notice.docChanged !== true || !state.doc.path || state.status === "conflict") return;

    const tabId = state.activeTabId;
    const doc = state.doc;
    const revision = state.revision;
    const stillHere = () => state.activeTabId === tabId && state.doc === doc;
    // check_document answers for whichever tab the shell has active by then;
    // for a tab the user has left, the answer is not about it. That tab is
    // looked at again when it is entered.
    const leftMeanwhile = () => {
      const tab = state.tabs.find((t) => t.id === tabId);
      if (tab?.path) tab.diskChanged = true;
    };

    // The page's own saves change the file too: they must be done before asking.
    await api.settleSaves();
    if (!stillHere()) return leftMeanwhile();
    let answer: DocumentStatus | null;
    try {
      answer = await bridge.checkDocument();
    } catch {
      answer = null;
    }
    if (!stillHere()) return leftMeanwhile();
    if (!answer || answer.status === "unchanged") return;
    if (answer.status === "missing") {
      showConflict("missing");
      return;
    }
    if (answer.status !== "changed") return;
    // A link in the file's place is not reloaded by itself: the user chooses.
    if ("reason" in answer && answer.reason === "redirected") {
      showConflict("redirected");
      return;
    }
    if (state.pending || state.revision !== revision) {
      showConflict("changed");
      return;
    }
    const reloaded = await ctx.queue.run(() => {
      if (stillHere()) return reloadNow(revision);
      leftMeanwhile();
      return false;
    });
    if (reloaded) ctx.toast(TEXT.reloaded);
  }

  return { showConflict, resolveConflict, reloadNow, onFsChanged };
}
