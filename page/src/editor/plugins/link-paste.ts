// A bare web or mail address pasted over selected text links that text to it
// instead of replacing it. Handled on the DOM event so that it runs before
// the kit's clipboard handling, which would otherwise take the paste first.

import { Plugin, PluginKey, TextSelection } from "@milkdown/kit/prose/state";
import type { EditorView } from "@milkdown/kit/prose/view";

export const LINK_PASTE_KEY = new PluginKey("tolva-link-paste");

const LINKABLE = /^(https?:\/\/|mailto:)\S+$/i;

/** The address to link to when `text` is one bare link, else null. */
export function pastedLink(text: string): string | null {
  const trimmed = text.trim();
  return LINKABLE.test(trimmed) ? trimmed : null;
}

export function linkPasteHandler(view: EditorView, event: ClipboardEvent): boolean {
  const { state } = view;
  const sel = state.selection;
  const link = state.schema.marks["link"];
  if (!link || sel.empty || !(sel instanceof TextSelection)) return false;
  const href = pastedLink(event.clipboardData?.getData("text/plain") ?? "");
  if (!href) return false;
  event.preventDefault();
  view.dispatch(state.tr.addMark(sel.from, sel.to, link.create({ href })));
  return true;
}

export function linkPastePlugin(): Plugin {
  return new Plugin({ key: LINK_PASTE_KEY, props: { handleDOMEvents: { paste: linkPasteHandler } } });
}
