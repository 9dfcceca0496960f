// Markdown markers around the caret: the heading's hashes and the delimiters
// of the marks the caret sits in, drawn as widgets. Decorations only; the
// document is never changed. The work is bounded by the caret's textblock,
// so it costs the same in a long document as in a short one.

import type { Mark, MarkType, ResolvedPos } from "@milkdown/kit/prose/model";
import { Plugin, PluginKey, type EditorState } from "@milkdown/kit/prose/state";
import { Decoration, DecorationSet } from "@milkdown/kit/prose/view";

export const MARKERS_KEY = new PluginKey("tolva-markers");

/** Delimiters of the marks that have them, in the order their widgets are made. */
const MARK_TEXTS: readonly (readonly [name: string, text: string])[] = [
  ["strong", "**"],
  ["emphasis", "*"],
  ["inlineCode", "`"],
  ["strike_through", "~~"],
];

interface MarkRange {
  from: number;
  to: number;
  mark: Mark;
}

/** The run of inline nodes around the caret carrying an equal mark of `type`: from the node after the caret, else the one before. */
export function markRangeAround($pos: ResolvedPos, type: MarkType): MarkRange | null {
  const block = $pos.parent;
  const count = block.childCount;
  // Index of the node after the caret (inside a text node: that node), and of the one before.
  const after = $pos.index();
  const before = $pos.textOffset > 0 ? after : after - 1;
  const index = after < count && type.isInSet(block.child(after).marks) ? after : before;
  if (index < 0 || index >= count) return null;
  const mark = type.isInSet(block.child(index).marks);
  if (!mark) return null;
  let first = index;
  let last = index;
  while (first > 0 && mark.isInSet(block.child(first - 1).marks)) first--;
  while (last < count - 1 && mark.isInSet(block.child(last + 1).marks)) last++;
  const start = $pos.start();
  let from = start;
  for (let i = 0; i < first; i++) from += block.child(i).nodeSize;
  let to = from;
  for (let i = first; i <= last; i++) to += block.child(i).nodeSize;
  return { from, to, mark };
}

function marker(text: string): HTMLElement {
  const span = document.createElement("span");
  span.className = "md-marker";
  span.textContent = text;
  return span;
}

function widget(pos: number, text: string, side: -1 | 1, key: string): Decoration {
  return Decoration.widget(pos, () => marker(text), { side, key, ignoreSelection: true, marks: [] });
}

export function markerDecorations(state: EditorState): DecorationSet {
  const sel = state.selection;
  if (!sel.empty) return DecorationSet.empty;
  const $pos = sel.$head;
  const block = $pos.parent;
  if (!block.isTextblock) return DecorationSet.empty;
  const start = $pos.start();
  const out: Decoration[] = [];
  if (block.type.name === "heading") {
    const level = Math.max(1, Math.min(6, Number(block.attrs["level"]) || 1));
    const text = "#".repeat(level) + " ";
    out.push(widget(start, text, -1, `heading:${start}:${level}`));
  }
  const { marks } = state.schema;
  for (const [name, text] of MARK_TEXTS) {
    const type = marks[name];
    const range = type && markRangeAround($pos, type);
    if (!range) continue;
    out.push(widget(range.from, text, -1, `${name}:open:${range.from}`));
    out.push(widget(range.to, text, 1, `${name}:close:${range.to}`));
  }
  const link = marks["link"];
  const range = link && markRangeAround($pos, link);
  if (range) {
    const href = String(range.mark.attrs["href"] ?? "");
    out.push(widget(range.from, "[", -1, `link:open:${range.from}`));
    out.push(widget(range.to, `](${href})`, 1, `link:close:${range.to}:${href}`));
  }
  return out.length === 0 ? DecorationSet.empty : DecorationSet.create(state.doc, out);
}

export function markersPlugin(): Plugin {
  return new Plugin({ key: MARKERS_KEY, props: { decorations: markerDecorations } });
}
