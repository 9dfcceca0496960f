// Where two versions of a document differ, widened to whole top-level blocks.
// Plug-ins that keep something in sync with the document (heading ids, list
// labels) use it to look only at the blocks an edit touched.

import type { Node } from "@milkdown/kit/prose/model";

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
  const $pos = doc.resolve(Math.max(0, Math.min(pos, doc.content.size)));
  return $pos.depth >= 1 ? $pos.before(1) : $pos.pos;
}

/** End of the top-level block holding `pos`, or `pos` itself when it lies between blocks. */
function blockEnd(doc: Node, pos: number): number {
  const $pos = doc.resolve(Math.max(0, Math.min(pos, doc.content.size)));
  return $pos.depth >= 1 ? $pos.after(1) : $pos.pos;
}

export function changedRange(prev: Node, next: Node): ChangedRange | null {
  const start = next.content.findDiffStart(prev.content);
  if (start === null) return null;
  const end = next.content.findDiffEnd(prev.content);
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

/** Whether a heading lies in [from, to) of `doc` (textblocks are not entered). */
export function headingIn(doc: Node, from: number, to: number, heading = "heading"): boolean {
  let found = false;
  doc.nodesBetween(from, to, (node) => {
    if (found) return false;
    if (node.type.name === heading) {
      found = true;
      return false;
    }
    return !node.isTextblock;
  });
  return found;
}
