// Where each top-level block of a parsed document came from in its text.
// The serializer writes an untouched block back as these very bytes, so a
// save changes nothing the user did not edit: not the bullets, the heading
// style, the reference definitions or the blank lines of the original file.
//
// The kit's parser keeps no positions in the editor document, but the
// Markdown tree it starts from has them. The processor's parse step is
// watched and the top-level positions noted before the kit's transforms
// replace some nodes with position-less ones; the parse is synchronous, so
// what is noted right after the call is this call's.

import type { Node } from "@milkdown/kit/prose/model";
import type { FoundDefinition } from "./definitions";
import { blockTreeOf, type BlockTree } from "./inner-source";
import { takeParsed } from "./parse-ahead";

/** Offsets into the parsed text: whole lines, from the first line's start to the last line's end (line break excluded). */
export interface Span {
  from: number;
  to: number;
  /** Where a list's, quote's or table's inner blocks lay, at offsets of the same text. */
  tree?: BlockTree;
}

export type Parse = (text: string) => Node;

interface Positioned {
  type?: string;
  children?: Positioned[];
  position?: { start?: { offset?: number }; end?: { offset?: number } };
}

/** The top-level nodes of the last parse, as the Markdown parser made them. */
let captured: Positioned[] | null = null;
/** The inner blocks' places of the last parse's containers, by top-level index, taken before the kit's transforms. */
let capturedTrees: (BlockTree | null)[] | null = null;
/** The reference and footnote definitions of the last parse, at any depth: the kit's transforms drop them. */
let capturedDefinitions: FoundDefinition[] | null = null;

/** Where a Markdown tree holds definitions; a text without "]:" holds none. */
export function definitionsIn(tree: unknown, text: string): FoundDefinition[] {
  const found: FoundDefinition[] = [];
  if (!text.includes("]:")) return found;
  const visit = (node: Positioned) => {
    if (node.type === "definition" || node.type === "footnoteDefinition") {
      found.push({ from: node.position?.start?.offset ?? -1, to: node.position?.end?.offset ?? -1 });
    }
    node.children?.forEach(visit);
  };
  visit(tree as Positioned);
  return found;
}

/**
 * Watches a Markdown processor's parse step (the kit's, which its parser
 * calls for every text). A text a worker already parsed gets the worker's
 * tree (see parse-ahead.ts). Returns the processor.
 */
export function watchParse<P extends { parse: (...args: never[]) => unknown }>(processor: P): P {
  const parse = processor.parse.bind(processor) as (...args: never[]) => unknown;
  processor.parse = ((...args: never[]) => {
    const text: unknown = args[0];
    const ahead = typeof text === "string" ? takeParsed(text) : undefined;
    const tree = (ahead ?? parse(...args)) as Positioned | undefined;
    captured = tree?.children ? [...tree.children] : null;
    capturedTrees = captured?.map((child) => (child.type === "list" || child.type === "blockquote" || child.type === "table" ? blockTreeOf(child) : null)) ?? null;
    capturedDefinitions = tree && typeof text === "string" ? definitionsIn(tree, text) : null;
    return tree;
  }) as P["parse"];
  return processor;
}

const spansByDoc = new WeakMap<Node, readonly Span[]>();
const definitionsByDoc = new WeakMap<Node, readonly FoundDefinition[]>();

/** Where the parse that made `doc` found definitions in its text; null when unknown. */
export function definitionsOf(doc: Node): readonly FoundDefinition[] | null {
  return definitionsByDoc.get(doc) ?? null;
}

/** The spans of a document straight from a parse, one per top-level node; null when unknown. */
export function sourceSpansOf(doc: Node): readonly Span[] | null {
  return spansByDoc.get(doc) ?? null;
}

export function setSourceSpans(doc: Node, spans: readonly Span[]): void {
  spansByDoc.set(doc, spans);
}

const isLineSpace = (c: number) => c === 32 || c === 9;

/**
 * A block's positions widened to whole lines: a block's leading indentation
 * is part of it (a list's continuation lines are indented relative to it).
 * Null when the block shares a line with other text.
 */
function widen(text: string, from: number, to: number): Span | null {
  let a = from;
  while (a > 0 && isLineSpace(text.charCodeAt(a - 1))) a--;
  if (a > 0 && text[a - 1] !== "\n" && text[a - 1] !== "\r") return null;
  let b = to;
  while (b < text.length && isLineSpace(text.charCodeAt(b))) b++;
  if (b < text.length && text[b] !== "\n" && text[b] !== "\r") return null;
  return { from: a, to: b };
}

/**
 * Spans of the captured top-level nodes, when they pair up one to one with
 * the document's. Reference definitions become no block (the kit turns
 * references into inline links), so they are left out, and a block's span
 * starts after any definition the parser counted into it (a setext
 * heading's text may begin with one): definitions stay outside blocks.
 */
function spansFrom(top: Positioned[] | null, trees: (BlockTree | null)[] | null, text: string, doc: Node): Span[] | null {
  if (!top) return null;
  const spans: Span[] = [];
  let floor = 0;
  for (const [index, child] of top.entries()) {
    const from = child.position?.start?.offset;
    const to = child.position?.end?.offset;
    if (typeof from !== "number" || typeof to !== "number" || to < from) return null;
    if (child.type === "definition") {
      const nl = text.indexOf("\n", to);
      floor = Math.max(floor, nl < 0 ? text.length : nl + 1);
      continue;
    }
    const span = widen(text, Math.min(Math.max(from, floor), to), to);
    const prev = spans[spans.length - 1];
    if (!span || (prev && span.from < prev.to)) return null;
    const tree = trees?.[index];
    spans.push(tree ? { ...span, tree } : span);
  }
  // A text without blocks still makes one empty paragraph.
  const onlyRoom = spans.length === 0 && doc.childCount === 1 && doc.firstChild!.type.name === "paragraph" && doc.firstChild!.content.size === 0;
  return spans.length === doc.childCount || onlyRoom ? spans : null;
}

/** The kit's parser, remembering for each document it returns where its blocks came from. */
export function withSourceSpans(parse: Parse): Parse {
  return (text) => {
    captured = capturedTrees = capturedDefinitions = null;
    const doc = parse(text);
    const spans = spansFrom(captured, capturedTrees, text, doc);
    if (spans) spansByDoc.set(doc, spans);
    if (capturedDefinitions) definitionsByDoc.set(doc, capturedDefinitions);
    captured = capturedTrees = capturedDefinitions = null;
    return doc;
  };
}
