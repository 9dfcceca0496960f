// A paste shows where it went in, as typing does. The kit's clipboard
// handling puts the pasted content in with a transaction of its own, which
// does not ask the view to scroll; pasted text landing below the pane was
// left out of sight.

import { Plugin, PluginKey } from "@milkdown/kit/prose/state";

export const PASTED_IN_VIEW_KEY = new PluginKey("tolva-pasted-in-view");

export function pastedInViewPlugin(): Plugin {
  // Set while a paste event is handled; the kit's handler changes the document within it.
  let pasting = false;
  return new Plugin({
    key: PASTED_IN_VIEW_KEY,
    props: {
      handleDOMEvents: {
        paste(view) {
          pasting = true;
          (view.dom.ownerDocument.defaultView ?? window).setTimeout(() => (pasting = false), 0);
          return false;
        },
      },
    },
    appendTransaction(transactions, _old, state) {
      if (!pasting || !transactions.some((tr) => tr.docChanged)) return null;
      pasting = false;
      return transactions.some((tr) => tr.scrolledIntoView) ? null : state.tr.scrollIntoView();
    },
  });
}
