// What the user does to a rich editor while it opens stays theirs: the keys
// typed in for them are heard even before the editor's handle is out, and a
// caret key of theirs right after the editor took the focus is not undone.

import { Plugin, PluginKey } from "@milkdown/kit/prose/state";
import { USER_EDIT } from "./opening";

/** Hears every edit typed on the user's behalf (`USER_EDIT`), whether or not an opening guard holds. */
export function heldKeyEdits(onEdit: () => void): Plugin {
  return new Plugin({
    key: new PluginKey("tolva-held-key-edits"),
    filterTransaction(tr) {
      if (tr.docChanged && tr.getMeta(USER_EDIT) === true) onEdit();
      return true;
    },
  });
}

/**
 * Within 200 ms of the editor gaining focus, ProseMirror takes a caret at
 * the very start of the document for the engine's doing (some put it there
 * on focus) and puts its own selection back. Right after a document opens
 * at its remembered place, the user's Home or Ctrl+Home lands there just as
 * well, and was undone: the Tab that followed indented the remembered line's
 * end. After a key of the user's, the caret is theirs.
 */
export function ownCaretPlugin(): Plugin {
  return new Plugin({
    key: new PluginKey("tolva-own-caret"),
    props: {
      handleDOMEvents: {
        keydown(view) {
          // The view's input state is not public; without the field there is nothing to undo.
          const input = (view as unknown as { input?: { lastFocus?: unknown } }).input;
          if (input && typeof input.lastFocus === "number") input.lastFocus = 0;
          return false;
        },
      },
    },
  });
}
