// The save status chip, the banner above the editor, the window title, the
// word count and the close guard: everything that shows the state of the
// active document outside the editor itself.
import { baseName } from "../paths";
import type { SaveStatus } from "../ui-state";
import { quietly, type Api, type BannerAction, type Ctx } from "./context";
import { needsAttention, UNTITLED } from "./tabs";

export const STATUS_TEXT: Record<SaveStatus, string> = {
  idle: "",
  saving: "正在保存…",
  saved: "已保存",
  draft: "草稿已自动保存",
  error: "保存失败",
  conflict: "文件已在外部修改",
};

export const TEXT = {
  retry: "点击重试",
  appName: "NoteWisp",
  wordCount: (n: number) => `全文 ${n} 字`,
} as const;

export const WORD_COUNT_DELAY_MS = 120;
export const HINT_MS = 6000;

export function createStatus(ctx: Ctx): Pick<
  Api,
  | "setSaveStatus"
  | "updateCloseGuard"
  | "showBanner"
  | "hideBanner"
  | "updateTitle"
  | "scheduleWordCount"
  | "refreshWordCount"
  | "onceHint"
> {
  const { state, elements, doc, bridge } = ctx;
  let wordTimer: ReturnType<typeof setTimeout> | undefined;

  function setSaveStatus(status: SaveStatus, detail = "") {
    const changed = state.status !== status;
    state.status = status;
    state.statusDetail = detail;
    if (status !== "conflict") state.conflictReason = null;
    const chip = elements.saveStatus;
    const text = STATUS_TEXT[status];
    const label = chip.querySelector(".text");
    if (label) label.textContent = text;
    else chip.textContent = text;
    chip.hidden = text === "";
    chip.className = `status ${status}`;
    if (status === "error") chip.title = `${detail}\n${TEXT.retry}`;
    else chip.removeAttribute("title");
    if (changed && status !== "saving") {
      // Restart the animation: the class must be gone for one layout pass.
      chip.classList.remove("bump");
      void chip.offsetWidth;
      chip.classList.add("bump");
    }
    ctx.api.syncTabs();
    updateCloseGuard();
  }

  function updateCloseGuard() {
    ctx.api.captureActiveTab();
    const guard =
      state.tabs.length > 1 ||
      state.tabs.some((tab) => tab.path !== null || needsAttention(tab)) ||
      state.doc.path !== null ||
      state.pending ||
      state.status === "error" ||
      state.status === "conflict" ||
      (state.doc.path === null && state.hasDraftContent);
    if (guard === state.guard) return;
    state.guard = guard;
    try {
      bridge.setCloseGuard(guard).catch(() => {
        // The shell did not take it; the next change sends it again.
        if (state.guard === guard) state.guard = !guard;
      });
    } catch {
      if (state.guard === guard) state.guard = !guard;
    }
  }

  function showBanner(message: string, actions: BannerAction[]) {
    const banner = elements.banner;
    const messageEl = banner.querySelector(".message");
    const buttonsEl = banner.querySelector(".buttons");
    if (messageEl) messageEl.textContent = message;
    if (buttonsEl) {
      buttonsEl.replaceChildren(
        ...actions.map(([label, run]) => {
          const button = doc.createElement("button");
          button.type = "button";
          button.className = "text-button";
          button.textContent = label;
          button.addEventListener("click", () => run());
          return button;
        }),
      );
    }
    banner.hidden = false;
    // The text below the banner moved; the smooth caret follows at once.
    ctx.caret().refresh?.(true);
  }

  function hideBanner() {
    elements.banner.hidden = true;
    ctx.caret().refresh?.(true);
  }

  function updateTitle() {
    const path = state.doc.path;
    const name = path ? baseName(path) : UNTITLED;
    elements.docName.textContent = name;
    if (path) elements.docName.title = path;
    else elements.docName.removeAttribute("title");
    const macos = doc.documentElement.classList.contains("macos");
    const title = macos ? name : `${name} - ${TEXT.appName}`;
    void quietly(() => bridge.setTitle(title), "set_title failed");
    ctx.api.syncTabs();
  }

  function refreshWordCount() {
    if (wordTimer !== undefined) clearTimeout(wordTimer);
    wordTimer = undefined;
    // A figure still being counted is not shown: an earlier one (another
    // document's, or 0) would be wrong until it arrives.
    const editor = ctx.editor;
    const count = editor?.getWordCount?.() ?? 0;
    const pending = editor?.wordCountPending?.() === true;
    elements.wordCount.hidden = pending;
    if (!pending) elements.wordCount.textContent = TEXT.wordCount(count);
  }

  function scheduleWordCount() {
    if (wordTimer !== undefined) clearTimeout(wordTimer);
    wordTimer = setTimeout(refreshWordCount, WORD_COUNT_DELAY_MS);
  }

  /** A hint shown once per settings store; the flag travels with the settings. */
  function onceHint(key: string, message: string) {
    if (state.settings[key]) return;
    state.settings[key] = true;
    void quietly(() => bridge.setSetting(key, true), "set_setting failed");
    ctx.toast(message, HINT_MS);
  }

  return { setSaveStatus, updateCloseGuard, showBanner, hideBanner, updateTitle, scheduleWordCount, refreshWordCount, onceHint };
}

