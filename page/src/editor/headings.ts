// The rich editor's heading list (outline, heading jumps). Built per top-level
// block and cached by block node, so typing in one block re-reads only that
// block even in a document with thousands of them.

import type { Node } from "@milkdown/kit/prose/model";
import type { RichHeading } from "./handle";
import { lastIndexWhere } from "./bisect";

export type HeadingLister = (doc: Node) => RichHeading[];

function blockHeadings(block: Node): RichHeading[] {
  if (block.type.name === "heading") return [{ level: Number(block.attrs["level"]), text: block.textContent, pos: 0 }];
  if (block.isTextblock || block.isLeaf) return [];
  const found: RichHeading[] = [];
  block.descendants((node, pos) => {
    if (node.type.name === "heading") {
      found.push({ level: Number(node.attrs["level"]), text: node.textContent, pos: pos + 1 });
      return false;
    }
    return !node.isTextblock;
  });
  return found;
}

export function createHeadingLister(): HeadingLister {
  const cache = new WeakMap<Node, RichHeading[]>();
  return (doc) => {
    const out: RichHeading[] = [];
    doc.forEach((block, offset) => {
      let list = cache.get(block);
      if (!list) {
        list = blockHeadings(block);
        cache.set(block, list);
      }
      for (const h of list) out.push({ level: h.level, text: h.text, pos: offset + h.pos });
    });
    return out;
  };
}

/**
 * Index of the last heading whose top is at most `limit` (a viewport y), by
 * binary search; entries without an element count as below. -1 when none.
 */
export function lastHeadingAbove<T>(entries: readonly T[], topOf: (entry: T) => number | null, limit: number): number {
  return lastIndexWhere(entries.length, (i) => {
    const top = topOf(entries[i]!);
    return top !== null && top <= limit;
  })!;
}
