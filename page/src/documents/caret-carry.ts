// The caret of the view being left, carried to the view that replaces it
// (编辑, 源码, 分屏): read as an offset into the text the new view opens
// with, put back there once it is open, and shown. A caret the user could
// not see when they switched is not carried: the new view's caret goes to
// the first text it shows instead, inside a block that starts above the
// pane too (`caretToFirstInView`; the source view opens at the line there).

import type { Node } from "@milkdown/kit/prose/model";
import type { EditorView } from "@milkdown/kit/prose/view";
import { lazyControllerOf } from "../editor/lazy-controller";
import { elementAt, topBlockOf } from "../editor/position";
import { textCaretNear } from "../editor/text-caret";
import { normalise, normalisedOffset, rawOffset } from "../markdown/line-breaks";
import { indexAtOrBefore } from "./anchor";
import { blocksPlace, blockWithText, carryOffset, markdownOffset, markdownPlace, richCaretPlace, richPosOf } from "./caret-place";
import type { DocumentEditor } from "./editor";
import { firstCodeLineShown } from "./inner-place";

/** Marks the caret in a copy of the rich document, to find it in that copy's Markdown. */
const MARK = "\uE001";

interface Rect {
  top: number;
  bottom: number;
}

interface RichSide {
  view: {
    state: { doc: Node; selection: { head: number }; tr: { insertText(text: string, from: number): { doc: Node } } };
    coordsAtPos(pos: number): Rect;
    dispatch(tr: unknown): void;
  };
  blockOffsets?(text: string): number[] | null;
}

interface TextSide {
  view: { state: { selection: { main: { head: number } } }; coordsAtPos(pos: number): Rect | null };
  scrollToOffset(offset: number, inset?: number): unknown;
}

const richSide = (e: DocumentEditor): (DocumentEditor & RichSide) | null =>
  e.kind === "rich" && typeof (e as unknown as RichSide).view?.state?.selection?.head === "number" ? (e as DocumentEditor & RichSide) : null;
const textSide = (e: DocumentEditor): (DocumentEditor & TextSide) | null =>
  e.kind === "source" && typeof (e as unknown as TextSide).view?.state?.selection?.main?.head === "number" ? (e as DocumentEditor & TextSide) : null;

/** The caret's position in the editor's own terms (a document position, or an offset of its LF text). */
function headOf(editor: DocumentEditor): number | null {
  return richSide(editor)?.view.state.selection.head ?? textSide(editor)?.view.state.selection.main.head ?? null;
}

/** Whether the editor's caret is drawn inside `pane`'s visible part. */
export function caretInView(editor: DocumentEditor, pane: HTMLElement): boolean {
  const head = headOf(editor);
  const view = (richSide(editor) ?? textSide(editor))?.view;
  if (head === null || !view) return false;
  let box: Rect | null;
  try {
    box = view.coordsAtPos(head);
  } catch {
    return false;
  }
  if (!box) return false;
  const r = pane.getBoundingClientRect();
  return box.bottom > r.top && box.top < r.bottom;
}

/**
 * Where the caret of `editor` (rich or source) is in `text`, the text the
 * next view opens with; null when it cannot be told. `blockAt` answers
 * where a rich block starts in `text` while the rich editor is as it opened
 * from it; an edited rich document is written once more with a mark at the
 * caret, and the mark's offset carried into `text`.
 */
export async function caretOffsetIn(
  editor: DocumentEditor,
  text: string,
  blockAt: (block: number) => number | undefined,
): Promise<number | null> {
  const rich = richSide(editor);
  if (rich) {
    const { state } = rich.view;
    const place = richCaretPlace(state.doc, state.selection.head);
    if (!place) return null;
    const start = blockAt(place.block);
    if (start !== undefined) {
      const end = blockAt(place.block + 1) ?? text.length;
      return start + markdownOffset(text.slice(start, end), place);
    }
    const at = textCaretNear(state.doc, state.selection.head).head;
    const marked = await editor.getMarkdownAsync(state.tr.insertText(MARK, at).doc);
    const offset = marked.indexOf(MARK);
    return offset < 0 ? null : carryOffset(marked.slice(0, offset) + marked.slice(offset + 1), offset, text);
  }
  const source = textSide(editor);
  if (!source) return null;
  const head = source.view.state.selection.main.head;
  const own = editor.getMarkdown();
  // The view counts a CRLF as one character, whether its text writes the file's CRLF breaks back or shows them as LF.
  if (own !== text && !(text.includes("\r") && normalise(text) === own)) return null;
  return text.includes("\r") ? rawOffset(text, head) : head;
}

/** Puts the caret of the new view at `offset` of `text`, the text it opened with. Answers whether it could. */
export function placeCaret(editor: DocumentEditor, offset: number, text: string): boolean {
  if (textSide(editor)) {
    editor.setPosition({ mode: "source", anchor: text.includes("\r") ? normalisedOffset(text, offset) : offset });
    return true;
  }
  const rich = richSide(editor);
  const starts = rich?.blockOffsets?.(text);
  if (!rich || !starts || starts.length === 0) return false;
  const block = indexAtOrBefore(starts, offset);
  const from = starts[block]!;
  const segment = text.slice(from, starts[block + 1] ?? text.length);
  const pos = richPosOf(rich.view.state.doc, { block, ...markdownPlace(segment, offset - from) });
  if (pos === null) return false;
  editor.setPosition({ mode: "rich", anchor: pos });
  return true;
}

/** Scrolls the caret into `pane` when it is not in sight there. */
export function revealCaret(editor: DocumentEditor, pane: HTMLElement): void {
  if (caretInView(editor, pane)) return;
  const rich = richSide(editor);
  if (rich) {
    const { view } = rich;
    view.dispatch((view.state.tr as unknown as { scrollIntoView(): unknown }).scrollIntoView());
    return;
  }
  const source = textSide(editor);
  if (source) source.scrollToOffset(source.view.state.selection.main.head, -Math.round(pane.clientHeight / 3));
}

/** How far past the caret the text is read to find its block in a first screen (a screenful of blocks). */
const FIRST_SCREEN_TEXT = 20_000;

/**
 * Puts the caret of a rich editor that shows its first screen (the blocks
 * from `from` of `text` on, the rest still to go in around them) at `offset`
 * of `text`, when that lies in them: keys typed from then on go where the
 * caret was in the view left. Answers whether it could.
 */
export function placeOpeningCaret(view: unknown, offset: number, text: string, from: number): boolean {
  const v = view as Partial<RichSide["view"]> & { state?: { tr: { setSelection(s: unknown): unknown } } };
  if (typeof v?.state?.doc?.forEach !== "function" || typeof v.dispatch !== "function" || offset < from) return false;
  const cut = text.indexOf("\n\n", Math.min(text.length, offset + FIRST_SCREEN_TEXT));
  const place = blocksPlace(text.slice(from, cut < 0 ? text.length : cut), offset - from);
  const doc = v.state.doc;
  // The first screen may begin a block or two before `from`: the block is the one with the caret's text.
  const block = blockWithText(doc, place);
  const pos = block === null ? null : richPosOf(doc, { ...place, block });
  if (pos === null) return false;
  v.dispatch(v.state.tr.setSelection(textCaretNear(doc, pos)));
  return true;
}

/** How far down the pane the first text in view is looked for, and in what steps (less than a line). */
const SEARCH_PX = 320;
const STEP_PX = 6;

/**
 * The position of the first text the rich editor shows in `pane`: the top
 * block's first text when its top shows; inside a block that starts above
 * the pane (a tall code block, list, table or paragraph), its first line
 * shown whole, or more than half of it. Null when none can be told.
 */
export function firstTextInView(view: EditorView, pane: HTMLElement): number | null {
  const top = lazyControllerOf(view)?.topBlock() ?? topBlockOf(view, pane);
  const { doc } = view.state;
  const node = top ? doc.nodeAt(top.pos) : null;
  if (!top || !node) return null;
  if (top.offset <= 0) return textCaretNear(doc, top.pos).head;
  const el = elementAt(view, top.pos);
  if (!el) return null;
  // Code is its own editor inside the block: the document has no position for a point in it, but has its lines.
  if (node.type.spec.code) {
    const line = firstCodeLineShown(pane, el);
    if (line !== null) {
      const text = node.textContent;
      let at = 0;
      for (let i = 0; i < line && at >= 0; i++) at = text.indexOf("\n", at) + 1 || -1;
      if (at >= 0) return top.pos + 1 + at;
    }
  }
  const box = pane.getBoundingClientRect();
  const left = Math.max(box.left, el.getBoundingClientRect().left) + 2;
  for (let y = box.top + 2; y < Math.min(box.bottom, box.top + SEARCH_PX); y += STEP_PX) {
    const hit = view.posAtCoords({ left, top: y });
    if (!hit) continue;
    const head = textCaretNear(doc, hit.pos).head;
    let caret: Rect;
    try {
      caret = view.coordsAtPos(head);
    } catch {
      continue;
    }
    if ((caret.top + caret.bottom) / 2 >= box.top && caret.bottom <= box.bottom) return head;
  }
  return null;
}

/** The rich editor's view, given the editor or the view itself (a first screen shows before its editor is there). */
function richViewOf(of: unknown): EditorView | null {
  const view = (of as DocumentEditor | null)?.kind === "rich" ? richSide(of as DocumentEditor)?.view : of;
  return typeof (view as EditorView | null)?.posAtCoords === "function" ? (view as EditorView) : null;
}

/**
 * Puts the caret of a rich editor (`of`, or its view showing its first
 * screen) at the first text in view, the pane left where it is: keys typed
 * next go where the user looks. False for any other view.
 */
export function caretToFirstInView(of: unknown, pane: HTMLElement): boolean {
  const view = richViewOf(of);
  if (!view) return false;
  const head = firstTextInView(view, pane);
  if (head === null) return false;
  if (view.state.selection.empty && view.state.selection.head === head) return true;
  view.dispatch(view.state.tr.setSelection(textCaretNear(view.state.doc, head)));
  // A block's own editor (code) with the focus keeps its old caret: the
  // document hands it the new one only as it takes the focus back.
  const active = view.dom.ownerDocument.activeElement;
  if (active && active !== view.dom && view.dom.contains(active)) view.focus();
  return true;
}
