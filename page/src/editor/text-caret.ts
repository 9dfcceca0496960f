// Where a caret goes when the program places it (a view switch, an opening,
// a remembered place): in text. The nearest selection to a position before a
// picture or a diagram is that block, selected whole, and the first key
// typed then replaced it.

import type { Node } from "@milkdown/kit/prose/model";
import { Selection } from "@milkdown/kit/prose/state";

/** A caret in the first text at or after `pos`, else in the last text before it; any selection near it in a document without text. */
export function textCaretNear(doc: Node, pos: number): Selection {
  const $pos = doc.resolve(Math.max(0, Math.min(pos, doc.content.size)));
  return Selection.findFrom($pos, 1, true) ?? Selection.findFrom($pos, -1, true) ?? Selection.near($pos);
}
