// The kit's list items put the caret back, one frame after they are built,
// where it was when they were built (building one can move the page's own
// selection). When something moved the caret in between (typing while a long
// document opens, or while its rendered window grows by a few blocks a
// frame), that puts the caret back in the past and the next keys land there.
// Here the caret the editor had just before that frame's callbacks is put
// back after them, and the focus with it: put back into a code block, the
// caret hands the focus to the block's own editor, which keeps the keys.

import type { MilkdownPlugin } from "@milkdown/kit/ctx";
import type { Selection } from "@milkdown/kit/prose/state";
import type { EditorView, NodeViewConstructor } from "@milkdown/kit/prose/view";
import { wrapNodeViews } from "./node-view-wrap";

/** Views with a frame's watch already set up. */
const watched = new WeakSet<EditorView>();

function watchNextFrame(view: EditorView, request: (callback: () => void) => void): () => void {
  if (watched.has(view)) return () => {};
  watched.add(view);
  let before: Selection | null = null;
  let focused = false;
  // Asked for before the kit's own callback, so it runs before it.
  request(() => {
    before = view.isDestroyed ? null : view.state.selection;
    focused = before !== null && view.hasFocus();
  });
  return () =>
    request(() => {
      watched.delete(view);
      if (!before || view.isDestroyed) return;
      // Only a move back within the same document is undone; an edit meanwhile makes the old caret meaningless.
      if (before.$anchor.doc !== view.state.doc || view.state.selection.eq(before)) return;
      view.dispatch(view.state.tr.setSelection(before));
      if (focused && !view.hasFocus()) view.focus();
    });
}

function keepCaret(make: NodeViewConstructor): NodeViewConstructor {
  return (node, view, ...rest) => {
    const win = view.dom.ownerDocument.defaultView ?? window;
    const after = watchNextFrame(view, (callback) => win.requestAnimationFrame(callback));
    const made = make(node, view, ...rest);
    after();
    return made;
  };
}

export function listItemCaret(): MilkdownPlugin {
  return wrapNodeViews("TolvaListCaretReady", new Set(["list_item"]), keepCaret);
}
