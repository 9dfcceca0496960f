// The kit's link popover shows while the pointer rests on a link and hides
// only when the pointer moves or leaves. A change of the document under a
// still pointer (select all and delete, undo, a replace) would leave it
// floating over text that holds no link any more, so a changed document hides
// it; the next pointer move over a link shows it again.

import { Plugin, PluginKey } from "@milkdown/kit/prose/state";

export const LINK_PREVIEW_KEY = new PluginKey("tolva-link-preview");

export function linkPreviewFollowsText(): Plugin {
  return new Plugin({
    key: LINK_PREVIEW_KEY,
    view: () => ({
      update(view, prev) {
        if (view.state.doc === prev.doc) return;
        // The host's own children only: a selector query would test every element of a long document.
        for (const el of view.dom.parentElement?.children ?? []) {
          if (el instanceof HTMLElement && el.classList.contains("milkdown-link-preview") && el.dataset.show === "true") el.dataset.show = "false";
        }
      },
    }),
  });
}
