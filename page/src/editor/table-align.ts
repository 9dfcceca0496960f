// Keeps every table cell's alignment that of its column's header cell after
// an edit, looking only at the tables in the top-level blocks the edit
// touched. Stands in for the kit's own plug-in, which diffed and walked the
// whole document from its start on every transaction: at thousands of
// blocks, a millisecond of every keystroke for documents without a table.

import type { Node } from "@milkdown/kit/prose/model";
import { Plugin, PluginKey, type Transaction } from "@milkdown/kit/prose/state";
import { blocksBetween, changedRange } from "./changed-range";

export const TABLE_ALIGN_KEY = new PluginKey("TOLVA_KEEP_TABLE_ALIGN");

/** Adds to `tr` the alignment fixes of the cells in `table` (at `pos`); returns `tr`, created on the first fix. */
function alignCells(table: Node, pos: number, state: { tr: Transaction }, tr: Transaction | null): Transaction | null {
  const header = table.firstChild;
  if (!header) return tr;
  table.forEach((row, rowOffset) => {
    row.forEach((cell, cellOffset, index) => {
      if (cell.type.name !== "table_cell") return;
      const align = header.maybeChild(index)?.attrs["alignment"];
      if (align === undefined || align === cell.attrs["alignment"]) return;
      tr ??= state.tr;
      tr.setNodeMarkup(pos + 1 + rowOffset + 1 + cellOffset, undefined, { ...cell.attrs, alignment: align });
    });
  });
  return tr;
}

export function tableAlignPlugin(): Plugin {
  return new Plugin({
    key: TABLE_ALIGN_KEY,
    appendTransaction(_trs, oldState, state) {
      if (oldState.doc === state.doc) return null;
      const range = changedRange(oldState.doc, state.doc);
      if (!range) return null;
      let tr: Transaction | null = null;
      blocksBetween(state.doc, range.from, range.to, (node, pos) => {
        if (node.type.name !== "table") return !node.isTextblock;
        tr = alignCells(node, pos, state, tr);
        return false;
      });
      return tr;
    },
  });
}
