// Where two versions of a document differ, widened to whole top-level blocks.
// Plug-ins that keep something in sync with the document (heading ids, list
// labels) use it to look only at the blocks an edit touched.

import type { Node } from "@milkdown/kit/prose/model";
import { blockStarts, carryBlockStarts, indexAt } from "./block-starts";

export interface ChangedRange {
  /** Range in the next document. */
  from: number;
  to: number;
  /** The same range in the previous document. */
  prevFrom: number;
  prevTo: number;
}

/** Start of the top-level block holding `pos`, or `pos` itself when it lies between blocks. */
function blockStart(doc: Node, pos: number): number {
  const at = Math.max(0, Math.min(pos, doc.content.size));
  const starts = blockStarts(doc);
  if (starts.length === 0) return at;
  const start = starts[indexAt(starts, at)]!;
  return start === at ? at : start;
}

/** End of the top-level block holding `pos`, or `pos` itself when it lies between blocks. */
function blockEnd(doc: Node, pos: number): number {
  const at = Math.max(0, Math.min(pos, doc.content.size));
  const starts = blockStarts(doc);
  if (starts.length === 0) return at;
  const i = indexAt(starts, at);
  if (starts[i] === at) return at;
  return starts[i]! + doc.child(i).nodeSize;
}

/**
 * The first place where the two documents differ, as the editor's own diff
 * finds it, with the equal top-level blocks before it skipped by identity
 * (a keystroke leaves all but one of them the same objects).
 */
function diffStart(next: Node, prev: Node): number | null {
  const a = next.content.content;
  const b = prev.content.content;
  let i = 0;
  while (i < a.length && i < b.length && a[i] === b[i]) i++;
  let pos = i < a.length ? blockStarts(next)[i]! : next.content.size;
  for (; ; i++) {
    if (i === a.length || i === b.length) return a.length === b.length ? null : pos;
    const x = a[i]!;
    const y = b[i]!;
    if (x !== y) {
      if (!x.sameMarkup(y)) return pos;
      if (x.content.size || y.content.size) {
        const inner = x.content.findDiffStart(y.content, pos + 1);
        if (inner !== null) return inner;
      }
    }
    pos += x.nodeSize;
  }
}

/** The last place where the two documents differ, in each of them, as the editor's own diff finds it. */
function diffEnd(next: Node, prev: Node): { a: number; b: number } | null {
  const a = next.content.content;
  const b = prev.content.content;
  let i = a.length;
  let j = b.length;
  while (i > 0 && j > 0 && a[i - 1] === b[j - 1]) {
    i--;
    j--;
  }
  let posA = i < a.length ? blockStarts(next)[i]! : next.content.size;
  let posB = j < b.length ? blockStarts(prev)[j]! : prev.content.size;
  for (;;) {
    if (i === 0 || j === 0) return i === j ? null : { a: posA, b: posB };
    const x = a[--i]!;
    const y = b[--j]!;
    const size = x.nodeSize;
    if (x !== y) {
      if (!x.sameMarkup(y)) return { a: posA, b: posB };
      if (x.content.size || y.content.size) {
        const inner = x.content.findDiffEnd(y.content, posA - 1, posB - 1);
        if (inner) return inner;
      }
    }
    posA -= size;
    posB -= size;
  }
}

export function changedRange(prev: Node, next: Node): ChangedRange | null {
  carryBlockStarts(prev, next);
  const start = diffStart(next, prev);
  if (start === null) return null;
  const end = diffEnd(next, prev);
  // Equal content at both ends can overlap (typing "a" after "a"); the diff
  // end may then lie before the start, so push both ends past it.
  let endNext = end ? end.a : next.content.size;
  let endPrev = end ? end.b : prev.content.size;
  const overlap = start - Math.min(endNext, endPrev);
  if (overlap > 0) {
    endNext += overlap;
    endPrev += overlap;
  }
  return {
    from: blockStart(next, start - 1),
    to: blockEnd(next, endNext + 1),
    prevFrom: blockStart(prev, start - 1),
    prevTo: blockEnd(prev, endPrev + 1),
  };
}

/**
 * Calls `f` as the document's `nodesBetween` would for [from, to), starting
 * at the first top-level block the range touches rather than at the first
 * block of the document.
 */
export function blocksBetween(doc: Node, from: number, to: number, f: (node: Node, pos: number, parent: Node | null, index: number) => boolean | void): void {
  const starts = blockStarts(doc);
  for (let i = starts.length ? indexAt(starts, from) : 0; i < starts.length && starts[i]! < to; i++) {
    const node = doc.child(i);
    const start = starts[i]!;
    if (start + node.nodeSize <= from) continue;
    if (f(node, start, doc, i) === false || !node.content.size) continue;
    const inside = start + 1;
    node.nodesBetween(Math.max(0, from - inside), Math.min(node.content.size, to - inside), f, inside);
  }
}

/** Whether a heading lies in [from, to) of `doc` (textblocks are not entered). */
export function headingIn(doc: Node, from: number, to: number, heading = "heading"): boolean {
  let found = false;
  blocksBetween(doc, from, to, (node) => {
    if (found) return false;
    if (node.type.name === heading) {
      found = true;
      return false;
    }
    return !node.isTextblock;
  });
  return found;
}
