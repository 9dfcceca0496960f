// Where the top-level blocks of a document start, cached per document and
// carried from one document to the next when a keystroke changed one block.

import type { Node } from "@milkdown/kit/prose/model";
import { lastIndexWhere } from "./bisect";

const starts = new WeakMap<Node, number[]>();

/** Start positions of the top-level blocks, cached per document. */
export function blockStarts(doc: Node): number[] {
  let list = starts.get(doc);
  if (!list) {
    list = [];
    doc.forEach((_node, offset) => list!.push(offset));
    starts.set(doc, list);
  }
  return list;
}

/**
 * Caches the block starts of `next` from those of `prev` when the two differ
 * in one top-level block only (a keystroke): the later starts shift by that
 * block's change in size, without a walk over every block.
 */
export function carryBlockStarts(prev: Node, next: Node): void {
  const before = starts.get(prev);
  const a = prev.content.content;
  const b = next.content.content;
  const n = b.length;
  if (!before || starts.has(next) || a.length !== n) return;
  let i = 0;
  while (i < n && b[i] === a[i]) i++;
  if (i === n) {
    starts.set(next, before);
    return;
  }
  let j = n - 1;
  while (j > i && b[j] === a[j]) j--;
  if (j !== i) return;
  const delta = b[i]!.nodeSize - a[i]!.nodeSize;
  const list = before.slice();
  if (delta !== 0) for (let k = i + 1; k < n; k++) list[k] = list[k]! + delta;
  starts.set(next, list);
}

/** Index of the last top-level block starting at or before `pos`, given the blocks' starts (0 when there is none). */
export function indexAt(starts: readonly number[], pos: number): number {
  return Math.max(0, lastIndexWhere(starts.length, (i) => starts[i]! <= pos)!);
}
