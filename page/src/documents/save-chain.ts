// The save chain: one save at a time per window, appended to by the autosave
// timer, the deletion guard, focus changes, tab changes and the user. Nothing
// is thrown out of it; every failure ends as a status, a banner or a toast.
import { errorText, quietly, report, type Api, type Ctx } from "./context";
import { isDestructiveChange } from "./guard";

export const AUTOSAVE_DELAY_MS = 1000;

export const TEXT = {
  historyFailed: "恢复快照失败，继续保存当前内容：",
} as const;

export function mark(name: string) {
  if (typeof performance !== "undefined") performance.mark?.(name);
}

const nothing = () => undefined;

export function createSaveChain(
  ctx: Ctx,
): Pick<
  Api,
  | "flushSave"
  | "settleSaves"
  | "holdChain"
  | "scheduleAutosave"
  | "cancelAutosave"
  | "onEditorChange"
  | "saveNow"
  | "rememberCurrentPosition"
> {
  const { state, bridge } = ctx;
  const api = ctx.api;

  function cancelAutosave() {
    if (state.saveTimer !== undefined) clearTimeout(state.saveTimer);
    state.saveTimer = undefined;
  }

  function scheduleAutosave() {
    cancelAutosave();
    state.saveTimer = setTimeout(() => {
      state.saveTimer = undefined;
      void flushSave();
    }, AUTOSAVE_DELAY_MS);
  }

  function flushSave({ force = false }: { force?: boolean } = {}) {
    cancelAutosave();
    state.saving = state.saving.then(() => saveOnce(force)).then(nothing, report("save failed"));
    return state.saving;
  }

  /** Runs work as one link of the chain, so no save starts while it runs. */
  function holdChain<T>(work: () => Promise<T>): Promise<T> {
    const run = state.saving.then(work);
    state.saving = run.then(nothing, nothing);
    return run;
  }

  /** Resolves once the chain is idle, including saves appended while waiting. */
  async function settleSaves() {
    let seen: Promise<unknown>;
    do {
      seen = state.saving;
      await seen;
    } while (seen !== state.saving);
  }

  async function saveOnce(force: boolean) {
    const editor = ctx.editor;
    // Only the editor of the active tab may save, and never while a tab is
    // being swapped under it: its text would land in the other tab's file.
    if (!editor || state.editor !== editor || ctx.editorTabId !== state.activeTabId || ctx.transitions > 0) return;
    if (state.mode === "reader") return;
    if (!state.pending && !force) return;
    if (state.status === "conflict" && !force) return;

    const doc = state.doc;
    if (doc.path && !force && doc.snapshot != null && editor.matches(doc.snapshot)) {
      state.pending = false;
      api.setSaveStatus("saved");
      return;
    }

    mark("tolva:save-start");
    const tabId = state.activeTabId;
    const snapshot = editor.snapshot();
    state.pending = false;
    // The tab is the same one only while its document object is: entering a
    // tab, or opening a file into it, puts a new one in place.
    const sameTab = () => state.activeTabId === tabId && state.doc === doc;
    const current = () => sameTab() && ctx.editor === editor && state.editor === editor;
    // A save that stops part-way hands its edits back to the tab they came from.
    const giveBack = () => {
      if (sameTab()) {
        state.pending = true;
        if (state.status !== "conflict") scheduleAutosave();
        return;
      }
      // A document replaced within the same tab (a file opened into it) has nothing left to save.
      if (state.activeTabId === tabId) return;
      const tab = state.tabs.find((t) => t.id === tabId);
      if (tab) tab.pending = true;
    };
    // Written: the editor's snapshot now stands for the saved text, unless a
    // new editor took over meanwhile, whose text is then compared next time.
    const written = () => {
      if (ctx.editor === editor) doc.snapshot = snapshot;
      else state.pending = true;
      api.clearDeletionGuard({ hide: false });
    };
    const fail = (e: unknown) => {
      if (!sameTab()) return giveBack();
      state.pending = true;
      api.setSaveStatus("error", errorText(e));
    };

    let text: string;
    try {
      text = await editor.getMarkdownAsync(snapshot);
    } catch (e) {
      return fail(e);
    }
    if (!current()) return giveBack();
    mark("tolva:save-serialized");

    try {
      const path = doc.path;
      const previous = path ? doc.raw : (doc.saved ?? "");
      // What the user removed since the last save, not what re-writing an edited block left out.
      const removed = doc.snapshot != null ? (editor.removedSince?.(doc.snapshot, snapshot) ?? null) : null;
      const test = isDestructiveChange(previous, text, removed);
      const guard = state.deletionGuard;
      const guardHolds = guard !== null && guard.content === text;
      if (!force && test.destructive && !guardHolds) {
        state.pending = true;
        api.armGuard(text, test);
        return;
      }
      if (!force && guard && guardHolds && !guard.approved && ctx.now() < guard.deadline) {
        state.pending = true;
        return;
      }

      if (previous !== "" && previous !== text) {
        try {
          await bridge.historySave(previous);
        } catch (e) {
          console.error(TEXT.historyFailed, e);
        }
        if (!current()) return giveBack();
      }

      if (path) {
        // A change that leaves the text as the file holds it (a table column's
        // width, an id) is nothing to write.
        if (!force && (text === doc.saved || text === doc.raw)) {
          doc.snapshot = snapshot;
          api.setSaveStatus("saved");
          return;
        }
        const reply = await bridge.writeDocument(text, force);
        if (!sameTab()) return giveBack();
        if (reply.status === "conflict") {
          state.pending = true;
          api.showConflict(reply.reason);
          return;
        }
        mark("tolva:save-written");
        doc.saved = text;
        doc.raw = text;
        written();
        api.hideBanner();
        api.setSaveStatus(state.pending ? "saving" : "saved");
        return;
      }

      if (text.trim() === "") {
        if (doc.draftId !== null || state.hasDraftContent) await bridge.draftDelete();
        if (!sameTab()) return giveBack();
        doc.draftId = null;
        doc.saved = text;
        state.hasDraftContent = false;
        written();
        api.setSaveStatus(state.pending ? "saving" : "idle");
        return;
      }
      const draftId = await bridge.draftWrite(text);
      if (!sameTab()) return giveBack();
      doc.draftId = draftId;
      doc.saved = text;
      state.hasDraftContent = true;
      written();
      api.setSaveStatus(state.pending ? "saving" : "draft");
    } catch (e) {
      fail(e);
    }
  }

  function onEditorChange({ preserveDeletionGuard = false }: { preserveDeletionGuard?: boolean } = {}) {
    if (state.mode === "reader" || !ctx.editor) return;
    // Typing again means the user has seen the deletion banner; the next save is tested afresh.
    if (!preserveDeletionGuard && state.deletionGuard) api.clearDeletionGuard();
    state.revision += 1;
    ctx.caret().refresh?.(false);
    api.scheduleWordCount();
    ctx.frame.hideEmptyState();
    state.pending = true;
    if (state.status !== "conflict") api.setSaveStatus("saving");
    else api.updateCloseGuard();
    scheduleAutosave();
    const layout = ctx.layout();
    layout.scheduleOutlineRefresh?.();
    layout.schedulePreviewRefresh?.();
  }

  function saveNow(): Promise<unknown> {
    if (!state.doc.path) return ctx.queue.run(() => api.saveDocumentAsNow());
    // The reader cannot save; marking it pending would only leave a stale flag.
    if (!ctx.editor || state.mode === "reader") return state.saving;
    state.pending = true;
    return flushSave();
  }

  async function rememberCurrentPosition() {
    api.recordSession();
    const path = state.doc.path;
    const editor = ctx.editor;
    if (!path || !editor || state.editor !== editor || ctx.editorTabId !== state.activeTabId) return;
    const position = editor.getPosition();
    await quietly(() => bridge.rememberPosition(path, position), "remember_position failed");
  }

  return {
    flushSave,
    settleSaves,
    holdChain,
    scheduleAutosave,
    cancelAutosave,
    onEditorChange,
    saveNow,
    rememberCurrentPosition,
  };
}
