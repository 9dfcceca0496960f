// Switching the editor kind of the active tab, and re-rendering its images.
// Both replace or rewrite the editor under the document, so both run inside
// the tab queue.
import { claimKeys, sendKeys, wasHeld, type HeldKey } from "../editor/early-keys";
import { MODIFIER_KEYS } from "../keys";
import { nextTask } from "../markdown/next-task";
import type { EditorMode } from "../ui-state";
import { activeRecord, type Api, type Ctx } from "./context";
import { normalise, rawOffset } from "../markdown/line-breaks";
import { caretPastMarkers, caretToTop, lineAtPlace, placeIn, placesAtOnce, readAnchor, showAnchor, textBlockOffsets, withTextPlace } from "./anchor";
import { caretInView, caretOffsetIn, caretToFirstInView, placeCaret, placeOpeningCaret, revealCaret } from "./caret-carry";
import type { DocPosition, DocumentEditor, ModeChoice } from "./editor";
import { holdInnerPlace } from "./inner-place";
import { isLeftView } from "./mount";

export const TEXT = {
  settleFirst: "请先处理保存提示，再进入阅读模式。",
  typedMeanwhile: "文档刚有新的输入，请再切换一次。",
} as const;

const frame = (win: Window, run: () => void) =>
  typeof win.requestAnimationFrame === "function" ? win.requestAnimationFrame(run) : win.setTimeout(run, 16);

const POINTER_INPUT = ["wheel", "touchstart", "pointerdown"] as const;

/**
 * How long a switch waits for the lexer to find the block left at the top
 * (between the rich editor and the source view) before it lets the keys
 * held meanwhile go in where the scroll fraction put the view.
 */
export const ANCHOR_WAIT_MS = 2000;

/**
 * Whether the user has scrolled, clicked or pressed a key of their own since
 * this was called. A block placed late must not undo that. Keys held for the
 * new view are not theirs to count while held (they were typed before it was
 * there), but are once typed into it (`touch`): they went in where the caret
 * was then. Keys are watched before anyone sees them, since the editors
 * cancel the keys they act on (Enter, Page Down); which of them were held is
 * known only once they have been handled.
 */
function watchUserInput(doc: Document): { untouched(): boolean; touch(): void; stop(): void } {
  const win = doc.defaultView ?? window;
  let touched = false;
  let keys: KeyboardEvent[] = [];
  const onInput = () => (touched = true);
  const onKey = (event: KeyboardEvent) => {
    if (!touched && !MODIFIER_KEYS.has(event.key)) keys.push(event);
  };
  for (const type of POINTER_INPUT) doc.addEventListener(type, onInput, { capture: true, passive: true });
  win.addEventListener("keydown", onKey, true);
  return {
    untouched() {
      if (keys.some((event) => !wasHeld(event))) touched = true;
      keys = [];
      return !touched;
    },
    touch: () => void (touched = true),
    stop() {
      for (const type of POINTER_INPUT) doc.removeEventListener(type, onInput, { capture: true });
      win.removeEventListener("keydown", onKey, true);
    },
  };
}

export function createMode(ctx: Ctx): Pick<Api, "switchModeNow" | "refreshImagesNow"> {
  const { state, elements, doc } = ctx;
  const api = ctx.api;
  /**
   * A view left before it was ready (see `leftView`): where it was to open,
   * for the switch replacing it, and whether that place was read in a text view.
   */
  let unshown: { editor: DocumentEditor; anchor: ReturnType<typeof readAnchor>; fraction: number; fromText: boolean; text: string } | null = null;

  /**
   * Keys typed while the view is switched to an editable one are held and
   * typed into it once it is there, at the block the user left. The mode
   * button just clicked, or the read-only view being left, would take them
   * otherwise, so the focus leaves those for the page's body, where keys
   * are held.
   */
  function holdKeysFor(editor: DocumentEditor): () => void {
    const active = doc.activeElement as HTMLElement | null;
    if (active && active !== doc.body && (elements.modeSwitch.contains(active) || (editor.kind === "reader" && elements.editor.contains(active)))) {
      active.blur();
    }
    return claimKeys(doc);
  }

  async function switchModeNow(choice: ModeChoice, split = choice === "split") {
    const target: EditorMode = choice === "split" ? "source" : choice;
    const editor = ctx.editor;
    if (!editor) return;
    // Already there: a switch asked for while another one ran can find its work done.
    if (state.mode === target && state.split === (target === "source" && split)) return;
    const releaseKeys = target === "reader" ? () => {} : holdKeysFor(editor);
    try {
      await switchEditor(editor, target, split, releaseKeys);
      api.recordSession();
    } finally {
      releaseKeys();
    }
  }

  /**
   * Where the rich editor's block starts in `text`, which may be the file's own text with CRLF line breaks
   * where the editor opened with the source view's (which counts each as one).
   */
  function richBlockAt(editor: DocumentEditor, block: number, text: string): number | undefined {
    const at = editor.blockOffset?.(block, text);
    if (typeof at === "number") return at;
    if (!text.includes("\r")) return undefined;
    const lf = editor.blockOffset?.(block, normalise(text));
    return typeof lf === "number" ? rawOffset(text, lf) : undefined;
  }

  /**
   * `letKeysGo` hands the keys held for the switch to the new view as soon as
   * it shows its first screen, while a long text is still going in: from then
   * on they go in at the caret it draws, not seconds later.
   */
  async function switchEditor(editor: DocumentEditor, target: EditorMode, split: boolean, letKeysGo: () => void) {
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
    // The caret the user sees goes with them, to the same character; one out of sight does not.
    const caretPane = state.mode === "source" ? elements.sourcePane : elements.richPane;
    const caret =
      target !== "reader" && caretInView(editor, caretPane) ? await caretOffsetIn(editor, text, (b) => richBlockAt(editor, b, text)) : null;
    if (ctx.editor !== editor) return;
    if (state.revision !== revision) {
      ctx.toast(TEXT.typedMeanwhile);
      return;
    }

    const carried = unshown?.editor === editor ? unshown : null;
    unshown = null;
    const pane = state.mode === "source" ? elements.sourcePane : elements.richPane;
    const fraction = carried?.fraction ?? pane.scrollTop / Math.max(1, pane.scrollHeight - pane.clientHeight);
    const readerHeading = state.mode === "reader" ? editor.getPosition()?.heading : undefined;
    // Between the two text views the text is the same, so offsets carry over exactly.
    const fromText = carried ? carried.fromText : state.mode !== "rich";
    const sameText = fromText && target !== "rich";
    const oldText = state.mode === "rich" ? "" : editor.getMarkdown();
    // Read before the editor goes; a block number still to be looked up follows while the next view opens
    // (the reader takes a text view's offset as it is).
    const anchor = carried ? carried.anchor : readAnchor(editor, oldText);
    let position: DocPosition | null = null;
    if (target === "reader") {
      position = { ...(editor.getPosition() ?? {}), progress: fraction };
      const headings = editor.headings?.() ?? [];
      const active = headings.length > 0 ? (editor.activeHeading?.(headings) ?? -1) : -1;
      // With the block at the top known, the heading would only pull the reader back to the section's start.
      if (active >= 0 && !anchor) position.heading = headings[active].text;
    }

    // Each view can open right at the block, from the very text the offset was read in (or, leaving the rich
    // editor, the text it opened with, its document unchanged).
    // (The source view shows a file's CRLF line breaks as LF: its text is the file's all the same.)
    // A place carried over a view left while it opened was read in the text view before it: its offset holds
    // while the text is that one still, and the next view opens right there, not first at the scroll fraction.
    const anchorText = carried ? carried.text : oldText;
    const sameAsOld = anchorText === text || (text.includes("\r") && anchorText !== "" && normalise(text) === anchorText);
    const textAt = typeof anchor?.now.offset === "number" && sameAsOld ? rawOffset(text, anchor.now.offset) : undefined;
    const block = anchor?.now.block;
    const richAt = target !== "rich" && !carried && state.mode === "rich" && typeof block === "number" ? richBlockAt(editor, block, text) : undefined;
    // A view left while it opened (a tab entered again, a document opened) stands for the place it was to show.
    const rememberedPlace = !carried && isLeftView(editor) ? placeIn(text, editor.getPosition()) : undefined;
    const remembered = rememberedPlace?.at;
    const blockAt = (target === "rich" ? textAt : (textAt ?? richAt)) ?? remembered;
    // Where the pane's top was inside that block: the source view opens right at that line, the others show the
    // block first and then move into it.
    const inner = anchor?.now.inner ?? rememberedPlace?.inner;
    const openAt = target === "source" && blockAt !== undefined ? lineAtPlace(text, blockAt, inner) : blockAt;
    const showInner = () => {
      if (inner && target !== "source" && ctx.editor === next && input.untouched()) next.showInnerPlace?.(inner);
    };
    // Otherwise the block is looked up while the new view opens: its number in the old text, and the new
    // text's blocks when it must be lexed to find it there.
    if (anchor && openAt === undefined && target !== "reader") void anchor.full();
    if (anchor && openAt === undefined && !sameText && target === "source") void textBlockOffsets(text);

    const wasPending = state.pending;
    state.mode = target;
    state.split = target === "source" && split;
    state.automaticReader = false;
    // Should the page end while the new view opens (seconds for a long text), the tab comes back in that view, at
    // the place left.
    const tab = activeRecord(state);
    if (tab) {
      tab.mode = state.mode;
      tab.split = state.split;
      const left = editor.getPosition();
      if (left) tab.position = withTextPlace(left, editor, text);
    }
    api.recordSession();
    // A long text's first screen takes the keys at once, at the caret carried into it.
    // The caret's block is read from the text from the start of the first screen's first block: `openAt` from the
    // source view is the line at its top, which may lie inside a code block, and read from there the code block's
    // closing fence opens one that takes in the caret's paragraph.
    const shown = (view?: unknown, firstAt?: number) => {
      try {
        const from = openAt === undefined ? undefined : Math.min(openAt, firstAt ?? openAt);
        const placed = caret !== null && from !== undefined && placeOpeningCaret(view, caret, text, from);
        // Its first block is the one left at the top: the line read inside it shows from the first frame on,
        // not a jump seconds later, once the rest is in.
        const first = (view as { dom?: Element } | undefined)?.dom?.firstElementChild;
        if (inner && openAt !== undefined && first instanceof HTMLElement) holdInnerPlace(elements.richPane, first, inner);
        // Not there, the caret is at the first screen's first block, which may begin above the pane.
        if (!placed) caretToFirstInView(view, elements.richPane);
      } finally {
        // Whatever became of the caret, the keys are not held back for seconds more.
        letKeysGo();
      }
    };
    await api.mountEditor(text, position, { sameDocument: true, openAt, onShown: target === "rich" ? shown : undefined });
    if (!matched) state.doc.snapshot = null;
    if (wasPending) api.onEditorChange({ preserveDeletionGuard: true });

    const next = ctx.editor;
    if (!next) return;
    const input = watchUserInput(doc);
    // Keys typed into its first screen while the rest went in count as the user's own, and so does a heading chosen meanwhile.
    if (next.editedWhileOpening || next.movedWhileOpening) input.touch();
    const wanted = () => ctx.editor === next && input.untouched();
    const placeAnchor = async () => {
      if (!anchor) return false;
      const at = placesAtOnce(next, anchor.now, sameText) ? anchor.now : await anchor.full();
      return wanted() && (await showAnchor(next, at, text, sameText, wanted, caret !== null));
    };
    if (isLeftView(next)) {
      // Nothing will be shown here; the switch replacing it places the block.
      unshown = { editor: next, anchor, fraction, fromText, text: anchorText };
      input.stop();
      return;
    }
    if (target === "reader") {
      // Not awaited: the reader places the block once its page arrives, and the tab queue must not wait on a worker.
      if (next.openedAt) {
        showInner();
        input.stop();
      } else
        void placeAnchor()
          .then((placed) => placed && showInner())
          .catch(() => false)
          .finally(input.stop);
      next.focus();
      return;
    }
    // The new view has laid out by the next frame.
    await new Promise<void>((resolve) => frame(doc.defaultView ?? window, resolve));
    if (ctx.editor !== next) return input.stop();
    if (next.openedAt) {
      // It opened at the block, and the user may have moved on from there since.
      showInner();
      input.stop();
    } else if (anchor && placesAtOnce(next, anchor.now, sameText)) {
      if (await showAnchor(next, anchor.now, text, sameText, undefined, caret !== null).catch(() => false)) showInner();
      input.stop();
    } else {
      const heading =
        typeof readerHeading === "string" ? next.headings?.().find((h) => h.text === readerHeading) : undefined;
      if (heading && next.scrollToHeading) next.scrollToHeading(heading);
      else {
        const scroller = state.mode === "source" ? elements.sourcePane : elements.richPane;
        scroller.scrollTop = fraction * Math.max(0, scroller.scrollHeight - scroller.clientHeight);
      }
      // The block follows once the lexer has found it, unless the user has moved on by then.
      const placing = placeAnchor().catch(() => false);
      void placing.finally(input.stop);
      const win = doc.defaultView ?? window;
      let timer = 0;
      const placed = await Promise.race([placing, new Promise<false>((resolve) => (timer = win.setTimeout(() => resolve(false), ANCHOR_WAIT_MS)))]);
      win.clearTimeout(timer);
      if (ctx.editor !== next) return;
      if (!placed && input.untouched() && caret === null) caretToTop(next);
    }
    if (caret !== null && input.untouched() && placeCaret(next, caret, text)) {
      revealCaret(next, state.mode === "source" ? elements.sourcePane : elements.richPane);
    } else if (caret === null && input.untouched() && !caretToFirstInView(next, elements.richPane)) caretPastMarkers(next);
    // The frame that shows the block paints before the keys go in.
    await nextTask();
    if (ctx.editor !== next) return;
    // Held keys go in at the caret as it is now; a block found later must not take it from them.
    if (next.typeKey) await typeHeldKeys(next, input.touch);
    if (ctx.editor === next) next.focus();
  }

  /**
   * Types the keys held during the switch into `next`, and those that come
   * while it does, one a task: each is a transaction of a possibly long
   * document, and ten of them in one task held the page for a fifth of a
   * second in the desktop engine.
   */
  function typeHeldKeys(next: DocumentEditor, onTyped: () => void): Promise<void> {
    const queue: HeldKey[] = [];
    let draining: Promise<void> | null = null;
    const drain = async () => {
      while (queue.length > 0) {
        await nextTask();
        if (ctx.editor !== next) break;
        onTyped();
        next.typeKey!(queue.shift()!);
      }
      queue.length = 0;
      draining = null;
    };
    sendKeys((key) => {
      queue.push(key);
      draining ??= drain();
    });
    return draining ?? Promise.resolve();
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
