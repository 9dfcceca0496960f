// Clicks in the editor's margins, beside or below the blocks: the browser
// would put the caret wherever its hit test lands (often nowhere useful);
// here the caret goes to the nearest text position, double and triple clicks
// select the block and the document, and dragging from the margin selects,
// scrolling the pane near its edges.

import { AllSelection, NodeSelection, Selection, TextSelection } from "@milkdown/kit/prose/state";
import type { EditorView } from "@milkdown/kit/prose/view";
import { blockBox } from "../placeholder-runs";

export const EDGE_ZONE = 32;
export const MAX_SCROLL_STEP = 48;

/** The document position for a pointer at (x, y) over the editor's own element; null when there is none. */
function positionAt(view: EditorView, x: number, y: number): number | null {
  const last = view.dom.lastElementChild;
  const bottom = last ? blockBox(last).bottom : view.dom.getBoundingClientRect().top;
  if (y > bottom) return view.state.doc.content.size;
  return view.posAtCoords({ left: x, top: y })?.pos ?? null;
}

/** The caret rule: the nearer of the text positions found forwards and backwards, by screen x. */
export function caretNear(view: EditorView, pos: number, x: number): Selection {
  const doc = view.state.doc;
  const $pos = doc.resolve(pos);
  const forward = Selection.findFrom($pos, 1, true);
  const backward = Selection.findFrom($pos, -1, true);
  if (!forward) return backward ?? Selection.near($pos, -1);
  if (!backward) return forward;
  const left = (sel: Selection) => {
    try {
      return view.coordsAtPos(sel.head).left;
    } catch {
      return Number.POSITIVE_INFINITY;
    }
  };
  return Math.abs(left(forward) - x) < Math.abs(left(backward) - x) ? forward : backward;
}

/** The selection a double click makes around `pos`: the top-level block there (the last one past the end). */
function blockSelection(view: EditorView, pos: number, x: number): Selection {
  const doc = view.state.doc;
  if (doc.childCount === 0) return caretNear(view, pos, x);
  const $pos = doc.resolve(Math.min(pos, doc.content.size));
  let index = $pos.index(0);
  if (index >= doc.childCount) index = doc.childCount - 1;
  let start = 0;
  for (let i = 0; i < index; i++) start += doc.child(i).nodeSize;
  const block = doc.child(index);
  if (block.isTextblock && block.content.size > 0) return TextSelection.create(doc, start + 1, start + 1 + block.content.size);
  if (NodeSelection.isSelectable(block)) return NodeSelection.create(doc, start);
  const inside = Selection.findFrom(doc.resolve(start + 1), 1, true);
  return inside && inside.from < start + block.nodeSize ? inside : caretNear(view, pos, x);
}

export function installMarginClicks(view: EditorView, pane: HTMLElement): () => void {
  const doc = view.dom.ownerDocument;
  const win = doc.defaultView ?? window;
  let endDrag: (() => void) | null = null;

  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0 || e.target !== view.dom || view.composing) return;
    const pos = positionAt(view, e.clientX, e.clientY);
    if (pos === null) return;
    e.preventDefault();
    e.stopPropagation();
    view.focus();
    const state = view.state;
    if (e.detail >= 3) {
      view.dispatch(state.tr.setSelection(new AllSelection(state.doc)));
      return;
    }
    if (e.detail === 2) {
      view.dispatch(state.tr.setSelection(blockSelection(view, pos, e.clientX)));
      return;
    }
    if (e.shiftKey && !state.selection.empty) {
      view.dispatch(state.tr.setSelection(TextSelection.between(state.selection.$anchor, state.doc.resolve(pos))));
      return;
    }
    const caret = caretNear(view, pos, e.clientX);
    view.dispatch(state.tr.setSelection(caret));
    startDrag(caret.head, e.clientX, e.clientY);
  };

  function startDrag(anchor: number, x0: number, y0: number) {
    endDrag?.();
    let x = x0;
    let y = y0;
    let frame = 0;
    const extend = () => {
      if (view.isDestroyed) return;
      const pos = positionAt(view, x, y) ?? (y < pane.getBoundingClientRect().top ? 0 : null);
      if (pos === null) return;
      const d = view.state.doc;
      const next = TextSelection.between(d.resolve(Math.min(anchor, d.content.size)), d.resolve(pos));
      if (next.eq(view.state.selection)) return;
      view.dispatch(view.state.tr.setSelection(next).scrollIntoView());
    };
    const onMove = (e: MouseEvent) => {
      x = e.clientX;
      y = e.clientY;
      extend();
    };
    const tick = () => {
      frame = win.requestAnimationFrame(tick);
      const rect = pane.getBoundingClientRect();
      let step = 0;
      if (y > rect.bottom - EDGE_ZONE) step = Math.min(MAX_SCROLL_STEP, (y - (rect.bottom - EDGE_ZONE)) / 2);
      else if (y < rect.top + EDGE_ZONE) step = -Math.min(MAX_SCROLL_STEP, (rect.top + EDGE_ZONE - y) / 2);
      if (step === 0) return;
      const before = pane.scrollTop;
      pane.scrollTop += step;
      if (pane.scrollTop !== before) extend();
    };
    const finish = () => {
      win.cancelAnimationFrame(frame);
      doc.removeEventListener("mousemove", onMove, true);
      doc.removeEventListener("mouseup", finish, true);
      endDrag = null;
    };
    doc.addEventListener("mousemove", onMove, true);
    doc.addEventListener("mouseup", finish, true);
    frame = win.requestAnimationFrame(tick);
    endDrag = finish;
  }

  view.dom.addEventListener("mousedown", onMouseDown, true);
  return () => {
    view.dom.removeEventListener("mousedown", onMouseDown, true);
    endDrag?.();
  };
}
