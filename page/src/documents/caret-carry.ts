// The caret of the view being left, carried to the view that replaces it
// (编辑, 源码, 分屏): read as an offset into the text the new view opens
// with, put back there once it is open, and shown. A caret the user could
// not see when they switched is not carried: the new view's caret goes to
// the first text it shows instead (`caretToTop`).

import type { Node } from "@milkdown/kit/prose/model";
import { textCaretNear } from "../editor/text-caret";
import { normalise, normalisedOffset, rawOffset } from "../markdown/line-breaks";
import { indexAtOrBefore } from "./anchor";
import { blocksPlace, blockWithText, carryOffset, markdownOffset, markdownPlace, richCaretPlace, richPosOf } from "./caret-place";
import type { DocumentEditor } from "./editor";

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
 * caret was in the view left.
 */
export function placeOpeningCaret(view: unknown, offset: number, text: string, from: number): void {
  const v = view as Partial<RichSide["view"]> & { state?: { tr: { setSelection(s: unknown): unknown } } };
  if (typeof v?.state?.doc?.forEach !== "function" || typeof v.dispatch !== "function" || offset < from) return;
  const cut = text.indexOf("\n\n", Math.min(text.length, offset + FIRST_SCREEN_TEXT));
  const place = blocksPlace(text.slice(from, cut < 0 ? text.length : cut), offset - from);
  const doc = v.state.doc;
  // The first screen may begin a block or two before `from`: the block is the one with the caret's text.
  const block = blockWithText(doc, place);
  const pos = block === null ? null : richPosOf(doc, { ...place, block });
  if (pos !== null) v.dispatch(v.state.tr.setSelection(textCaretNear(doc, pos)));
}
