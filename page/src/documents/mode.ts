// Switching the editor kind of the active tab, and re-rendering its images.
// Both replace or rewrite the editor under the document, so both run inside
// the tab queue.
import type { EditorMode } from "../ui-state";
import type { Api, Ctx } from "./context";
import { readAnchor, showAnchor } from "./anchor";
import type { DocPosition, ModeChoice } from "./editor";

export const TEXT = {
  settleFirst: "请先处理保存提示，再进入阅读模式。",
  typedMeanwhile: "文档刚有新的输入，请再切换一次。",
} as const;

const frame = (win: Window, run: () => void) =>
  typeof win.requestAnimationFrame === "function" ? win.requestAnimationFrame(run) : win.setTimeout(run, 16);

export function createMode(ctx: Ctx): Pick<Api, "switchModeNow" | "refreshImagesNow"> {
  const { state, elements, doc } = ctx;
  const api = ctx.api;

  async function switchModeNow(choice: ModeChoice, split = choice === "split") {
    const target: EditorMode = choice === "split" ? "source" : choice;
    const editor = ctx.editor;
    if (!editor) return;
    // Already there: a switch asked for while another one ran can find its work done.
    if (state.mode === target && state.split === (target === "source" && split)) return;
    if (target === "reader") {
      if (state.pending) await api.flushSave();
      else await api.settleSaves();
      if (ctx.editor !== editor) return;
      if (state.pending) {
        ctx.toast(TEXT.settleFirst);
        return;
      }
    }

    const snapshot = editor.snapshot();
    const revision = state.revision;
    const matched = state.doc.snapshot != null && editor.matches(state.doc.snapshot);
    // Unedited, the file's own text goes to the source and reader views, not a re-serialisation.
    const text =
      target !== "rich" && matched && state.doc.raw !== "" ? state.doc.raw : await editor.getMarkdownAsync(snapshot);
    if (ctx.editor !== editor) return;
    if (state.revision !== revision) {
      ctx.toast(TEXT.typedMeanwhile);
      return;
    }

    const pane = state.mode === "source" ? elements.sourcePane : elements.richPane;
    const fraction = pane.scrollTop / Math.max(1, pane.scrollHeight - pane.clientHeight);
    const readerHeading = state.mode === "reader" ? editor.getPosition()?.heading : undefined;
    // Between the two text views the text is the same, so offsets carry over exactly.
    const sameText = state.mode !== "rich" && target !== "rich";
    const oldText = state.mode === "rich" ? "" : editor.getMarkdown();
    const anchor = await readAnchor(editor, oldText).catch(() => null);
    if (ctx.editor !== editor) return;
    if (state.revision !== revision) {
      ctx.toast(TEXT.typedMeanwhile);
      return;
    }
    let position: DocPosition | null = null;
    if (target === "reader") {
      position = { ...(editor.getPosition() ?? {}), progress: fraction };
      const headings = editor.headings?.() ?? [];
      const active = headings.length > 0 ? (editor.activeHeading?.(headings) ?? -1) : -1;
      // With the block at the top known, the heading would only pull the reader back to the section's start.
      if (active >= 0 && !anchor) position.heading = headings[active].text;
    }

    const wasPending = state.pending;
    state.mode = target;
    state.split = target === "source" && split;
    state.automaticReader = false;
    await api.mountEditor(text, position);
    if (!matched) state.doc.snapshot = null;
    if (wasPending) api.onEditorChange({ preserveDeletionGuard: true });

    const next = ctx.editor;
    if (next && target !== "reader") {
      const win = doc.defaultView ?? window;
      frame(win, async () => {
        if (ctx.editor !== next) return;
        if (anchor && (await showAnchor(next, anchor, text, sameText).catch(() => false))) return;
        if (ctx.editor !== next) return;
        const heading =
          typeof readerHeading === "string" ? next.headings?.().find((h) => h.text === readerHeading) : undefined;
        if (heading && next.scrollToHeading) {
          next.scrollToHeading(heading);
          return;
        }
        const scroller = state.mode === "source" ? elements.sourcePane : elements.richPane;
        scroller.scrollTop = fraction * Math.max(0, scroller.scrollHeight - scroller.clientHeight);
      });
    }
    // Not awaited: the reader places the block once its page arrives, and the tab queue must not wait on a worker.
    if (next && target === "reader" && anchor) void showAnchor(next, anchor, text, sameText).catch(() => false);
    next?.focus();
  }

  function refreshImagesNow() {
    const editor = ctx.editor;
    if (!editor) return;
    if (editor.refreshImages) {
      editor.refreshImages();
      return;
    }
    if (!editor.setMarkdown) return;
    const position = editor.getPosition();
    const text = editor.getMarkdown();
    editor.setMarkdown(text);
    editor.setPosition(position);
    ctx.layout().resetPreview?.();
    const preview = state.preview as { setMarkdown?: (markdown: string) => void } | null;
    preview?.setMarkdown?.(text);
  }

  return { switchModeNow, refreshImagesNow };
}
