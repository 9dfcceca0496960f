// Keeps ordered-list labels ("1.", "2." …) and item kinds in step with the
// list structure after the user edits a list, looking only at the top-level
// blocks the edit touched. Programmatic transactions (anything with metadata:
// history, paste, other plug-ins) are left alone, as the labels they produce
// are already right or will be fixed by the next plain edit. Undo and redo
// are the exception: the label fixes stay out of the history, so undoing an
// edit would otherwise bring back the items with the labels of the undone
// structure.

import type { Node } from "@milkdown/kit/prose/model";
import { isHistoryTransaction } from "@milkdown/kit/prose/history";
import { Plugin, PluginKey, type EditorState, type Transaction } from "@milkdown/kit/prose/state";
import { blocksBetween, changedRange } from "./changed-range";

export const LIST_ORDER_KEY = new PluginKey("TOLVA_KEEP_LIST_ORDER");

function label(n: number): string {
  return `${n}.`;
}

/** The appended transaction for one batch, or null. */
export function listOrderTransaction(transactions: readonly Transaction[], oldState: EditorState, state: EditorState): Transaction | null {
  if (!state.selection) return null;
  const programmatic = (tr: Transaction) => tr.getMeta("addToHistory") === false || (!tr.isGeneric && !isHistoryTransaction(tr));
  if (transactions.some(programmatic)) return null;
  const range = changedRange(oldState.doc, state.doc);
  if (!range) return null;

  const { nodes } = state.schema;
  const ordered = nodes["ordered_list"];
  const bullet = nodes["bullet_list"];
  const item = nodes["list_item"];
  if (!ordered || !bullet || !item) return null;

  const tr = state.tr;
  const setItem = (node: Node, pos: number, value: string) => {
    if (node.attrs["label"] !== value || node.attrs["listType"] !== "ordered") {
      tr.setNodeMarkup(pos, undefined, { ...node.attrs, label: value, listType: "ordered" });
    }
  };

  blocksBetween(state.doc, range.from, range.to, (node, pos, parent, index) => {
    if (node.isTextblock) return false;
    if (node.type === bullet && node.firstChild?.type === item && node.firstChild.attrs["listType"] === "ordered") {
      // The user made the first item ordered: the whole list follows it.
      tr.setNodeMarkup(pos, ordered, { order: 1, spread: true });
      node.forEach((child, offset, i) => {
        if (child.type === item) setItem(child, pos + 1 + offset, label(i + 1));
      });
    } else if (node.type === item && parent?.type === ordered) {
      const start = Number(parent.attrs["order"] ?? 1);
      setItem(node, pos, label((Number.isFinite(start) ? start : 1) + index));
    }
    return true;
  });

  return tr.docChanged ? tr.setMeta("addToHistory", false) : null;
}

export function listOrderPlugin(): Plugin {
  return new Plugin({ key: LIST_ORDER_KEY, appendTransaction: listOrderTransaction });
}
