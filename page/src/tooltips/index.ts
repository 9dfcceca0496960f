// The page's tooltips. The web view would draw an element's `title` as a
// native tooltip below the pointer, over the next row of a list (where it
// takes the click meant for that row) or over the first items of a menu that
// has just opened there. So while the pointer is over an element its title
// (and its ancestors') is taken off, before the engine looks for one, and put
// back once the pointer leaves; the page shows the text instead:
// above the element when there is room, else below it, never taking a click,
// and not while a menu is open or after a press until the pointer moves on.

/** How long the pointer rests on an element before its tooltip shows. */
export const TOOLTIP_DELAY_MS = 600;
/** Space between an element and its tooltip. */
export const TOOLTIP_GAP_PX = 4;
/** Nearest a tooltip comes to the edges of the window. */
const EDGE_PX = 4;

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/**
 * Where a tooltip of `size` goes for an element at `target` with the
 * pointer at `pointerX`: centred on the pointer, above the element when it
 * fits there (the pointer came from there or is about to leave it), else
 * below; always inside `view`.
 */
export function placeTooltip(target: Box, size: { width: number; height: number }, view: { width: number; height: number }, pointerX: number): { left: number; top: number } {
  const left = Math.max(EDGE_PX, Math.min(pointerX - size.width / 2, view.width - size.width - EDGE_PX));
  const above = target.top - TOOLTIP_GAP_PX - size.height;
  if (above >= EDGE_PX) return { left, top: above };
  const below = target.bottom + TOOLTIP_GAP_PX;
  return { left, top: Math.max(EDGE_PX, Math.min(below, view.height - size.height - EDGE_PX)) };
}

/** Shows the page's tooltips in `doc` from now on; answers the function that stops it. */
export function installTooltips(doc: Document): () => void {
  const win = doc.defaultView ?? window;
  let tip: HTMLElement | null = null;
  let over: Element | null = null;
  // Titles taken off the elements under the pointer (the engine shows the nearest one), put back once it leaves them.
  const taken = new Map<Element, string>();
  // After a press or a key, the element under the pointer shows no tooltip until the pointer reaches another.
  let hushed: Element | null = null;
  let timer: number | undefined;
  let pointerX = 0;

  const hide = () => {
    if (timer !== undefined) win.clearTimeout(timer);
    timer = undefined;
    if (tip) tip.hidden = true;
  };
  const show = () => {
    timer = undefined;
    const owner = over;
    const text = owner && taken.get(owner);
    if (!owner || !text || !owner.isConnected || doc.querySelector(".popup-menu")) return;
    if (!tip) {
      tip = doc.createElement("div");
      tip.className = "tooltip";
      tip.setAttribute("role", "tooltip");
      doc.body.append(tip);
    }
    tip.textContent = text;
    tip.hidden = false;
    const size = tip.getBoundingClientRect();
    const place = placeTooltip(owner.getBoundingClientRect(), size, { width: win.innerWidth, height: win.innerHeight }, pointerX);
    tip.style.left = `${Math.round(place.left)}px`;
    tip.style.top = `${Math.round(place.top)}px`;
  };
  /** Takes the titles off the elements from `start` up and gives back the others; answers the nearest with a text. */
  const takeTitles = (start: Element | null): Element | null => {
    const path = new Set<Element>();
    let owner: Element | null = null;
    for (let el = start; el; el = el.parentElement) {
      path.add(el);
      const title = el.getAttribute("title");
      if (title !== null) {
        taken.set(el, title);
        el.removeAttribute("title");
      }
      if (!owner && taken.get(el)) owner = el;
    }
    for (const [el, title] of taken) {
      if (path.has(el)) continue;
      // A title set again meanwhile is the newer one.
      if (!el.hasAttribute("title")) el.setAttribute("title", title);
      taken.delete(el);
    }
    return owner;
  };
  const reach = (target: EventTarget | null) => {
    const owner = takeTitles(target instanceof Element ? target : null);
    if (owner === over) return;
    hide();
    over = owner;
    if (owner !== hushed) hushed = null;
    if (owner && !hushed) timer = win.setTimeout(show, TOOLTIP_DELAY_MS);
  };
  const onMove = (e: MouseEvent) => {
    pointerX = e.clientX;
    reach(e.target);
  };
  const onOut = (e: MouseEvent) => {
    if (e.relatedTarget === null) reach(null);
  };
  const hush = () => {
    hide();
    hushed = over;
  };

  doc.addEventListener("mouseover", onMove, true);
  doc.addEventListener("mousemove", onMove, true);
  doc.addEventListener("mouseout", onOut, true);
  doc.addEventListener("mousedown", hush, true);
  doc.addEventListener("keydown", hush, true);
  doc.addEventListener("wheel", hush, { capture: true, passive: true });
  return () => {
    reach(null);
    doc.removeEventListener("mouseover", onMove, true);
    doc.removeEventListener("mousemove", onMove, true);
    doc.removeEventListener("mouseout", onOut, true);
    doc.removeEventListener("mousedown", hush, true);
    doc.removeEventListener("keydown", hush, true);
    doc.removeEventListener("wheel", hush, true);
    tip?.remove();
  };
}
