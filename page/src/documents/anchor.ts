// The block at the top of the pane, carried across a mode switch. The views
// share no positions: the rich editor has document positions, the source
// editor and the reader character offsets into the text. What they share is
// the sequence of top-level blocks, so a switch carries the number of the
// block at the top (and, between the two text views of the same text, its
// exact offset) and the next view scrolls that block to the top.
//
// Mapping a text offset to a block number (or back) needs the text's blocks,
// which means lexing the whole text: seconds to minutes for a long document
// in the desktop engine, so it runs in a worker while the next view opens.

import type { Node } from "@milkdown/kit/prose/model";
import { lastIndexWhere } from "../editor/bisect";
import { topOf } from "../editor/handle";
import type { EditorView } from "@milkdown/kit/prose/view";
import { blockBox } from "../editor/placeholder-runs";
import { blockStarts, elementAt } from "../editor/position";
import type { TextMessage } from "../reader/transfer";
import { normalise, normalisedOffset, rawOffset } from "../markdown/line-breaks";
import type { DocumentEditor } from "./editor";
import { innerPlaceInText, isInnerPlace, lineAtInnerPlace, type InnerPlace } from "./inner-place";

export interface ReadingAnchor {
  /** Number of the top-level block at the pane's top. */
  block?: number;
  /** Where that block (or line) starts in the text of a text view. */
  offset?: number;
  /** Where the pane's top lies inside that block. */
  inner?: InnerPlace;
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

/**
 * Shorter texts are lexed on the page: that takes a few milliseconds, less
 * than starting a worker and sending it the text.
 */
export const PAGE_LEX_LIMIT = 50_000;

const isTextView = (e: unknown): e is TextView => typeof (e as TextView)?.topOffset === "function";
const isRichView = (e: DocumentEditor): e is DocumentEditor & RichView =>
  e.kind === "rich" && typeof (e as unknown as RichView).view?.state?.doc?.forEach === "function";

/**
 * A block that shows less than this at the pane's top (a sliver of its last
 * line, its margin) is not the one being read: the next one is.
 */
const SLIVER_PX = 12;

/** Number of the top-level block at the top of a rich editor's pane. */
function richTopBlock(editor: DocumentEditor & RichView): number | null {
  const top = topOf(editor.getPosition());
  if (!top) return null;
  const starts = blockStarts(editor.view.state.doc);
  const block = indexAtOrBefore(starts, top.pos);
  const view = editor.view as unknown as EditorView;
  if (block + 1 >= starts.length || typeof view.nodeDOM !== "function") return block;
  const el = elementAt(view, starts[block]!);
  if (!el) return block;
  const box = blockBox(el);
  return box.bottom - box.top - top.offset < SLIVER_PX ? block + 1 : block;
}

/**
 * Where the pane's top lies inside the block at the top of `editor` (a text
 * view showing `text`); null at a block's start, and for a rich editor whose top
 * block shows only a sliver (the anchor is the next block, at its start).
 */
export function innerPlaceOf(editor: DocumentEditor, text: string): InnerPlace | null {
  if (isRichView(editor)) {
    const top = topOf(editor.getPosition());
    if (!top || richTopBlock(editor) !== indexAtOrBefore(blockStarts(editor.view.state.doc), top.pos)) return null;
    return editor.innerPlace?.() ?? null;
  }
  if (editor.innerPlace) return editor.innerPlace();
  if (!isTextView(editor)) return null;
  const top = editor.topOffset();
  return top ? innerPlaceInText(lfText(text), top.offset) : null;
}

/**
 * The line to open a text view at: the start of the line at `inner` inside
 * the block starting at `at` in `text` (which may have CRLF line breaks,
 * counted as two like `at`).
 */
export function lineAtPlace(text: string, at: number, inner: InnerPlace | undefined): number {
  if (!inner) return at;
  if (!text.includes("\r")) return lineAtInnerPlace(text, at, inner);
  return rawOffset(text, lineAtInnerPlace(normalise(text), normalisedOffset(text, at), inner));
}

/** Index of the last entry at or before `value` in an ascending list (0 when none). */
export function indexAtOrBefore(list: readonly number[], value: number): number {
  return Math.max(0, lastIndexWhere(list.length, (i) => list[i]! <= value)!);
}

/**
 * Lexes in a worker of its own: the reader's worker script, asked for the
 * blocks only. `stopped` ends it early (another text's blocks are wanted),
 * the text's slices still to be sent included.
 */
async function lexInWorker(text: string, stopped: Promise<void>): Promise<number[]> {
  let cancelled = false;
  void stopped.then(() => (cancelled = true));
  const [{ default: ReaderWorker }, { sendText }] = await Promise.all([import("../reader/worker?worker&inline"), import("../reader/transfer")]);
  if (cancelled) throw new Error("no longer wanted");
  const worker = new ReaderWorker();
  try {
    return await new Promise<number[]>((resolve, reject) => {
      void stopped.then(() => reject(new Error("no longer wanted")));
      worker.onmessage = (event: MessageEvent<{ type: string; offsets?: number[]; message?: string }>) => {
        if (event.data.type === "blocks") resolve(event.data.offsets ?? []);
        else if (event.data.type === "error") reject(new Error(event.data.message));
      };
      worker.onerror = (event) => reject(new Error(event.message || "the block lexer failed"));
      // The text goes over as the reader's does, in slices; its last slice asks for the blocks instead of pages.
      const post = (m: TextMessage) => worker.postMessage(m.type === "open" ? { type: "blocks", id: 1, text: m.text } : m);
      sendText(post, text, { cancelled: () => cancelled }).catch(reject);
    });
  } finally {
    worker.terminate();
  }
}

/** On the page: a short text, or where there are no workers (tests under node). */
async function lexHere(text: string): Promise<number[]> {
  const { blockOffsets } = await import("../reader/markdown");
  return blockOffsets(text);
}

// A switch there and back again asks for the same text's blocks twice; a
// lexer still busy with an older text is stopped.
let last: { text: string; offsets: Promise<number[] | null>; stop(): void } | null = null;

/** Character offsets of the text's top-level blocks (null for a text too long to lex, when lexing failed or was stopped). */
export function textBlockOffsets(text: string): Promise<number[] | null> {
  if (text.length > ANCHOR_LEX_LIMIT) return Promise.resolve(null);
  if (last?.text === text) return last.offsets;
  last?.stop();
  let stop!: () => void;
  const stopped = new Promise<void>((resolve) => (stop = resolve));
  const inWorker = text.length >= PAGE_LEX_LIMIT && typeof Worker === "function";
  const offsets = (inWorker ? lexInWorker(text, stopped) : lexHere(text)).catch(() => null);
  last = { text, offsets, stop };
  return offsets;
}

/**
 * The anchor of an editor, given the text it shows. What the editor knows
 * (its top block, or its top offset) is read at once, before the caller
 * replaces the editor; a text view's block number may follow from the lexer,
 * which `full` starts on its first call (a view that takes the offset never
 * needs it).
 */
export function readAnchor(editor: DocumentEditor, text: string): { now: ReadingAnchor; full(): Promise<ReadingAnchor> } | null {
  const inner = innerPlaceOf(editor, text) ?? undefined;
  if (isRichView(editor)) {
    const block = richTopBlock(editor);
    if (block === null) return null;
    const now = { block, inner };
    return { now, full: () => Promise.resolve(now) };
  }
  if (!isTextView(editor)) return null;
  const top = editor.topOffset();
  if (!top) return null;
  if (typeof top.block === "number" && top.block >= 0) {
    const now = { block: top.block, offset: top.offset, inner };
    return { now, full: () => Promise.resolve(now) };
  }
  const now = { offset: top.offset, inner };
  let full: Promise<ReadingAnchor> | null = null;
  // The view's offsets count a CRLF as one character, as its text with plain line breaks does.
  const lookUp = () => textBlockOffsets(lfText(text)).then((offsets) => (offsets ? { ...now, block: indexAtOrBefore(offsets, top.offset) } : now));
  return { now, full: () => (full ??= lookUp()) };
}

/**
 * Whether `showAnchor` can place `anchor` in `editor` without lexing: the
 * rich editor and the reader find blocks by number, and a text view of the
 * same text takes the exact offset.
 */
export function placesAtOnce(editor: DocumentEditor, anchor: ReadingAnchor, sameText: boolean): boolean {
  if (isRichView(editor)) return typeof anchor.block === "number";
  if (!isTextView(editor)) return false;
  if (sameText && typeof anchor.offset === "number") return true;
  return typeof anchor.block === "number" && typeof editor.scrollToBlock === "function";
}

/** Puts an editable view's caret at `at` (a document position, or a text offset), where typing goes on; with `keepCaret`, only scrolls there. */
function caretAt(editor: DocumentEditor, at: number, keepCaret = false) {
  if (editor.kind === "rich") editor.setPosition({ mode: "rich", ...(keepCaret ? {} : { anchor: at }), top: { pos: at, offset: 0 } });
  else if (editor.kind === "source" && !keepCaret) editor.setPosition({ mode: "source", anchor: at });
}

/** A line's block markers (quote, list item, task box, heading): typed before them, text would not join the line's text. */
const LINE_MARKERS = /^(?:[ \t]*(?:>[ \t]?|(?:[-*+]|\d{1,9}[.)])[ \t]+(?:\[[ xX]\][ \t]+)?))*(?:[ \t]*#{1,6}[ \t]+)?/;

/** Length of the markers that open `line`. */
export function markersBefore(line: string): number {
  return LINE_MARKERS.exec(line)?.[0].length ?? 0;
}

/** The line of a text view's text at `at`. */
function lineOf(editor: DocumentEditor, at: number): { from: number; text: string } | undefined {
  return (editor as { view?: { state?: { doc?: { lineAt?(at: number): { from: number; text: string } } } } }).view?.state?.doc?.lineAt?.(at);
}

/** A source view's caret at the start of a line moves past the line's markers, to its text. */
export function caretPastMarkers(editor: DocumentEditor): void {
  if (editor.kind !== "source") return;
  const head = (editor.getPosition() as { anchor?: unknown } | null)?.anchor;
  if (typeof head !== "number") return;
  const line = lineOf(editor, head);
  const skip = line && line.from === head ? markersBefore(line.text) : 0;
  if (skip > 0) caretAt(editor, head + skip);
}

/** The caret to the block at the top of the pane, for a view placed by its scroll fraction alone. */
export function caretToTop(editor: DocumentEditor): void {
  if (isRichView(editor)) {
    const top = topOf(editor.getPosition());
    if (top) editor.setPosition({ mode: "rich", anchor: top.pos, top });
  } else if (isTextView(editor)) {
    const top = editor.topOffset();
    if (!top) return;
    caretAt(editor, top.offset);
    caretPastMarkers(editor);
  }
}

/**
 * Scrolls `editor` so the anchored block is at the top, with the caret of an
 * editable view at its start (unless `keepCaret`: the caret was carried). `sameText` says the new view shows the very
 * text the anchor's offset was taken in. Answers false when it could not
 * place the anchor. `stillWanted` is asked again after lexing: the user may
 * have moved on meanwhile.
 */
export async function showAnchor(
  editor: DocumentEditor,
  anchor: ReadingAnchor,
  text: string,
  sameText: boolean,
  stillWanted: () => boolean = () => true,
  keepCaret = false,
): Promise<boolean> {
  if (isRichView(editor)) {
    if (typeof anchor.block !== "number") return false;
    const starts = blockStarts(editor.view.state.doc);
    const pos = starts[Math.min(anchor.block, starts.length - 1)];
    if (pos === undefined) return false;
    caretAt(editor, pos, keepCaret);
    return true;
  }
  if (!isTextView(editor)) return false;
  if (sameText && typeof anchor.offset === "number") {
    caretAt(editor, anchor.offset, keepCaret);
    await editor.scrollToOffset(anchor.offset);
    return true;
  }
  if (typeof anchor.block !== "number") return false;
  if (editor.scrollToBlock) {
    await editor.scrollToBlock(anchor.block);
    return true;
  }
  const offsets = await textBlockOffsets(text);
  if (!offsets || offsets.length === 0 || !stillWanted()) return false;
  const offset = offsets[Math.min(anchor.block, offsets.length - 1)]!;
  caretAt(editor, offset, keepCaret);
  await editor.scrollToOffset(offset);
  return true;
}

/**
 * Where a view's top is in its text, kept with a remembered position: the
 * offset of the line or block at the top in the text with plain LF line
 * breaks, and the text that starts there. A pixel offset does not survive a
 * new editor (its line heights are estimates until it has laid the lines
 * out), a text position does; and a view can open right there, so its first
 * frame already shows it. The text tells whether the offset still means the
 * same place in the text the view opens with (a reload after an outside
 * change, a crash restore reading the file again).
 */
export interface TextPlace {
  offset: number;
  text: string;
  /** Where the pane's top lay inside the block starting there. */
  inner?: InnerPlace;
}

/** Enough text to tell a place from any other in a long document of repeated lines. */
const PLACE_TEXT = 64;

/** How far a place may have moved in the new text (an outside change above it) and still be found. */
const PLACE_DRIFT = 200_000;

const lfText = (text: string) => (text.includes("\r") ? normalise(text) : text);

/** The place at the top of `editor`, which shows `text` (for the rich editor: the text it was opened with). */
export function textPlaceOf(editor: DocumentEditor, text: string): TextPlace | null {
  let offset: number | null | undefined;
  let own = text;
  if (isRichView(editor)) {
    // The block's start is known in the text the editor opened with (the file's own, or with plain line breaks
    // when it came from a text view), while its document is as it opened.
    const block = richTopBlock(editor);
    if (block === null) return null;
    const raw = editor.blockOffset?.(block, text);
    if (typeof raw === "number") offset = text.includes("\r") ? normalisedOffset(text, raw) : raw;
    else if (text.includes("\r")) offset = editor.blockOffset?.(block, normalise(text));
    own = lfText(text);
  } else if (isTextView(editor)) {
    offset = editor.topOffset()?.offset;
    own = lfText(editor.getMarkdown());
  }
  if (typeof offset !== "number") return null;
  return placeInText(own, offset, innerPlaceOf(editor, own));
}

/** The place at `offset` of `text` (plain LF line breaks), `inner` inside the block starting there. */
function placeInText(text: string, offset: number, inner: InnerPlace | null): TextPlace | null {
  if (offset < 0 || offset >= text.length) return null;
  const place: TextPlace = { offset, text: text.slice(offset, offset + PLACE_TEXT) };
  if (inner) place.inner = inner;
  return place;
}

/** The place at `at`, an offset of `content` (which may have CRLF line breaks, counted as two). */
export function placeAt(content: string, at: number, inner: InnerPlace | null): TextPlace | null {
  return placeInText(lfText(content), content.includes("\r") ? normalisedOffset(content, at) : at, inner);
}

/** `position` with the place at the top of `editor` added, when it can be told. */
export function withTextPlace<T extends object | null>(position: T, editor: DocumentEditor, text: string): T {
  if (!position) return position;
  const place = textPlaceOf(editor, text);
  return place ? { ...position, place } : position;
}

function isPlace(value: unknown): value is TextPlace {
  const p = value as TextPlace | null;
  return typeof p?.offset === "number" && Number.isInteger(p.offset) && p.offset >= 0 && typeof p.text === "string" && p.text !== "";
}

/**
 * Where the place kept in `position` starts in `content` (an offset of
 * `content` itself, CRLF line breaks counted as two): at its own offset when
 * the text there is still the same (`exact`), else at the nearest spot
 * holding that text; undefined when there is none.
 */
export function placeIn(content: string, position: unknown): { at: number; exact: boolean; inner?: InnerPlace } | undefined {
  const place = (position as { place?: unknown } | null)?.place;
  if (!isPlace(place)) return undefined;
  const lf = lfText(content);
  let at = -1;
  if (lf.startsWith(place.text, place.offset)) at = place.offset;
  else {
    const before = lf.lastIndexOf(place.text, place.offset);
    const after = lf.indexOf(place.text, place.offset);
    const near = [before, after].filter((i) => i >= 0 && Math.abs(i - place.offset) <= PLACE_DRIFT);
    if (near.length === 0) return undefined;
    at = near.reduce((a, b) => (Math.abs(a - place.offset) <= Math.abs(b - place.offset) ? a : b));
  }
  const found = { at: lf === content ? at : rawOffset(content, at), exact: at === place.offset };
  return isInnerPlace(place.inner) ? { ...found, inner: place.inner } : found;
}
