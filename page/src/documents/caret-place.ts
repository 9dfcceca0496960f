// The caret carried across a view switch. The rich editor's caret is a
// document position, the source view's a character offset into the text;
// what both share is the text the user reads: the n-th top-level block, the
// t-th run of text in it (a paragraph, a heading, a list item's paragraph, a
// table cell, a code block), and the number of characters of that text
// before the caret. Markup characters (a heading's "## ", a list's "- ",
// "**", a link's target) are nobody's characters: a caret carried into the
// source view lands beside the text it was beside, never before a marker.

import type { Node } from "@milkdown/kit/prose/model";
import { createMdastParse, type MdastParse } from "../markdown/mdast-parse";

export interface CaretPlace {
  /** Number of the top-level block. */
  block: number;
  /** Number of the text block (paragraph, heading, cell, code) within it, in document order. */
  para: number;
  /** Characters of that text block's text before the caret. */
  char: number;
  /** That text block's whole text: another one with the same text stands in when the counts differ. */
  text: string;
}

// ---------------------------------------------------------------------------
// The rich editor's side.

/** Text blocks inside `block` (itself, when it is one), with where their content starts relative to the block's content. */
function textBlocksOf(block: Node): { node: Node; at: number }[] {
  if (block.isTextblock) return [{ node: block, at: 0 }];
  const out: { node: Node; at: number }[] = [];
  block.descendants((node, pos) => {
    if (node.isTextblock) {
      out.push({ node, at: pos + 1 });
      return false;
    }
    return true;
  });
  return out;
}

/** The text of a text block as the caret counts it: its text nodes only (breaks, formulas, pictures count nothing). */
function richText(node: Node): string {
  let text = "";
  node.forEach((child) => {
    if (child.isText) text += child.text;
  });
  return text;
}

/** Where the caret at `pos` of `doc` is, in the terms both views share; null in a document without blocks. */
export function richCaretPlace(doc: Node, pos: number): CaretPlace | null {
  if (doc.childCount === 0) return null;
  const at = Math.max(0, Math.min(pos, doc.content.size));
  let block = 0;
  let start = 0;
  doc.forEach((_node, offset, index) => {
    if (offset <= at) {
      block = index;
      start = offset;
    }
  });
  const blocks = textBlocksOf(doc.child(block));
  if (blocks.length === 0) return { block, para: 0, char: 0, text: "" };
  // Within the block's content, which starts a position after the block.
  const inner = at - start - 1;
  let para = blocks.findIndex((b) => inner <= b.at + b.node.content.size);
  if (para < 0) para = blocks.length - 1;
  const { node: textblock, at: from } = blocks[para]!;
  const upTo = Math.max(0, Math.min(inner - from, textblock.content.size));
  let char = 0;
  textblock.forEach((child, offset) => {
    if (!child.isText || offset >= upTo) return;
    char += Math.min(child.text!.length, upTo - offset);
  });
  return { block, para, char, text: richText(textblock) };
}

/** Index of the text block to put `place` in: its own number while its text agrees, else the nearest one with that text. */
function pick(texts: readonly string[], place: Pick<CaretPlace, "para" | "text">): number {
  if (texts.length === 0) return -1;
  const own = Math.min(place.para, texts.length - 1);
  if (texts[own] === place.text || place.text === "") return own;
  let best = -1;
  texts.forEach((t, i) => {
    if (t === place.text && (best < 0 || Math.abs(i - place.para) < Math.abs(best - place.para))) best = i;
  });
  return best >= 0 ? best : own;
}

/** The document position of `place` in `doc`; null when the document has no such block. */
export function richPosOf(doc: Node, place: CaretPlace): number | null {
  if (place.block < 0 || place.block >= doc.childCount) return null;
  let start = 0;
  for (let i = 0; i < place.block; i++) start += doc.child(i).nodeSize;
  const blocks = textBlocksOf(doc.child(place.block));
  const base = start + 1;
  const index = pick(blocks.map((b) => richText(b.node)), place);
  if (index < 0) return start;
  const { node: textblock, at } = blocks[index]!;
  let left = Math.max(0, place.char);
  let pos = base + at;
  let found = false;
  textblock.forEach((child, offset) => {
    if (found || !child.isText) return;
    const length = child.text!.length;
    if (left <= length) {
      pos = base + at + offset + left;
      found = true;
    } else left -= length;
  });
  return found ? pos : base + at + textblock.content.size;
}

// ---------------------------------------------------------------------------
// The Markdown side, read the way the rich editor reads it.

interface MdNode {
  type: string;
  value?: string;
  children?: MdNode[];
  position?: { start: { offset?: number }; end: { offset?: number } };
}

/** One text block of the Markdown: its characters' offsets in the source, and where it starts and ends there. */
interface MdTextBlock {
  from: number;
  to: number;
  chars: number[];
  text: string;
}

const PHRASING_PARENTS = new Set(["paragraph", "heading", "tableCell"]);
/** Block containers in which raw HTML becomes a paragraph of its own in the rich editor. */
const CONTAINERS = new Set(["root", "blockquote", "listItem", "footnoteDefinition"]);
/** A soft line break and the spaces before it: the rich editor holds a break there, no characters. */
const SOFT_BREAK = /[\t ]*(?:\r\n|\r|\n)/g;

let parseMd: MdastParse | null = null;

const startOf = (n: MdNode) => n.position?.start.offset ?? 0;
const endOf = (n: MdNode) => n.position?.end.offset ?? startOf(n);

/**
 * Offsets in `source` of the characters of `value`, a leaf's text read from
 * that stretch of the source: where the value stands in it as it is (code),
 * else matched character by character (escapes and entities are skipped).
 */
function charOffsets(source: string, from: number, value: string, out: number[]) {
  const exact = source.indexOf(value);
  if (exact >= 0) {
    for (let i = 0; i < value.length; i++) out.push(from + exact + i);
    return;
  }
  let j = 0;
  for (let i = 0; i < value.length; i++) {
    const k = source.indexOf(value[i]!, j);
    if (k < 0) {
      out.push(from + Math.min(j, source.length));
      continue;
    }
    out.push(from + k);
    j = k + 1;
  }
}

/** A text leaf, its soft breaks dropped as the rich editor drops them. */
function textLeaf(md: string, node: MdNode, chars: number[], texts: string[]) {
  const value = node.value ?? "";
  const source = md.slice(startOf(node), endOf(node));
  const mapped: number[] = [];
  charOffsets(source, startOf(node), value, mapped);
  // One character at a time: a block's text can be longer than a call takes arguments.
  const take = (from: number, to: number) => {
    for (let i = from; i < to; i++) chars.push(mapped[i]!);
    texts.push(value.slice(from, to));
  };
  let last = 0;
  for (const m of value.matchAll(SOFT_BREAK)) {
    take(last, m.index);
    last = m.index + m[0].length;
  }
  take(last, value.length);
}

function phrasing(md: string, node: MdNode, chars: number[], texts: string[]) {
  for (const child of node.children ?? []) {
    if (child.type === "text") textLeaf(md, child, chars, texts);
    else if (child.type === "inlineCode") {
      const value = child.value ?? "";
      charOffsets(md.slice(startOf(child), endOf(child)), startOf(child), value, chars);
      texts.push(value);
    } else if (child.children) phrasing(md, child, chars, texts);
  }
}

/** A paragraph holding one picture and nothing else is a picture block in the rich editor, no text block. */
const isPictureParagraph = (n: MdNode) =>
  n.type === "paragraph" && (n.children ?? []).filter((c) => !(c.type === "text" && (c.value ?? "").trim() === "")).length === 1 && n.children!.some((c) => c.type === "image");

function mdTextBlocks(md: string): MdTextBlock[] {
  parseMd ??= createMdastParse();
  const out: MdTextBlock[] = [];
  const visit = (node: MdNode, parent: MdNode | null) => {
    if (PHRASING_PARENTS.has(node.type)) {
      if (isPictureParagraph(node)) return;
      const chars: number[] = [];
      const texts: string[] = [];
      phrasing(md, node, chars, texts);
      out.push({ from: startOf(node), to: endOf(node), chars, text: texts.join("") });
      return;
    }
    if (node.type === "code" || node.type === "math") {
      const value = node.value ?? "";
      const chars: number[] = [];
      charOffsets(md.slice(startOf(node), endOf(node)), startOf(node), value, chars);
      out.push({ from: startOf(node), to: endOf(node), chars, text: value });
      return;
    }
    if (node.type === "html" && parent && CONTAINERS.has(parent.type)) {
      out.push({ from: startOf(node), to: endOf(node), chars: [], text: "" });
      return;
    }
    for (const child of node.children ?? []) visit(child, node);
  };
  visit(parseMd(md) as MdNode, null);
  return out;
}

/**
 * Where `offset` of `md` (one block's Markdown, or a stretch of whole blocks)
 * is, in the shared terms (`block` left 0 for the caller): in the text block
 * around it; before a text block's first character when it is in the markup
 * before it or in the gap between two; at the end of the last one after them all.
 */
export function markdownPlace(md: string, offset: number): Omit<CaretPlace, "block"> {
  const blocks = mdTextBlocks(md);
  if (blocks.length === 0) return { para: 0, char: 0, text: "" };
  let para = blocks.findIndex((b) => offset <= b.to);
  if (para < 0) {
    const last = blocks[blocks.length - 1]!;
    return { para: blocks.length - 1, char: last.chars.length, text: last.text };
  }
  const b = blocks[para]!;
  const char = offset < b.from ? 0 : b.chars.filter((c) => c < offset).length;
  return { para, char, text: b.text };
}

/** The offset of `place` in `md`: right after the character before it, or before a text block's first character. */
export function markdownOffset(md: string, place: Omit<CaretPlace, "block">): number {
  const blocks = mdTextBlocks(md);
  const index = pick(blocks.map((b) => b.text), place);
  if (index < 0) return 0;
  const b = blocks[index]!;
  if (b.chars.length === 0) return b.to;
  const char = Math.max(0, Math.min(place.char, b.chars.length));
  return char === 0 ? b.chars[0]! : b.chars[char - 1]! + 1;
}

/**
 * Carries an offset from one Markdown text of a document to another text
 * of the same document written differently in places (a block the rich
 * editor writes anew, where the file has it its own way): unchanged where
 * the two agree around it, else through the shared terms, in the stretch
 * of whole lines where they differ.
 */
export function carryOffset(from: string, offset: number, to: string): number {
  if (from === to) return offset;
  let prefix = 0;
  const most = Math.min(from.length, to.length);
  while (prefix < most && from.charCodeAt(prefix) === to.charCodeAt(prefix)) prefix++;
  let suffix = 0;
  while (suffix < most - prefix && from.charCodeAt(from.length - 1 - suffix) === to.charCodeAt(to.length - 1 - suffix)) suffix++;
  if (offset < prefix) return offset;
  if (offset > from.length - suffix) return to.length - (from.length - offset);
  // The differing stretch from the paragraph break before it to the line end after it, in both texts.
  const breakBefore = from.lastIndexOf("\n\n", Math.max(0, prefix - 1));
  const start = breakBefore < 0 ? 0 : breakBefore + 2;
  const lineEnd = (text: string, at: number) => {
    const nl = text.indexOf("\n", at);
    return nl < 0 ? text.length : nl;
  };
  const fromEnd = lineEnd(from, from.length - suffix);
  const toEnd = lineEnd(to, to.length - suffix);
  if (start > Math.min(offset, to.length)) return Math.min(offset, to.length);
  const place = markdownPlace(from.slice(start, fromEnd), offset - start);
  return start + markdownOffset(to.slice(start, toEnd), place);
}
