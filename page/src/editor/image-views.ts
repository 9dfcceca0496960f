// The kit's image views put the node's source, as written, into their picture
// and only then ask the page's resolver for the address to show. For a
// relative source ("dot.png") that first address is the page's own origin:
// the picture is asked for there before the shell's answer replaces it (a
// stray request, a 404, a console error, also for every export that builds an
// editor). Here each view is built showing a blank picture and is handed the
// real node at once, so the first address it loads is the resolver's.
//
// An inline picture with a source is drawn by the page's own view: the kit's
// mounts a component app per picture, and the first of them held a
// README's first screen (its badges) back by 10-17 ms in the desktop engine.
// The elements and classes are the kit's. A picture without a source (the
// kit's address and upload form) is still the kit's view.

import type { Ctx, MilkdownPlugin } from "@milkdown/kit/ctx";
import { inlineImageConfig } from "@milkdown/kit/component/image-inline";
import type { Node } from "@milkdown/kit/prose/model";
import type { NodeView, NodeViewConstructor } from "@milkdown/kit/prose/view";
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

/**
 * Sizes a block's picture for `ratio`. The kit works out a picture's height
 * only when it loads (its fitted height times the ratio, the fitted height
 * noted on the picture); a new ratio on a picture already shown would
 * otherwise wait for the document to be opened again.
 */
export function applyRatio(dom: HTMLElement, ratio: unknown): void {
  const img = dom.querySelector<HTMLImageElement>(".image-wrapper img");
  const fitted = Number(img?.dataset.origin);
  const r = Number(ratio);
  if (!img || !(fitted > 0) || !(r > 0)) return;
  const height = (fitted * r).toFixed(2);
  img.dataset.height = height;
  img.style.height = `${height}px`;
}

/**
 * Shows a block's caption line. The kit decides whether it shows once, when
 * the view is built, and after that only on a click of its own caption
 * button: a caption set from the image bar was saved but not shown until the
 * view was built again.
 */
export function showCaption(dom: HTMLElement): void {
  if (dom.querySelector(".caption-input")) return;
  const toggle = dom.querySelector(".image-wrapper .operation-item");
  const win = dom.ownerDocument.defaultView;
  if (!toggle || !win) return;
  const Pointer = (win as typeof window).PointerEvent ?? win.Event;
  toggle.dispatchEvent(new Pointer("pointerdown", { bubbles: true, cancelable: true }));
}

type Resolve = (src: string) => string | Promise<string>;

const hasSource = (node: Node) => typeof node.attrs.src === "string" && node.attrs.src !== "";

/** A text attribute as the kit's view sets it: absent when the node has none. */
function setText(img: HTMLImageElement, name: "alt" | "title", value: unknown): void {
  if (value == null) img.removeAttribute(name);
  else img[name] = String(value);
}

/** An inline picture with a source; null when it has none (the kit's form then asks for one). */
export function plainInlineImage(node: Node, resolve: Resolve | undefined): NodeView | null {
  if (!hasSource(node)) return null;
  const dom = document.createElement("span");
  dom.className = "milkdown-image-inline";
  const img = document.createElement("img");
  img.className = "image-inline";
  img.src = BLANK_PICTURE;
  dom.append(img);
  const type = node.type;
  // Only the latest node's answer is shown: an earlier one may come after it.
  let asked = 0;
  const show = (next: Node) => {
    const mine = ++asked;
    setText(img, "alt", next.attrs.alt);
    setText(img, "title", next.attrs.title);
    const src = String(next.attrs.src);
    const answer = resolve ? resolve(src) : src;
    const put = (address: string) => {
      if (mine === asked && img.getAttribute("src") !== address) img.src = address;
    };
    if (typeof answer === "string") put(answer);
    else answer.then(put, (e: unknown) => console.error(e));
  };
  show(node);
  return {
    dom,
    update(next) {
      // Its source removed: the kit's view takes over, with its form.
      if (next.type !== type || !hasSource(next)) return false;
      show(next);
      return true;
    },
    selectNode: () => dom.classList.add("selected"),
    deselectNode: () => dom.classList.remove("selected"),
    destroy() {
      asked = -1;
      dom.remove();
    },
  };
}

function plainFirst(make: NodeViewConstructor, ctx: Ctx): NodeViewConstructor {
  return (node, view, getPos, decorations, inner) => {
    let resolve: Resolve | undefined;
    try {
      resolve = ctx.get(inlineImageConfig.key).proxyDomURL;
    } catch {
      resolve = undefined;
    }
    return plainInlineImage(node, resolve) ?? make(node, view, getPos, decorations, inner);
  };
}

function resolverFirst(make: NodeViewConstructor): NodeViewConstructor {
  return (node, view, getPos, decorations, inner) => {
    const src = node.attrs.src;
    let made;
    if (typeof src !== "string" || src === "") made = make(node, view, getPos, decorations, inner);
    else {
      const blank = node.type.create({ ...node.attrs, src: BLANK_PICTURE }, node.content, node.marks);
      made = make(blank, view, getPos, decorations, inner);
      made.update?.(node, decorations, inner);
    }
    const update = made.update;
    if (node.type.name !== "image-block" || !update) return made;
    let ratio: unknown = node.attrs.ratio;
    let caption: unknown = node.attrs.caption;
    made.update = (next, decos, innerDecos) => {
      const kept = update.call(made, next, decos, innerDecos);
      if (kept && next.attrs.ratio !== ratio && made.dom instanceof HTMLElement) applyRatio(made.dom, next.attrs.ratio);
      if (kept && next.attrs.caption !== caption && next.attrs.caption && made.dom instanceof HTMLElement) showCaption(made.dom);
      if (kept) {
        ratio = next.attrs.ratio;
        caption = next.attrs.caption;
      }
      return kept;
    };
    return made;
  };
}

export function imageViews(): MilkdownPlugin {
  return wrapNodeViews("TolvaImageViewsReady", IMAGE_VIEWS, (make, ctx, name) => (name === "image" ? plainFirst(make, ctx) : resolverFirst(make)));
}
