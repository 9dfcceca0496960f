// Saving under a new name and restoring the version kept before the last save.
import { documentKey } from "./mount";
import type { DocumentPayload, HistorySnapshot } from "../bridge";
import { dirName, isUnder } from "../paths";
import { errorText, report, type Api, type Ctx } from "./context";

export const TEXT = {
  saveFailed: "保存失败：",
  savedHint: "已保存到磁盘。常用文件可以在 ⋯ 菜单里「置顶此文件」，固定到左侧。",
  readFailed: "无法读取历史版本：",
  noHistory: "没有可恢复的保存版本",
  notOlder: "没有比当前内容更早的版本",
  confirmTitle: "恢复上次保存版本",
  confirmMessage: "当前编辑器会载入最近一次自动保存前的内容，并再次作为未保存修改写入。",
  confirmOk: "恢复",
  restored: "已恢复上次保存版本",
  restoreFailed: "无法恢复历史版本：",
} as const;

export function createHistory(ctx: Ctx): Pick<Api, "saveDocumentAsNow" | "restoreLatestHistoryNow"> {
  const { state, bridge } = ctx;
  const api = ctx.api;

  async function saveDocumentAsNow(): Promise<boolean> {
    await api.settleSaves();
    if (!ctx.editor) return false;
    api.cancelAutosave();
    // The dialog is modal and takes the focus, and focus loss flushes the
    // save: held in the chain, no autosave can write a draft or the old file
    // behind the dialog's back.
    return api.holdChain(async () => {
      const editor = ctx.editor;
      if (!editor) return false;
      const revision = state.revision;
      const snapshot = editor.snapshot();
      let reply: DocumentPayload | null;
      try {
        const text = await editor.getMarkdownAsync(snapshot);
        reply = await bridge.saveAs(text);
      } catch (e) {
        ctx.toast(TEXT.saveFailed + errorText(e));
        return false;
      }
      if (!reply) return false;
      const wasUntitled = state.doc.path === null;
      const position = editor.getPosition();
      ctx.setup.tableWidths?.rekey(documentKey(state.doc), reply.path);
      state.doc = { path: reply.path, draftId: null, raw: reply.content, snapshot, saved: reply.content };
      ctx.images.grantsChanged();
      state.hasDraftContent = false;
      // Anything typed after the text was taken is still to be saved, to the new file.
      state.pending = state.revision !== revision;
      if (state.pending) state.doc.snapshot = null;
      api.clearDeletionGuard({ hide: false });
      api.hideBanner();
      if (reply.rewritten) await api.mountEditor(reply.content, position);
      api.setSaveStatus(state.pending ? "saving" : "saved");
      api.updateTitle();
      const folder = dirName(reply.path);
      if (!state.root || !isUnder(reply.path, state.root)) {
        await api.openFolder(folder, { quiet: true }).catch(report("opening the folder failed"));
      } else {
        ctx.sidebar().refreshFolders?.([folder]);
      }
      ctx.sidebar().markActive?.(reply.path);
      if (wasUntitled) api.onceHint("hintSavedSeen", TEXT.savedHint);
      if (state.pending) api.scheduleAutosave();
      return true;
    });
  }

  async function restoreLatestHistoryNow() {
    await api.settleSaves();
    let latest: HistorySnapshot | null;
    try {
      latest = await bridge.historyLatest();
    } catch (e) {
      ctx.toast(TEXT.readFailed + errorText(e));
      return;
    }
    if (!latest || !latest.content) {
      ctx.toast(TEXT.noHistory);
      return;
    }
    const current = state.doc.path ? state.doc.raw : (state.doc.saved ?? "");
    if (latest.content === current) {
      ctx.toast(TEXT.notOlder);
      return;
    }
    try {
      if (!(await bridge.confirm(TEXT.confirmTitle, TEXT.confirmMessage, TEXT.confirmOk))) return;
      api.clearDeletionGuard();
      // The restored text is saved as an edit, which the reader cannot make.
      if (state.mode === "reader") {
        state.mode = "rich";
        state.split = false;
        state.automaticReader = false;
      }
      await api.mountEditor(latest.content, ctx.editor?.getPosition() ?? null);
      state.doc.snapshot = null;
      state.pending = true;
      state.revision += 1;
      api.setSaveStatus("saving");
      void api.flushSave();
      ctx.toast(TEXT.restored);
    } catch (e) {
      ctx.toast(TEXT.restoreFailed + errorText(e));
    }
  }

  return { saveDocumentAsNow, restoreLatestHistoryNow };
}
