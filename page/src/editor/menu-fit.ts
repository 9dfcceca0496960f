// The slash menu is tall (its tabs and up to 420 px of entries). The kit
// flips it above the caret when it does not fit below, but in a window that
// is not maximised neither side may have room, and it then ran past the top
// of the pane, its tabs out of sight. These steps, run after the kit's own
// placement, keep it in the pane: it moves sideways to stay in, and its list
// of entries gets no taller than the room on the side it opens to.

import { shift, size, type Middleware } from "@floating-ui/dom";

/** Margin kept to the pane's edges. */
const MARGIN = 8;
/** The list never shrinks below this; a pane too low for even that lets the menu overflow. */
const MIN_LIST = 120;

export function fitSlashMenu(): Middleware[] {
  return [
    shift({ padding: MARGIN }),
    size({
      padding: MARGIN,
      apply({ availableHeight, elements }) {
        const list = elements.floating.querySelector<HTMLElement>(".menu-groups");
        if (!list) return;
        const tabs = elements.floating.querySelector<HTMLElement>(".tab-group");
        // Measured against the style sheet's own limit, so a roomy pane keeps the kit's look.
        list.style.maxHeight = "";
        const limit = Number.parseFloat(getComputedStyle(list).maxHeight) || Infinity;
        const room = Math.floor(availableHeight - (tabs?.offsetHeight ?? 0));
        if (room < limit) list.style.maxHeight = `${Math.max(MIN_LIST, room)}px`;
      },
    }),
  ];
}
