// Reading positions of the rich editor: which block is at the top of the
// pane, and putting it back there later. A restore keeps working while the
// document is still laying out (images loading above the spot push it down)
// until the user takes over, so reopening a file lands on the same text.

import type { EditorView } from "@milkdown/kit/prose/view";
import { firstIndexWhere } from "./bisect";
import { scrollTopOf, topOf } from "./handle";
import type { LazyController } from "./lazy-controller";
import { blockBox } from "./placeholder-runs";
import { blockStarts } from "./block-starts";

export { blockStarts, carryBlockStarts } from "./block-starts";

/** The element rendered for the node starting at `pos`, or for the text around it. */
export function elementAt(view: EditorView, pos: number): HTMLElement | null {
  const dom = view.nodeDOM(pos);
  if (dom instanceof HTMLElement) return dom;
  if (dom?.parentElement) return dom.parentElement;
  return null;
}

/** First top-level block whose bottom lies below the pane's top, with how far its top lies above it. */
export function topBlockOf(view: EditorView, pane: HTMLElement): { pos: number; offset: number } | null {
  const list = blockStarts(view.state.doc);
  const paneTop = pane.getBoundingClientRect().top;
  const found = firstIndexWhere(list.length, (i) => {
    const el = elementAt(view, list[i]!);
    return el ? blockBox(el).bottom > paneTop : null;
  });
  if (found === null || found >= list.length) return null;
  const el = elementAt(view, list[found]!);
  if (!el) return null;
  return { pos: list[found]!, offset: Math.round(paneTop - blockBox(el).top) };
}

export const RESTORE_MS = 5000;
const USER_INPUT = ["wheel", "touchstart", "pointerdown", "keydown"] as const;

export interface ScrollRestoreOptions {
  view: EditorView;
  pane: HTMLElement;
  position: unknown;
  lazy: () => LazyController | undefined;
}

export interface ScrollRestore {
  cancel(): void;
}

/** Starts restoring `position`; null when it holds nothing to restore. */
export function startScrollRestore({ view, pane, position, lazy }: ScrollRestoreOptions): ScrollRestore | null {
  const top = topOf(position);
  const scrollTop = scrollTopOf(position);
  if (!top && scrollTop === null) return null;

  const doc = pane.ownerDocument;
  const win = doc.defaultView ?? window;
  let ended = false;
  let frame = 0;

  const apply = () => {
    if (ended || view.isDestroyed) return;
    if (top) {
      const controller = lazy();
      if (controller) {
        controller.scrollToBlock(top);
        return;
      }
      const pos = Math.max(0, Math.min(top.pos, view.state.doc.content.size));
      const el = elementAt(view, pos);
      if (!el) return;
      pane.scrollTop += el.getBoundingClientRect().top - pane.getBoundingClientRect().top + top.offset;
    } else if (scrollTop !== null) {
      pane.scrollTop = scrollTop;
    }
  };
  const applyNextFrame = () => {
    if (frame || ended) return;
    frame = win.requestAnimationFrame(() => {
      frame = 0;
      apply();
    });
  };

  const observer = typeof ResizeObserver === "function" ? new ResizeObserver(applyNextFrame) : null;
  const stopOnInput = () => end();
  const timer = win.setTimeout(() => end(), RESTORE_MS);
  function end() {
    if (ended) return;
    ended = true;
    if (frame) win.cancelAnimationFrame(frame);
    frame = 0;
    win.clearTimeout(timer);
    observer?.disconnect();
    for (const type of USER_INPUT) doc.removeEventListener(type, stopOnInput, true);
  }
  for (const type of USER_INPUT) doc.addEventListener(type, stopOnInput, true);

  apply();
  // One more on the next frame; after that only when the content changes size.
  frame = win.requestAnimationFrame(() => {
    frame = 0;
    apply();
    observer?.observe(view.dom);
  });
  return { cancel: end };
}
