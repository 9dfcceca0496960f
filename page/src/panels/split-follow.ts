// The split view's preview follows the source pane: the block at the source
// pane's top is at the preview's top, as far into it as the source pane is
// into that block's text, and the block holding the caret (while the caret
// is in sight) is in sight in the preview too. The two share no positions,
// only the sequence of top-level blocks (see documents/anchor.ts), so the
// source text's block offsets are lexed, once per text, while the preview
// keeps its place.
import type { Node } from "@milkdown/kit/prose/model";
import { indexAtOrBefore, textBlockOffsets } from "../documents/anchor";
import { lazyControllerOf } from "../editor/lazy-controller";
import { blockBox } from "../editor/placeholder-runs";
import { blockStarts, elementAt } from "../editor/position";

/** What is read of the source editor's CodeMirror view. */
interface SourceView {
  state: { doc: { length: number; toString(): string }; selection: { main: { head: number } } };
  documentTop: number;
  contentHeight: number;
  lineBlockAt(pos: number): { from: number; top: number; bottom: number };
  lineBlockAtHeight(height: number): { from: number; top: number; bottom: number };
}

/** What is read of the preview's ProseMirror view. */
interface PreviewView {
  state: { doc: Node };
  isDestroyed?: boolean;
  nodeDOM(pos: number): globalThis.Node | null;
  dom: Element;
}

export interface SplitFollowOptions {
  sourcePane: HTMLElement;
  previewPane: HTMLElement;
  source(): SourceView | null;
  preview(): PreviewView | null;
  /**
   * Where the blocks of `text` start, when the preview knows that already
   * (it was opened with that very text): no lexing, and the preview follows
   * from the first look, keeping the place it opened at.
   */
  knownOffsets?(text: string): number[] | null;
}

export interface SplitFollower {
  /** Puts the preview where the source pane is now. */
  follow(): void;
  /** Follows on the next frame (one pending at a time). */
  schedule(): void;
  stop(): void;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function createSplitFollower(options: SplitFollowOptions): SplitFollower {
  const { sourcePane, previewPane } = options;
  const win = sourcePane.ownerDocument.defaultView ?? window;
  // Block offsets of the source text, by the text object they were lexed from;
  // the last ones found stand in while a changed text is lexed again.
  let lexed: { doc: unknown; offsets: number[] | null } | null = null;
  let known: number[] | null = null;
  let frame = 0;
  let again = 0;
  let observed: Element | null = null;
  const resize = typeof ResizeObserver === "function" ? new ResizeObserver(() => schedule()) : null;

  function offsetsFor(view: SourceView): number[] | null {
    const doc = view.state.doc;
    if (lexed?.doc !== doc) {
      const text = doc.toString();
      const mine = { doc, offsets: options.knownOffsets?.(text) ?? null };
      lexed = mine;
      if (mine.offsets) {
        known = mine.offsets;
        return mine.offsets;
      }
      void textBlockOffsets(text).then((offsets) => {
        if (lexed !== mine || !offsets) return;
        mine.offsets = known = offsets;
        schedule();
      });
    }
    return lexed.offsets ?? known;
  }

  /** The preview's scroll offset that puts block `index` at the top, `fraction` of the way into it; null while it is not drawn. */
  function blockTop(view: PreviewView, starts: number[], index: number, fraction: number): number | null {
    const el = elementAt(view as never, starts[index]!);
    if (!el) return null;
    const paneTop = previewPane.getBoundingClientRect().top;
    // Placeholders folded into a run have no box of their own: their place is read as if laid out.
    const top = blockBox(el).top;
    const next = index + 1 < starts.length ? elementAt(view as never, starts[index + 1]!) : null;
    const bottom = next ? blockBox(next).top : blockBox(el).bottom;
    return previewPane.scrollTop + top - paneTop + fraction * Math.max(0, bottom - top);
  }

  function follow() {
    const source = options.source();
    const preview = options.preview();
    if (!source || !preview || preview.isDestroyed) return;
    if (observed !== preview.dom) {
      resize?.disconnect();
      observed = preview.dom;
      resize?.observe(preview.dom);
    }
    const offsets = offsetsFor(source);
    const starts = blockStarts(preview.state.doc);
    if (!offsets || offsets.length === 0 || starts.length === 0) {
      // Until the text's blocks are known: the same share of the way down.
      const fraction = sourcePane.scrollTop / Math.max(1, sourcePane.scrollHeight - sourcePane.clientHeight);
      previewPane.scrollTop = fraction * Math.max(0, previewPane.scrollHeight - previewPane.clientHeight);
      return;
    }
    const last = Math.min(offsets.length, starts.length) - 1;
    const y = Math.max(0, sourcePane.getBoundingClientRect().top - source.documentTop);
    const index = Math.min(last, indexAtOrBefore(offsets, source.lineBlockAtHeight(y).from));
    const from = source.lineBlockAt(offsets[index]!).top;
    const to = index + 1 < offsets.length ? source.lineBlockAt(offsets[index + 1]!).top : source.contentHeight;
    const fraction = clamp((y - from) / Math.max(1, to - from), 0, 1);
    let target = blockTop(preview, starts, index, fraction);
    if (target === null) {
      // Not drawn yet (a long preview draws only what is near its view): brought in, then placed exactly.
      lazyControllerOf(preview as never)?.scrollToBlock({ pos: starts[index]!, offset: 0 });
      if (again++ < 3) schedule();
      return;
    }
    again = 0;
    // The caret's block, while the caret is in sight in the source pane, stays in sight in the preview.
    const head = source.state.selection.main.head;
    const caretY = source.lineBlockAt(head).top;
    if (caretY >= y && caretY < y + sourcePane.clientHeight) {
      const caretBlock = Math.min(last, indexAtOrBefore(offsets, head));
      const el = elementAt(preview as never, starts[caretBlock]!);
      if (el) {
        const paneTop = previewPane.getBoundingClientRect().top;
        const box = blockBox(el);
        const top = previewPane.scrollTop + box.top - paneTop;
        const bottom = top + (box.bottom - box.top);
        if (bottom > target + previewPane.clientHeight) target = Math.min(top, bottom - previewPane.clientHeight);
        else if (top < target) target = top;
      }
    }
    if (Math.abs(previewPane.scrollTop - target) > 1) previewPane.scrollTop = target;
  }

  function schedule() {
    if (frame) return;
    frame = win.requestAnimationFrame(() => {
      frame = 0;
      follow();
    });
  }

  return {
    follow,
    schedule,
    stop() {
      if (frame) win.cancelAnimationFrame(frame);
      frame = 0;
      resize?.disconnect();
      observed = null;
    },
  };
}
