// The checks before a document or the window closes: pending edits are saved,
// and a held deletion, a failed save, a conflict or an unsaved draft is asked
// about before anything is thrown away.
import { quietly, report, type Api, type CloseCheckResult, type Ctx } from "./context";
import { needsAttention } from "./tabs";

export const TEXT = {
  guardTitle: "检测到大段删除",
  guardMessage: "自动保存尚未继续。要保存这次删除并关闭吗？",
  guardOk: "保存并关闭",
  unsavedTitle: "文档还没有保存",
  errorMessage: (detail: string) => `保存失败：${detail}。仍要关闭吗？`,
  conflictMessage: "文件已在其他程序中修改，你的更改还没有保存。仍要关闭吗？",
  unsavedOk: "仍要关闭",
} as const;

const REFUSED: CloseCheckResult = { ok: false, deleteDraft: false };

export function createCloseChecks(ctx: Ctx): Pick<Api, "closeChecks" | "onCloseRequested"> {
  const { state, bridge } = ctx;
  const api = ctx.api;

  /** A dialog that cannot be shown counts as "no": the document stays open. */
  async function confirm(title: string, message: string, ok: string) {
    try {
      return await bridge.confirm(title, message, ok);
    } catch (e) {
      report("confirm failed")(e);
      return false;
    }
  }

  async function closeChecks({ quitting }: { quitting: boolean }): Promise<CloseCheckResult> {
    api.cancelAutosave();
    const clean = state.status !== "conflict" && state.status !== "error";
    if (state.pending && !state.deletionGuard && clean) await api.flushSave();
    await api.settleSaves();

    const guard = state.deletionGuard;
    if (guard && !guard.approved) {
      if (!(await confirm(TEXT.guardTitle, TEXT.guardMessage, TEXT.guardOk))) return REFUSED;
      guard.approved = true;
      if (guard.timer !== null) clearTimeout(guard.timer);
      guard.timer = null;
      // The status below must be the outcome of this save.
      await api.flushSave();
      await api.settleSaves();
    }

    if (state.status === "error" || state.status === "conflict") {
      const message = state.status === "error" ? TEXT.errorMessage(state.statusDetail) : TEXT.conflictMessage;
      if (!(await confirm(TEXT.unsavedTitle, message, TEXT.unsavedOk))) return REFUSED;
    }

    let deleteDraft = false;
    if (state.doc.path === null && state.hasDraftContent && !quitting) {
      let choice: "save" | "discard" | "cancel";
      try {
        choice = await bridge.confirmCloseDraft();
      } catch (e) {
        report("confirm_close_draft failed")(e);
        return REFUSED;
      }
      if (choice === "cancel") return REFUSED;
      if (choice === "save" && !(await api.saveDocumentAsNow())) return REFUSED;
      if (choice === "discard") {
        await quietly(() => bridge.draftDelete(), "draft_delete failed");
        deleteDraft = true;
      }
    }
    return { ok: true, deleteDraft };
  }

  /** Runs inside the tab queue: the window closes only when every document agreed. */
  async function onCloseRequested(payload: { quitting?: boolean }) {
    const quitting = payload?.quitting === true;
    const refuse = () => quietly(() => bridge.cancelQuit(), "cancel_quit failed");
    if (!(await closeChecks({ quitting })).ok) return refuse();
    await api.rememberCurrentPosition();
    const first = state.activeTabId;
    api.captureActiveTab();
    for (const id of state.tabs.map((t) => t.id)) {
      const tab = state.tabs.find((t) => t.id === id);
      if (id === first || !tab || !needsAttention(tab)) continue;
      await api.switchToTabNow(id);
      if (!(await closeChecks({ quitting })).ok) return refuse();
      await api.rememberCurrentPosition();
    }
    await quietly(() => bridge.closeWindow(), "close_window failed");
  }

  return { closeChecks, onCloseRequested };
}
