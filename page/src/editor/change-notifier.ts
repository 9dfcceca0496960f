// Tells the document module that the document changed, which starts autosave
// and history snapshots. Only a real difference counts: a transaction that
// rebuilds nodes without changing them (a caption input losing focus writes
// its unchanged text back) must not make an untouched file dirty.

import { Plugin, PluginKey } from "@milkdown/kit/prose/state";

export const CHANGE_KEY = new PluginKey("tolva-change");

export function changeNotifier(onChange: () => void): Plugin {
  return new Plugin({
    key: CHANGE_KEY,
    view: () => ({
      update(view, prevState) {
        const next = view.state.doc;
        const prev = prevState.doc;
        // Node.eq stops at shared child nodes, so this costs one pass over the top level.
        if (next !== prev && !next.eq(prev)) onChange();
      },
    }),
  });
}
