// Keys the rich editor keeps and keys it hands back to the page.
//
// Escape: the editor view cancels every Escape it is given, whether anything
// in it acted on the key or not, so the page's own uses of Escape (leaving
// focus mode, closing the find bar or the side drawer) would never see one
// typed in the text. The pass plug-in comes after every plug-in that acts on
// Escape: an Escape that reaches it was not taken by a proposal, a running
// rewrite or a menu, and is marked as still free.
//
// Tab: the kit's indent inserted spaces, which the dialect can only write at
// a paragraph's start as character references and drops at its end, and
// Shift+Tab outside lists moved the focus out of the editor to whatever came
// next (the window's close button). Both stay in the editor here: Tab in a
// paragraph inserts two full-width spaces (a first-line indent that reads back
// as typed anywhere in the line), Shift+Tab takes such an indent away again.
// Lists, tables and code blocks keep their own Tab handling, which comes first.

import type { Node } from "@milkdown/kit/prose/model";
import { Plugin, PluginKey, type EditorState, type Transaction } from "@milkdown/kit/prose/state";
import type { EditorView } from "@milkdown/kit/prose/view";
import { $shortcut } from "@milkdown/kit/utils";
import { leaveEscape } from "../keys";

const INDENT = "\u3000\u3000";
/** What Shift+Tab takes away: the indent Tab writes, or a run of spaces or a tab from older files. */
const LEADING_INDENT = /^(?:\u3000{1,2}|\t| {1,4})/;
const INDENT_BEFORE = /\u3000{1,2}$/;

const KEY = new PluginKey("tolva-keys");

/** Where Tab writes an indent: a paragraph or heading that is not part of a list or a table. */
function indentable(state: EditorState): boolean {
  const { $from, $to } = state.selection;
  if (!$from.parent.isTextblock || $from.parent.type.spec.code || !$from.sameParent($to)) return false;
  for (let depth = $from.depth - 1; depth > 0; depth--) {
    const role = $from.node(depth).type.spec["tableRole"] as string | undefined;
    const name = $from.node(depth).type.name;
    if (role || name === "list_item" || name === "task_list_item") return false;
  }
  return true;
}

/** Removes one indent: the one just before the caret, else the one the textblock starts with. */
function outdent(state: EditorState): Transaction | null {
  const { $from, empty } = state.selection;
  const block: Node = $from.parent;
  if (!block.isTextblock || block.type.spec.code) return null;
  const start = $from.start();
  if (empty) {
    const before = block.textBetween(0, $from.parentOffset, undefined, "\ufffc");
    const m = INDENT_BEFORE.exec(before);
    if (m) return state.tr.delete($from.pos - m[0].length, $from.pos);
  }
  const m = LEADING_INDENT.exec(block.textBetween(0, block.content.size, undefined, "\ufffc"));
  return m ? state.tr.delete(start, start + m[0].length) : null;
}

/** Marks the Escapes that nothing before it took; placed after every plug-in that acts on Escape. */
export function escapePassPlugin(): Plugin {
  return new Plugin({
    key: KEY,
    props: {
      handleKeyDown(_view: EditorView, event: KeyboardEvent) {
        if (event.key === "Escape") leaveEscape(event);
        return false;
      },
    },
  });
}

const tab = (state: EditorState, dispatch?: (tr: Transaction) => void, view?: EditorView): boolean => {
  // A read-only editor does not keep the focus from the page's other controls.
  if (view && !view.editable) return false;
  if (dispatch && indentable(state)) dispatch(state.tr.insertText(INDENT).scrollIntoView());
  return true;
};

const shiftTab = (state: EditorState, dispatch?: (tr: Transaction) => void, view?: EditorView): boolean => {
  if (view && !view.editable) return false;
  const tr = outdent(state);
  if (dispatch && tr) dispatch(tr.scrollIntoView());
  return true;
};

/** Tab and Shift+Tab after every other binding of the kit (lists, tables), so they get only what those leave. */
export const tabKeys = $shortcut(() => ({
  Tab: { key: "Tab", onRun: () => tab, priority: 0 },
  "Shift-Tab": { key: "Shift-Tab", onRun: () => shiftTab, priority: 0 },
}));
