// Find and replace state of the rich editor. Matches are document ranges
// inside single textblocks, found case-insensitively without overlaps, or
// places inside the text a leaf node shows (raw HTML shows its source, an
// image block its caption). While a search is open, an edit re-searches only
// the textblocks it touched, so typing in a long document with the find bar
// open stays cheap.

import type { Node } from "@milkdown/kit/prose/model";
import { Plugin, PluginKey, type EditorState, type Transaction } from "@milkdown/kit/prose/state";
import { AttrStep } from "@milkdown/kit/prose/transform";
import { Decoration, DecorationSet } from "@milkdown/kit/prose/view";
import { nextTask } from "../markdown/next-task";

export interface FindMatch {
  from: number;
  to: number;
  /** A match inside the text a leaf shows: the leaf is [from, to], the match these offsets of its text. */
  inner?: { start: number; end: number };
}

export interface FindState {
  query: string;
  matches: FindMatch[];
  index: number;
}

export interface FindMeta {
  query?: string;
  index?: number;
  /** The query's matches in the transaction's document, when already found (by `searchInSlices`). */
  matches?: FindMatch[];
}

export const FIND_KEY = new PluginKey<FindState>("tolva-find");

const EMPTY: FindState = { query: "", matches: [], index: 0 };
const OBJECT = "\uFFFC";

/** Lower-cases without changing the length, so text offsets keep matching document offsets. */
function foldCase(text: string): string {
  const lower = text.toLowerCase();
  if (lower.length === text.length) return lower;
  let out = "";
  for (const ch of text) {
    const l = ch.toLowerCase();
    out += l.length === ch.length ? l : ch;
  }
  return out;
}

/** Leaves whose view shows one of their attributes as text, and that attribute. */
const SHOWN_TEXT: Readonly<Record<string, string>> = { html: "value", "image-block": "caption" };

/** The text a leaf shows, or null for nodes that show none of their own. */
function shownText(node: Node): string | null {
  const attr = SHOWN_TEXT[node.type.name];
  return attr && node.isLeaf ? String(node.attrs[attr] ?? "") : null;
}

function occurrences(text: string, needle: string, found: (at: number) => void): void {
  const hay = foldCase(text);
  for (let i = hay.indexOf(needle); i >= 0; i = hay.indexOf(needle, i + needle.length)) found(i);
}

function searchLeaf(leaf: Node, pos: number, needle: string, matches: FindMatch[]): void {
  const text = shownText(leaf);
  if (text) occurrences(text, needle, (i) => matches.push({ from: pos, to: pos + leaf.nodeSize, inner: { start: i, end: i + needle.length } }));
}

/** Text of a textblock in which every offset equals a position offset: non-text inline nodes become U+FFFC. */
function textblockText(block: Node): string {
  let text = "";
  block.forEach((child) => {
    text += child.isText ? (child.text ?? "") : OBJECT.repeat(child.nodeSize);
  });
  return text;
}

/** Every match of `query` in the textblocks overlapping [from, to] (the whole document by default). */
export function searchRange(doc: Node, query: string, from = 0, to = doc.content.size): FindMatch[] {
  const matches: FindMatch[] = [];
  if (query === "") return matches;
  const needle = foldCase(query);
  doc.nodesBetween(Math.max(0, from), Math.min(to, doc.content.size), (node, pos) => {
    if (node.isLeaf) searchLeaf(node, pos, needle, matches);
    if (!node.isTextblock) return true;
    const start = pos + 1;
    const inText: FindMatch[] = [];
    occurrences(textblockText(node), needle, (i) => inText.push({ from: start + i, to: start + i + needle.length }));
    const inLeaves: FindMatch[] = [];
    node.forEach((child, offset) => searchLeaf(child, start + offset, needle, inLeaves));
    matches.push(...(inLeaves.length > 0 ? inText.concat(inLeaves).sort(byPosition) : inText));
    return false;
  });
  return matches;
}


// ---- one text per document ---------------------------------------------------------------

/**
 * What a top-level block holds to search, folded: the text of each of its
 * textblocks and of each leaf that shows text, every one followed by a line
 * break. A query has no line break (the find field is one line), so none of
 * its matches spans two pieces.
 */
interface BlockText {
  text: string;
  /** Per piece: where it starts in `text`, and where its first character is, counted from the block's start. */
  at: number[];
  pos: number[];
  /** Per piece: the leaf's size for a leaf's shown text (its matches are inner), 0 for a textblock's text. */
  leaf: number[];
  /** Whether a textblock here holds an inline leaf with shown text, whose matches sort in among the text's. */
  inlineLeaves: boolean;
}

/** The searchable text of the whole document in one string, pieces placed in document positions. */
export interface DocumentText {
  text: string;
  at: Int32Array;
  pos: Int32Array;
  leaf: Int32Array;
  inlineLeaves: boolean;
}

const SEPARATOR = "\n";

// Nodes are immutable and an edit keeps every block it did not touch, so a block's text is built once and the
// document's text after an edit is put together from the blocks' mostly.
const blockTexts = new WeakMap<Node, BlockText>();
const documentTexts = new WeakMap<Node, DocumentText>();

function blockText(block: Node): BlockText {
  let cached = blockTexts.get(block);
  if (cached) return cached;
  const parts: string[] = [];
  const out: BlockText = { text: "", at: [], pos: [], leaf: [], inlineLeaves: false };
  let length = 0;
  const piece = (text: string, pos: number, leaf: number) => {
    out.at.push(length);
    out.pos.push(pos);
    out.leaf.push(leaf);
    parts.push(text, SEPARATOR);
    length += text.length + 1;
  };
  const visit = (node: Node, pos: number) => {
    if (node.isLeaf) {
      const shown = shownText(node);
      if (shown) piece(foldCase(shown), pos, node.nodeSize);
    }
    if (node.isTextblock) {
      piece(foldCase(textblockText(node)), pos + 1, 0);
      node.forEach((child, offset) => {
        const shown = shownText(child);
        if (!shown) return;
        piece(foldCase(shown), pos + 1 + offset, child.nodeSize);
        out.inlineLeaves = true;
      });
      return;
    }
    node.forEach((child, offset) => visit(child, pos + 1 + offset));
  };
  visit(block, 0);
  out.text = parts.join("");
  blockTexts.set(block, out);
  return out;
}

/** Whether every top-level block's text is built, so that `documentText` answers without walking the blocks' content. */
function documentTextReady(doc: Node): boolean {
  if (documentTexts.has(doc)) return true;
  for (let i = 0; i < doc.childCount; i++) if (!blockTexts.has(doc.child(i))) return false;
  return true;
}

/** The document's searchable text, built once per document (and per block, across edits). */
export function documentText(doc: Node): DocumentText {
  let cached = documentTexts.get(doc);
  if (cached) return cached;
  const blocks: BlockText[] = [];
  let pieces = 0;
  doc.forEach((child) => {
    const b = blockText(child);
    blocks.push(b);
    pieces += b.at.length;
  });
  const at = new Int32Array(pieces);
  const pos = new Int32Array(pieces);
  const leaf = new Int32Array(pieces);
  let n = 0;
  let length = 0;
  let start = 0;
  let inlineLeaves = false;
  for (let i = 0; i < blocks.length; i++) {
    const b = blocks[i]!;
    for (let j = 0; j < b.at.length; j++, n++) {
      at[n] = length + b.at[j]!;
      pos[n] = start + b.pos[j]!;
      leaf[n] = b.leaf[j]!;
    }
    length += b.text.length;
    start += doc.child(i).nodeSize;
    inlineLeaves ||= b.inlineLeaves;
  }
  cached = { text: blocks.map((b) => b.text).join(""), at, pos, leaf, inlineLeaves };
  documentTexts.set(doc, cached);
  return cached;
}

/** Every match of `query` in the whole document, as `searchRange` finds them, in one pass over its text. */
export function searchDocument(doc: Node, query: string): FindMatch[] {
  if (query === "") return [];
  if (query.includes(SEPARATOR)) return searchRange(doc, query);
  const needle = foldCase(query);
  const { text, at, pos, leaf, inlineLeaves } = documentText(doc);
  const matches: FindMatch[] = [];
  let piece = 0;
  for (let i = text.indexOf(needle); i >= 0; i = text.indexOf(needle, i + needle.length)) {
    while (piece + 1 < at.length && at[piece + 1]! <= i) piece++;
    const offset = i - at[piece]!;
    const size = leaf[piece]!;
    if (size > 0) matches.push({ from: pos[piece]!, to: pos[piece]! + size, inner: { start: offset, end: offset + needle.length } });
    else matches.push({ from: pos[piece]! + offset, to: pos[piece]! + offset + needle.length });
  }
  return inlineLeaves ? matches.sort(byPosition) : matches;
}

/**
 * The matches `searchRange` finds over the whole document. What the document
 * has not had searched before (its blocks' text) is read a run of top-level
 * blocks at a time with a pause (a new task, in which a key pressed meanwhile
 * is handled first) after each `budgetMs` of work, so that keys typed
 * meanwhile show and a newer search can take over: once `cancelled()`
 * answers true the search stops and answers null. What was read is kept for
 * the next query; the search itself is one pass over the document's text.
 */
export async function searchInSlices(
  doc: Node,
  query: string,
  cancelled: () => boolean,
  { budgetMs = 8, pause = nextTask }: { budgetMs?: number; pause?: () => Promise<void> } = {},
): Promise<FindMatch[] | null> {
  if (!documentTextReady(doc)) {
    let started = performance.now();
    for (let i = 0; i < doc.childCount; i++) {
      const block = doc.child(i);
      if (blockTexts.has(block)) continue;
      blockText(block);
      if (performance.now() - started >= budgetMs) {
        await pause();
        if (cancelled()) return null;
        started = performance.now();
      }
    }
  }
  return cancelled() ? null : searchDocument(doc, query);
}

/** Reads the document's text ahead, in slices like `searchInSlices`, until it is all read or `stop()` answers true. */
export async function readAhead(doc: Node, stop: () => boolean, options?: { budgetMs?: number; pause?: () => Promise<void> }): Promise<void> {
  if ((await searchInSlices(doc, "", stop, options)) !== null) documentText(doc);
}

const clampIndex = (index: number, count: number) => Math.max(0, Math.min(index, Math.max(count - 1, 0)));

function byPosition(a: FindMatch, b: FindMatch): number {
  return a.from - b.from || (a.inner?.start ?? -1) - (b.inner?.start ?? -1) || a.to - b.to;
}

const sameMatch = (a: FindMatch, b: FindMatch) => a.from === b.from && a.to === b.to && a.inner?.start === b.inner?.start;

/** Re-searches only around what `tr` changed; matches elsewhere are mapped. */
function updateMatches(tr: Transaction, old: FindState): FindMatch[] {
  const doc = tr.doc;
  let lo = Infinity;
  let hi = -Infinity;
  // Leaves whose shown text was set in place: such a step maps no range, yet changes what the leaf shows.
  const retexted = new Set<number>();
  tr.steps.forEach((step, i) => {
    const rest = tr.mapping.slice(i + 1);
    step.getMap().forEach((_oldStart, _oldEnd, newStart, newEnd) => {
      lo = Math.min(lo, rest.map(newStart, -1));
      hi = Math.max(hi, rest.map(newEnd, 1));
    });
    if (step instanceof AttrStep && Object.values(SHOWN_TEXT).includes(step.attr)) {
      const at = rest.mapResult(step.pos, 1);
      if (!at.deleted) retexted.add(at.pos);
    }
  });
  const mapped: FindMatch[] = [];
  for (const m of old.matches) {
    const from = tr.mapping.map(m.from, 1);
    const to = tr.mapping.map(m.to, -1);
    if (to > from && !(m.inner && retexted.has(from))) mapped.push({ ...m, from, to });
  }
  const needle = foldCase(old.query);
  for (const pos of retexted) {
    const leaf = doc.nodeAt(pos);
    if (leaf) searchLeaf(leaf, pos, needle, mapped);
  }
  if (retexted.size > 0) mapped.sort(byPosition);
  if (lo === Infinity) return mapped;

  const $lo = doc.resolve(Math.max(0, Math.min(lo, doc.content.size)));
  const $hi = doc.resolve(Math.max(0, Math.min(hi, doc.content.size)));
  const start = Math.max(0, $lo.start() - 1);
  const end = Math.min(doc.content.size, $hi.end() + 1);
  const kept = mapped.filter((m) => m.to <= start || m.from >= end);
  const all = kept.concat(searchRange(doc, old.query, start, end)).sort(byPosition);
  return all.filter((m, i) => i === 0 || !sameMatch(m, all[i - 1]!));
}

/**
 * Replaces one match, the new text carrying the marks of the matched text's
 * first character: a match inside inline code or a link stays code or link
 * (the kit's marks do not all extend over text inserted at their edge).
 */
export function replaceMatch(tr: Transaction, match: FindMatch, text: string): void {
  if (match.inner) {
    const leaf = tr.doc.nodeAt(match.from);
    const attr = leaf && SHOWN_TEXT[leaf.type.name];
    if (!leaf || !attr) return;
    const value = String(leaf.attrs[attr] ?? "");
    tr.setNodeMarkup(match.from, undefined, { ...leaf.attrs, [attr]: value.slice(0, match.inner.start) + text + value.slice(match.inner.end) });
    return;
  }
  if (text === "") {
    tr.delete(match.from, match.to);
    return;
  }
  const first = tr.doc.nodeAt(match.from);
  const marks = first?.isText ? first.marks : tr.doc.resolve(match.from).marks();
  tr.replaceWith(match.from, match.to, tr.doc.type.schema.text(text, marks));
}

export function applyFind(tr: Transaction, old: FindState): FindState {
  const meta = tr.getMeta(FIND_KEY) as FindMeta | undefined;
  if (meta) {
    const query = meta.query ?? old.query;
    const matches = meta.matches && !tr.docChanged ? meta.matches : query === old.query && !tr.docChanged ? old.matches : searchDocument(tr.doc, query);
    return { query, matches, index: clampIndex(meta.index ?? old.index, matches.length) };
  }
  if (tr.docChanged && old.query !== "") {
    const matches = updateMatches(tr, old);
    return { query: old.query, matches, index: Math.min(old.index, Math.max(matches.length - 1, 0)) };
  }
  return old;
}

export function findState(state: EditorState): FindState {
  return FIND_KEY.getState(state) ?? EMPTY;
}

const decorationCache = new WeakMap<FindState, DecorationSet>();

function decorations(state: EditorState): DecorationSet {
  const find = findState(state);
  if (find.matches.length === 0) return DecorationSet.empty;
  let set = decorationCache.get(find);
  if (!set) {
    set = DecorationSet.create(
      state.doc,
      find.matches.map((m, i) => {
        const attrs = { class: i === find.index ? "find-match find-current" : "find-match" };
        // A leaf is marked as a whole: its text is drawn by its own view.
        return m.inner ? Decoration.node(m.from, m.to, attrs) : Decoration.inline(m.from, m.to, attrs);
      }),
    );
    decorationCache.set(find, set);
  }
  return set;
}

export function findPlugin(): Plugin<FindState> {
  return new Plugin<FindState>({
    key: FIND_KEY,
    state: {
      init: () => EMPTY,
      apply: applyFind,
    },
    props: { decorations },
  });
}
