// The block at the top of the pane, carried across a mode switch. The views
// share no positions: the rich editor has document positions, the source
// editor and the reader character offsets into the text. What they share is
// the sequence of top-level blocks, so a switch carries the number of the
// block at the top (and, between the two text views of the same text, its
// exact offset) and the next view scrolls that block to the top.

import type { Node } from "@milkdown/kit/prose/model";
import { lastIndexWhere } from "../editor/bisect";
import { topOf } from "../editor/handle";
import { blockStarts } from "../editor/position";
import type { DocumentEditor } from "./editor";

export interface ReadingAnchor {
  /** Number of the top-level block at the pane's top. */
  block?: number;
  /** Where that block (or line) starts in the text of a text view. */
  offset?: number;
}

interface TextView {
  topOffset(): { offset: number; block?: number; inset: number } | null;
  scrollToOffset(offset: number, inset?: number): unknown;
  scrollToBlock?(block: number, inset?: number): unknown;
}

interface RichView {
  view: { state: { doc: Node } };
}

/** Texts longer than this are not lexed for block numbers; the switch keeps the scroll fraction instead. */
export const ANCHOR_LEX_LIMIT = 4_000_000;

const isTextView = (e: unknown): e is TextView => typeof (e as TextView)?.topOffset === "function";
const isRichView = (e: DocumentEditor): e is DocumentEditor & RichView =>
  e.kind === "rich" && typeof (e as unknown as RichView).view?.state?.doc?.forEach === "function";

/** Index of the last entry at or before `value` in an ascending list (0 when none). */
export function indexAtOrBefore(list: readonly number[], value: number): number {
  return Math.max(0, lastIndexWhere(list.length, (i) => list[i]! <= value)!);
}

async function textBlockOffsets(text: string): Promise<number[] | null> {
  if (text.length > ANCHOR_LEX_LIMIT) return null;
  const { blockOffsets } = await import("../reader/markdown");
  return blockOffsets(text);
}

/** The anchor of an editor, given the text it shows. */
export async function readAnchor(editor: DocumentEditor, text: string): Promise<ReadingAnchor | null> {
  if (isRichView(editor)) {
    const top = topOf(editor.getPosition());
    if (!top) return null;
    return { block: indexAtOrBefore(blockStarts(editor.view.state.doc), top.pos) };
  }
  if (!isTextView(editor)) return null;
  const top = editor.topOffset();
  if (!top) return null;
  if (typeof top.block === "number" && top.block >= 0) return { block: top.block, offset: top.offset };
  const offsets = await textBlockOffsets(text);
  return { offset: top.offset, ...(offsets ? { block: indexAtOrBefore(offsets, top.offset) } : {}) };
}

/**
 * Scrolls `editor` so the anchored block is at the top. `sameText` says the
 * new view shows the very text the anchor's offset was taken in. Answers
 * false when it could not place the anchor.
 */
export async function showAnchor(editor: DocumentEditor, anchor: ReadingAnchor, text: string, sameText: boolean): Promise<boolean> {
  if (isRichView(editor)) {
    if (typeof anchor.block !== "number") return false;
    const starts = blockStarts(editor.view.state.doc);
    const pos = starts[Math.min(anchor.block, starts.length - 1)];
    if (pos === undefined) return false;
    editor.setPosition({ mode: "rich", top: { pos, offset: 0 } });
    return true;
  }
  if (!isTextView(editor)) return false;
  if (sameText && typeof anchor.offset === "number") {
    await editor.scrollToOffset(anchor.offset);
    return true;
  }
  if (typeof anchor.block !== "number") return false;
  if (editor.scrollToBlock) {
    await editor.scrollToBlock(anchor.block);
    return true;
  }
  const offsets = await textBlockOffsets(text);
  if (!offsets || offsets.length === 0) return false;
  await editor.scrollToOffset(offsets[Math.min(anchor.block, offsets.length - 1)]!);
  return true;
}
