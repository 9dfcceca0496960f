// The large-deletion guard: a save that would remove much text is held back
// for a few seconds with a banner, so a slip (select all, delete) can be undone
// before it reaches the file.
import type { DeletionGuard } from "../ui-state";
import type { Api, Ctx } from "./context";

export const GUARD_WAIT_MS = 5000;

export const TEXT = {
  armed: (removed: string) => `检测到大段删除，约 ${removed} 字，自动保存将在 5 秒后继续。`,
  paused: "检测到大段删除，自动保存已暂停。",
  undo: "撤销这次删除",
  saveNow: "立即保存",
} as const;

export interface DestructiveTest {
  destructive: boolean;
  removed: number;
  ratio: number;
}

/**
 * Lengths in UTF-16 code units, as the editors count them. `userRemoved`,
 * when known, is what the user deleted, in place of the difference in
 * length: the rich editor writes an edited block in its own dialect, which
 * may be shorter than the file's text for it without anything being lost.
 */
export function isDestructiveChange(previous: string, next: string, userRemoved?: number | null): DestructiveTest {
  const removed = userRemoved ?? Math.max(0, previous.length - next.length);
  const ratio = previous.length === 0 ? 0 : removed / previous.length;
  const destructive =
    (previous.trim() !== "" && next.trim() === "") || removed >= 500 || (previous.length >= 200 && ratio >= 0.2);
  return { destructive, removed, ratio };
}

// Made on first use: a number format loads its locale data when made, which the page's start paid for nothing.
let zhNumber: Intl.NumberFormat | null = null;

export function createGuard(
  ctx: Ctx,
): Pick<Api, "armGuard" | "clearDeletionGuard" | "approveGuardAndSave" | "pauseDeletionGuard" | "showPausedGuard"> {
  const { state } = ctx;

  function stopTimer(guard: DeletionGuard) {
    if (guard.timer !== null) clearTimeout(guard.timer);
    guard.timer = null;
  }

  function armGuard(content: string, test: DestructiveTest) {
    if (state.deletionGuard) stopTimer(state.deletionGuard);
    const guard: DeletionGuard = { content, deadline: ctx.now() + GUARD_WAIT_MS, approved: false, timer: null };
    guard.timer = setTimeout(() => {
      guard.timer = null;
      if (state.deletionGuard !== guard) return;
      guard.approved = true;
      void ctx.api.flushSave();
    }, GUARD_WAIT_MS);
    state.deletionGuard = guard;
    ctx.api.showBanner(TEXT.armed((zhNumber ??= new Intl.NumberFormat("zh-CN")).format(test.removed)), [
      [TEXT.undo, undo],
      [TEXT.saveNow, approveGuardAndSave],
    ]);
  }

  function undo() {
    clearDeletionGuard();
    ctx.editor?.command?.("undo");
    ctx.editor?.focus();
  }

  function approveGuardAndSave() {
    const guard = state.deletionGuard;
    if (guard) {
      guard.approved = true;
      stopTimer(guard);
    }
    void ctx.api.flushSave();
  }

  function clearDeletionGuard({ hide = true }: { hide?: boolean } = {}) {
    const guard = state.deletionGuard;
    if (!guard) return;
    stopTimer(guard);
    state.deletionGuard = null;
    if (hide && state.status !== "conflict" && state.status !== "error") ctx.api.hideBanner();
  }

  /**
   * Leaving the tab: the guard stops counting down and, until the user answers,
   * holds whatever deadline it had. Otherwise the first flush after coming back
   * (a focus change, a mode switch) would write the deletion unasked.
   */
  function pauseDeletionGuard() {
    const guard = state.deletionGuard;
    if (!guard || guard.approved) return;
    stopTimer(guard);
    guard.deadline = Number.POSITIVE_INFINITY;
  }

  function showPausedGuard() {
    ctx.api.showBanner(TEXT.paused, [[TEXT.saveNow, approveGuardAndSave]]);
  }

  return { armGuard, clearDeletionGuard, approveGuardAndSave, pauseDeletionGuard, showPausedGuard };
}
