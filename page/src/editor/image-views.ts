// The kit's image views put the node's source, as written, into their picture
// and only then ask the page's resolver for the address to show. For a
// relative source ("dot.png") that first address is the page's own origin:
// the picture is asked for there before the shell's answer replaces it (a
// stray request, a 404, a console error, also for every export that builds an
// editor). Here each view is built showing a blank picture and is handed the
// real node at once, so the first address it loads is the resolver's.

import type { MilkdownPlugin } from "@milkdown/kit/ctx";
import type { NodeViewConstructor } from "@milkdown/kit/prose/view";
import { wrapNodeViews } from "./node-view-wrap";

/** One transparent pixel: shown until the resolver answers, and never fetched. */
export const BLANK_PICTURE = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";

/** A picture that fails at once, without a request: for a source nothing will serve. */
const BROKEN_PICTURE = "data:,";

const IMAGE_VIEWS = new Set(["image", "image-block"]);

/**
 * What a view shows for the resolver's `answer` about `source`. A source the
 * shell would not serve (missing, or not this window's to see) comes back as
 * written; shown as is, a relative one would be asked of the page's own
 * origin, so the view shows a broken picture instead. Anything the resolver
 * made of a source (an address of the shell's, the web placeholder) stands.
 */
export function shownAddress(source: string, answer: string): string {
  const relative = answer !== "" && !answer.startsWith("//") && !/^[a-z][a-z0-9+.-]*:/i.test(answer);
  return relative && answer === source ? BROKEN_PICTURE : answer;
}

function resolverFirst(make: NodeViewConstructor): NodeViewConstructor {
  return (node, view, getPos, decorations, inner) => {
    const src = node.attrs.src;
    if (typeof src !== "string" || src === "") return make(node, view, getPos, decorations, inner);
    const blank = node.type.create({ ...node.attrs, src: BLANK_PICTURE }, node.content, node.marks);
    const made = make(blank, view, getPos, decorations, inner);
    made.update?.(node, decorations, inner);
    return made;
  };
}

export function imageViews(): MilkdownPlugin {
  return wrapNodeViews("TolvaImageViewsReady", IMAGE_VIEWS, resolverFirst);
}
